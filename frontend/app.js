// A first page: shows that the back end answers. The full interface replaces it.
'use strict';

const statusLine = document.getElementById('status');
const versionLine = document.getElementById('version');

function showAccounts(accounts) {
  statusLine.textContent =
    accounts.length === 0
      ? 'Inga konton ännu.'
      : accounts.length === 1
        ? '1 konto.'
        : accounts.length + ' konton.';
}

function errorText(e) {
  return e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e);
}

window.ormel
  .invoke('get_accounts', {})
  .then(showAccounts)
  .catch((e) => {
    statusLine.textContent = errorText(e);
  });

window.ormel
  .version()
  .then((v) => {
    versionLine.textContent = 'Version ' + v;
  })
  .catch(() => {});

window.ormel.listen('mail-changed', () => {
  window.ormel.invoke('get_accounts', {}).then(showAccounts).catch(() => {});
});
