// Dates, sizes and names as the page writes them.

/* ====================================================================================
 * Formatting
 * ==================================================================================== */

function hhmm(d) {
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

function fmtShort(seconds) {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  const now = new Date();
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (d.getTime() >= today) return 'Idag ' + hhmm(d);
  if (d.getTime() >= today - 86400000) return 'Igår ' + hhmm(d);
  const day = d.getDate() + ' ' + MONTHS[d.getMonth()];
  if (d.getFullYear() === now.getFullYear()) return day;
  return day + ' ' + d.getFullYear();
}

function fmtLong(seconds) {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  const date = d.toLocaleDateString('sv-SE', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
  return date + ' kl. ' + hhmm(d);
}

function fmtSize(bytes) {
  if (bytes < 1024) return bytes + ' byte';
  if (bytes < 1048576) return Math.floor(bytes / 1024 + 0.5) + ' kB';
  return (bytes / 1048576).toFixed(1).replace('.', ',') + ' MB';
}

function fmtAddr(a) {
  const name = a && a.name;
  const addr = (a && a.addr) || '';
  if (!name || name === addr) return addr;
  const shown = /[,;"<>@]/.test(name) ? '"' + name.replace(/"/g, '') + '"' : name;
  return shown + ' <' + addr + '>';
}

function displayName(name, addr) {
  return name || addr || '(okänd)';
}

function currentAccount() {
  return S.accounts.find((a) => a.id === S.account) || null;
}

function isUserFolder(key) {
  return typeof key === 'string' && key.startsWith('u:');
}

function folderLabel(key) {
  const std = FOLDERS.find((f) => f.id === key);
  if (std) return std.label;
  const own = S.userFolders.find((f) => f.key === key);
  return own ? own.label : '';
}

function listKey() {
  return S.account + '|' + S.folder;
}
