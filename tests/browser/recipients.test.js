'use strict';
// The recipient texts of the compose view as tables, run in Node against the page's script: the
// address check, splitting and parsing typed or pasted text, writing pills back as text, and
// which back-end input errors belong under "Till".
const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { loadPageScript } = require('./lib/harness');

const app = loadPageScript();
const plain = (v) => JSON.parse(JSON.stringify(v));

test('EMAIL_RE: the address class, one at sign, a dot and two or more after it', () => {
  const rows = [
    ['anna@example.se', true], ['a.b-c+d@sub.example.co.uk', true], ['åsa@exempel.se', true],
    ['x@y.io', true], ['anna@example.s', false], ['anna@example', false], ['anna.example.se', false],
    ['@example.se', false], ['anna@.se', false], ['anna@a..se', true], ['anna@@example.se', false], ['an na@example.se', false],
    ['anna@exa mple.se', false], ['<anna@example.se>', false], ['anna@example.se,', false],
    ['anna;b@example.se', false], ['anna:b@example.se', false], ['"anna"@example.se', false],
    ['anna\\b@example.se', false], ['(anna)@example.se', false], ['anna@example.se\n', false], ['', false],
  ];
  const re = vm.runInContext('EMAIL_RE', app);
  for (const [text, ok] of rows) assert.equal(re.test(text), ok, JSON.stringify(text));
});

test('splitRecipients: separators outside quotes and angle brackets', () => {
  const rows = [
    ['Anna <anna@example.se>; bo@example.se.', ['Anna <anna@example.se>', 'bo@example.se.']],
    ['"Ek, Anna" <anna@example.se>, bo@example.se', ['"Ek, Anna" <anna@example.se>', 'bo@example.se']],
    ['Anna <anna,x@example.se>, b@c.se', ['Anna <anna,x@example.se>', 'b@c.se']],
    ['a@b.se\nc@d.se;;  ,e@f.se', ['a@b.se', 'c@d.se', 'e@f.se']],
    ['  ', []],
    ['"unclosed, still one', ['"unclosed, still one']],
  ];
  for (const [text, items] of rows) assert.deepEqual(plain(app.splitRecipients(text)), items, JSON.stringify(text));
});

test('parseOne and parseRecipients: names, brackets, trailing stops, mailto', () => {
  const rows = [
    ['Anna <anna@example.se>', { name: 'Anna', addr: 'anna@example.se', valid: true }],
    ['  "Ek, Anna"  < anna@example.se > ', { name: 'Ek, Anna', addr: 'anna@example.se', valid: true }],
    ['bo@example.se.', { name: '', addr: 'bo@example.se', valid: true }],
    ['bo@example.se.,;', { name: '', addr: 'bo@example.se', valid: true }],
    ['MAILTO:bo@example.se', { name: '', addr: 'bo@example.se', valid: true }],
    ['Örjan Åström <orjan@exempel.se>', { name: 'Örjan Åström', addr: 'orjan@exempel.se', valid: true }],
    ['bo@example', { name: '', addr: 'bo@example', valid: false }],
    ['bo@example.s', { name: '', addr: 'bo@example.s', valid: false }],
    ['Anna <>', { name: '', addr: 'Anna <>', valid: false }],
  ];
  for (const [text, r] of rows) assert.deepEqual(plain(app.parseOne(text)), r, JSON.stringify(text));
  assert.deepEqual(plain(app.parseRecipients('Anna <anna@example.se>; bo@example.se.')), [
    { name: 'Anna', addr: 'anna@example.se', valid: true }, { name: '', addr: 'bo@example.se', valid: true }]);
});

test('joinRecipients writes what parseRecipients reads back the same', () => {
  const lists = [
    [{ name: 'Ek, Anna', addr: 'anna@example.se', valid: true }, { name: '', addr: 'bo@example.se', valid: true }],
    [{ name: 'Anna "Bo" Ek', addr: 'anna@example.se', valid: true }, { name: 'Åsa; Öberg', addr: 'asa@example.se', valid: true }],
    [{ name: 'Örjan', addr: 'orjan@exempel.se', valid: true }, { name: '', addr: 'broken@x', valid: false }],
  ];
  for (const list of lists) {
    const text = app.joinRecipients(list);
    const back = plain(app.parseRecipients(text)).map((r) => ({ ...r, name: r.name.replace(/"/g, '') }));
    assert.deepEqual(back, list.map((r) => ({ ...r, name: r.valid ? r.name.replace(/"/g, '') : '' })), text);
  }
  assert.equal(app.joinRecipients([{ name: 'Ek, Anna', addr: 'a@b.se', valid: true }, { name: 'X', addr: 'bad', valid: false }]),
    '"Ek, Anna" <a@b.se>, bad');
});

test('endsWithSeparator: a closed text ending in a comma or semicolon', () => {
  const rows = [
    ['anna@example.se,', true], ['anna@example.se ;  ', true], ['Anna <a@b.se>,', true],
    ['"Ek, Anna",', true], ['"Ek,', false], ['Anna <a@b.se,', false], ['anna@example.se', false], [',', true], ['', false],
  ];
  for (const [text, ok] of rows) assert.equal(app.endsWithSeparator(text), ok, JSON.stringify(text));
});

test('input errors of sending that go under "Till": whole words, not "tillsammans"', () => {
  const rows = [
    ['Adressen "bo@x" ser inte ut som en riktig e-postadress. Kontrollera stavningen.', true],
    ['Skriv vem mejlet ska skickas till.', true],
    ['Mejlet saknar mottagare.', true],
    ['Kontots e-postadress är ogiltig.', true],
    ['TILL vem?', true],
    ['Bilagorna är för stora för att skickas (högst 24 MB tillsammans). Ta bort någon bilaga och försök igen.', false],
    ['Filen "tillägg.pdf" kunde inte läsas. Den kan ha flyttats eller tagits bort.', false],
    ['Ett internt fel uppstod.', false],
    ['Mottagarlistan', false],
    ['Tillbaka', false],
  ];
  for (const [text, under] of rows) assert.equal(app.isRecipientError(text), under, text);
});

test('the failure toast of a send does not repeat its first sentence', () => {
  assert.equal(app.sendFailedText('Mejlet kunde inte skickas. Servern svarade: 550 nej'), 'Mejlet kunde inte skickas. Servern svarade: 550 nej');
  assert.equal(app.sendFailedText('Inloggningen misslyckades.'), 'Mejlet kunde inte skickas. Inloggningen misslyckades.');
});
