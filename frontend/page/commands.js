// Calls to the back end: the command wrapper, the error texts it shows, and buttons that
// show they are busy while their call runs.

/* ====================================================================================
 * Commands, errors, busy buttons
 * ==================================================================================== */

function call(command, args) {
  return window.ormelShell.invoke(command, args || {});
}

function errMsg(e) {
  // The back end cannot tell a missing network from a silent server: the computer's own
  // network says which it is, as for the banner.
  if (e && typeof e === 'object' && e.kind === 'offline') return offlineText('action');
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message !== '') return e.message;
  if (typeof e === 'string') return e;
  return 'Något gick fel. Försök igen.';
}

/* An error as a red toast; for a server out of reach, once the network has been asked. A
   server that asked the program to wait is no error: that notice is not red. */
function errorToast(e, opts) {
  if (isWaitError(e)) return toast(errMsg(e), { ...opts, kind: 'info' });
  if (errKind(e) !== 'offline') return toast(errMsg(e), opts);
  checkNetwork().then(() => toast(errMsg(e), opts));
  return undefined;
}

/* A server that asked to wait, or the pause the program takes between many logins: the back
   end's kind "busy", a wait that ends by itself. */
function isWaitError(e) {
  return errKind(e) === 'busy';
}

function errKind(e) {
  if (e && typeof e === 'object') return e.kind;
  return 'other';
}

async function busy(button, label, work) {
  if (!button) return work();
  if (button.classList.contains('busy')) return undefined;
  const saved = Array.from(button.childNodes);
  button.classList.add('busy');
  button.disabled = true;
  button.replaceChildren(spinner(), h('span', null, label));
  try {
    return await work();
  } finally {
    if (button.isConnected) {
      button.classList.remove('busy');
      button.disabled = false;
      button.replaceChildren(...saved);
    }
  }
}
