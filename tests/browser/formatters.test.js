'use strict';
// The page's formatters as a table, run in Node against the functions of the page's script.
process.env.TZ = 'Europe/Stockholm';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPageScript } = require('./lib/harness');

const app = loadPageScript();
const secs = (d) => Math.floor(d.getTime() / 1000);

test('fmtShort: today, yesterday, this year, older years', () => {
  const now = new Date();
  const y = now.getFullYear();
  const startToday = new Date(y, now.getMonth(), now.getDate());
  const at = (days, hh, mm) => new Date(startToday.getFullYear(), startToday.getMonth(), startToday.getDate() + days, hh, mm);
  const rows = [
    [0, 'empty for a missing time'],
    [secs(at(0, 9, 5)), 'Idag 09:05'],
    [secs(at(0, 0, 0)), 'Idag 00:00'],
    [secs(new Date(now.getTime() + 60000)), 'Idag ' + String(new Date(now.getTime() + 60000).getHours()).padStart(2, '0') + ':' + String(new Date(now.getTime() + 60000).getMinutes()).padStart(2, '0')],
    [secs(at(-1, 23, 59)), 'Igår 23:59'],
    [secs(at(-1, 0, 0)), 'Igår 00:00'],
    [secs(new Date(y - 1, 11, 31, 12, 0)), `31 dec ${y - 1}`],
    [secs(new Date(2023, 2, 3, 8, 0)), '3 mars 2023'],
    [secs(new Date(2001, 5, 9, 8, 0)), '9 juni 2001'],
  ];
  for (const [input, expected] of rows) {
    assert.equal(app.fmtShort(input), expected === 'empty for a missing time' ? '' : expected, `fmtShort(${input})`);
  }
  // Earlier this year (and not yesterday or today): day and short month only.
  const earlier = at(-2, 10, 0);
  if (earlier.getFullYear() === y) {
    const months = ['jan', 'feb', 'mars', 'apr', 'maj', 'juni', 'juli', 'aug', 'sep', 'okt', 'nov', 'dec'];
    assert.equal(app.fmtShort(secs(earlier)), `${earlier.getDate()} ${months[earlier.getMonth()]}`);
  }
  assert.equal(app.fmtShort(null), '');
});

test('fmtLong and hhmm', () => {
  assert.equal(app.fmtLong(secs(new Date(2025, 2, 3, 9, 5))), 'måndag 3 mars 2025 kl. 09:05');
  assert.equal(app.fmtLong(0), '');
  assert.equal(app.hhmm(new Date(2025, 0, 1, 7, 3)), '07:03');
});

test('fmtSize: byte, kB rounded half up, MB with a decimal comma', () => {
  const rows = [
    [0, '0 byte'], [1023, '1023 byte'], [1024, '1 kB'], [1535, '1 kB'], [1536, '2 kB'],
    [1048064, '1024 kB'], [1048575, '1024 kB'], [1048576, '1,0 MB'], [1572864, '1,5 MB'],
    [2621440, '2,5 MB'], [25 * 1048576, '25,0 MB'],
  ];
  for (const [bytes, expected] of rows) assert.equal(app.fmtSize(bytes), expected, `fmtSize(${bytes})`);
});

test('fmtAddr and displayName', () => {
  const rows = [
    [{ name: '', addr: 'a@b.se' }, 'a@b.se'],
    [{ addr: 'a@b.se' }, 'a@b.se'],
    [{ name: 'a@b.se', addr: 'a@b.se' }, 'a@b.se'],
    [{ name: 'Anna Ek', addr: 'anna@ek.se' }, 'Anna Ek <anna@ek.se>'],
    [{ name: 'Ek, Anna', addr: 'anna@ek.se' }, '"Ek, Anna" <anna@ek.se>'],
    [{ name: 'Anna "Nisse" Ek; jr', addr: 'anna@ek.se' }, '"Anna Nisse Ek; jr" <anna@ek.se>'],
    [{ name: 'Anna @ hemma', addr: 'anna@ek.se' }, '"Anna @ hemma" <anna@ek.se>'],
    [{ name: 'Åsa <Öberg>', addr: 'asa@ek.se' }, '"Åsa <Öberg>" <asa@ek.se>'],
    [{ name: 'Anna "Nisse"', addr: 'anna@ek.se' }, '"Anna Nisse" <anna@ek.se>'],
  ];
  for (const [input, expected] of rows) assert.equal(app.fmtAddr(input), expected, JSON.stringify(input));
  assert.equal(app.displayName('Anna', 'a@b.se'), 'Anna');
  assert.equal(app.displayName('', 'a@b.se'), 'a@b.se');
  assert.equal(app.displayName('', ''), '(okänd)');
});

test('errMsg and errKind', () => {
  const rows = [
    [{ kind: 'auth', message: 'Inloggningen nekades.' }, 'Inloggningen nekades.', 'auth'],
    ['Command nope not found', 'Command nope not found', 'other'],
    [{ kind: 'other', message: '' }, 'Något gick fel. Försök igen.', 'other'],
    [{}, 'Något gick fel. Försök igen.', undefined],
    [null, 'Något gick fel. Försök igen.', 'other'],
    [undefined, 'Något gick fel. Försök igen.', 'other'],
    [42, 'Något gick fel. Försök igen.', 'other'],
  ];
  for (const [e, msg, kind] of rows) {
    assert.equal(app.errMsg(e), msg, JSON.stringify(e));
    assert.equal(app.errKind(e), kind, JSON.stringify(e));
  }
});

test('folder helpers', () => {
  assert.equal(app.isUserFolder('u:Arkiv'), true);
  assert.equal(app.isUserFolder('inbox'), false);
  assert.equal(app.folderLabel('trash'), 'Papperskorg');
  assert.equal(app.folderLabel('u:okänd'), '');
});
