'use strict';
// Links drawn with words of the mail's own that are no text of theirs, for the link check in
// Chromium: a list item's marker of words. asks: as in links.js.
const CASES = [
  {
    // The marker reads as the bank's address before the link's own words: the question names it.
    name: 'a list marker\'s words',
    html: '<p><a href="https://evil.example/login" style="display:list-item;list-style-type:\'https://www.bank.se/\';margin-left:12em">Logga in</a></p>',
    asks: ['bank.se', 'evil.example'],
  },
];

module.exports = CASES;
