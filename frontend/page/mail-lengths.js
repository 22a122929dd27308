// A mail's length rules: the table slots a table may lay out, combining marks, joined
// characters and long words, and the pieces the copy is made in.

/* The grid slots (rows times columns) a table may lay out, and all the tables of a mail
   together: WebKitGTK lays out every slot, and spans made grids of millions that froze it. */
const MAX_TABLE_SLOTS = 200000;
const MAX_MAIL_TABLE_SLOTS = 1000000;

/* Bounds a table by the grid it really makes: its spans clamped as the engines clamp them (a
   rowspan ends with its row group, a colspan reaches at most 1000 columns), every cell placed
   right of the cells above that reach down into its row (a staircase of rowspans makes as many
   columns as rows). A grid over `most` slots loses its spans; one still over it is drawn as
   plain blocks (its parts go into `flat`). Gives the slots the table lays out. */
function boundSpans(table, most, flat) {
  if (!(table instanceof HTMLTableElement)) return 0;
  const rows = Array.from(DOM.tableRows(table));
  if (!rows.length) return 0;
  const cells = [];
  let widest = 0;
  let over = false;
  for (let i = 0; i < rows.length;) {
    const group = DOM.parentNode(rows[i]);
    let end = i;
    while (end < rows.length && DOM.parentNode(rows[end]) === group) end++;
    // Per column, the row below the last cell that reaches down into it.
    const below = [];
    for (let r = i; r < end; r++) {
      let col = 0;
      for (const cell of Array.from(DOM.rowCells(rows[r]))) {
        const colspan = Math.min(1000, Math.max(1, parseInt(DOM.getAttribute(cell, 'colspan'), 10) || 1));
        const asked = parseInt(DOM.getAttribute(cell, 'rowspan'), 10);
        const rowspan = asked === 0 ? end - r : Math.min(end - r, Math.max(1, asked || 1));
        cells.push({ cell, colspan, rowspan, was: asked === 0 ? rowspan : Math.max(1, asked || 1) });
        if (over) continue;
        while (below[col] > r) col++;
        for (let k = col; k < col + colspan; k++) below[k] = Math.max(below[k] || 0, r + rowspan);
        col += colspan;
        widest = Math.max(widest, col);
        over = rows.length * widest > most;
      }
    }
    i = end;
  }
  let columns = 0;
  for (const el of [...Array.from(DOM.byTagIn(table, 'col')), ...Array.from(DOM.byTagIn(table, 'colgroup'))]) {
    columns += Math.min(1000, Math.max(1, parseInt(DOM.getAttribute(el, 'span'), 10) || 1));
  }
  if (!over && rows.length * Math.max(widest, columns) <= most) {
    for (const { cell, rowspan, was } of cells) {
      if (rowspan !== was) DOM.setAttribute(cell, 'rowspan', String(rowspan));
    }
    return rows.length * Math.max(widest, columns);
  }
  // Without spans: as many columns as the row with the most cells.
  for (const { cell } of cells) {
    for (const name of ['colspan', 'rowspan']) if (DOM.getAttribute(cell, name) !== null) DOM.setAttribute(cell, name, '1');
  }
  for (const el of [...Array.from(DOM.byTagIn(table, 'col')), ...Array.from(DOM.byTagIn(table, 'colgroup'))]) {
    if (DOM.getAttribute(el, 'span') !== null) DOM.setAttribute(el, 'span', '1');
  }
  let fullest = 0;
  for (const row of rows) fullest = Math.max(fullest, DOM.rowCells(row).length);
  const plain = rows.length * Math.max(fullest, columns);
  if (plain <= most) return plain;
  flat.add(table);
  for (const row of rows) {
    flat.add(DOM.parentNode(row));
    flat.add(row);
    for (const cell of Array.from(DOM.rowCells(row))) flat.add(cell);
  }
  return 0;
}

/* Characters that join the one before them into one grapheme: combining marks, joiners,
   variation selectors, tags, skin tones. Each more on one character makes the engines' work on
   the line grow with the square of the run (a million on one line freezes both): Unicode's
   stream-safe text keeps 30 (MARKS_KEPT). No script puts more than MARKS_PLAIN on a letter;
   the marks past these count against the mail's budget (marks, MAX_MAIL_MARKS), and once it is
   spent every letter keeps MARKS_PLAIN. Runs of Hangul jamo of one kind, of signs written
   before a letter, and of pictures joined by joiners make one grapheme too: they keep
   JOINS_KEPT (the pictures after them stay, each alone). */
const EXTENDERS = '\\p{M}\\p{Grapheme_Extend}\\p{Emoji_Modifier}\\u200C\\u200D\\u0E33\\u0EB3';
const MARKS_KEPT = 30;
const MARKS_PLAIN = 4;
const MAX_MAIL_MARKS = 20000;
const JOINS_KEPT = 8;
const MANY_MARKS = new RegExp(`[${EXTENDERS}]{${MARKS_PLAIN + 1}}`, 'u');
const MARK_RUNS = new RegExp(`[${EXTENDERS}]{${MARKS_PLAIN + 1},}`, 'gu');
const JOINED = [
  '[\\u1100-\\u115F\\uA960-\\uA97F]', '[\\u1160-\\u11A7\\uD7B0-\\uD7C6]', '[\\u11A8-\\u11FF\\uD7CB-\\uD7FB]',
  '[\\u0600-\\u0605\\u06DD\\u070F\\u0890\\u0891\\u08E2\\u0D4E\\u{110BD}\\u{110CD}\\u{111C2}\\u{111C3}\\u{1193F}\\u{11941}\\u{11A3A}\\u{11A84}-\\u{11A89}\\u{11D46}\\u{11F02}]',
  '\\p{Extended_Pictographic}[\\uFE0F\\p{Emoji_Modifier}]*\\u200D',
].map((one) => [new RegExp(`(?:${one}){${JOINS_KEPT + 1},}`, 'gu'), new RegExp(one, 'gu')]);

const MARKS_AT_START = new RegExp(`^[${EXTENDERS}]+`, 'u');
const ONE_MARK = new RegExp(`^[${EXTENDERS}]$`, 'u');
/* Every character that joins the one before it, or makes one grapheme of many, lies past these:
   a text of only these (most of a Latin mail) is looked at no further. */
const BEYOND_LATIN = /[^\0-\u02FF]/;

/* A text with its graphemes bounded; budget: the mail's ({ marks }). carry ({ run }): the marks
   the text before ended in, which the marks this one begins with continue (WebKitGTK's parser
   cuts a long text into texts of 65,536 characters); it is updated. */
function boundMarks(text, budget, carry) {
  if (!BEYOND_LATIN.test(text)) {
    if (carry) carry.run = text ? 0 : carry.run;
    return text;
  }
  let out = text.length <= MARKS_PLAIN ? text : boundRuns(text, budget);
  if (!carry) return out;
  if (carry.run) {
    const lead = MARKS_AT_START.exec(out);
    if (lead) {
      const marks = Array.from(lead[0]);
      const keep = Math.max(0, MARKS_PLAIN - carry.run);
      if (marks.length > keep) out = marks.slice(0, keep).join('') + out.slice(lead[0].length);
    }
  }
  let run = 0;
  let at = out.length;
  while (at > 0 && run <= MARKS_KEPT) {
    const step = at > 1 && /[\uDC00-\uDFFF]/.test(out[at - 1]) && /[\uD800-\uDBFF]/.test(out[at - 2]) ? 2 : 1;
    if (!ONE_MARK.test(out.slice(at - step, at))) break;
    run++;
    at -= step;
  }
  carry.run = at === 0 ? carry.run + run : run;
  return out;
}

function boundRuns(text, budget) {
  let out = text;
  if (MANY_MARKS.test(out)) {
    out = out.replace(MARK_RUNS, (run) => {
      const marks = Array.from(run);
      const extra = Math.min(marks.length, MARKS_KEPT) - MARKS_PLAIN;
      if (!budget || extra > budget.marks) return marks.slice(0, MARKS_PLAIN).join('');
      budget.marks -= extra;
      return marks.slice(0, MARKS_KEPT).join('');
    });
  }
  JOINED.forEach(([runs, one], k) => {
    if (!runs.test(out)) return;
    out = out.replace(runs, (run) => {
      let n = 0;
      return run.replace(one, (unit) => (++n <= JOINS_KEPT ? unit : k === JOINED.length - 1 ? unit.slice(0, -1) : ''));
    });
  });
  return out;
}

/* A word (what lies between the spaces where a line may break) that WebKitGTK breaks over lines
   is measured whole again for every line: the time grows with the square of its length, and a
   mark, shaped with the letter it sits on, weighs double. A word may break (a zero-width space)
   after MAX_WORD of weight: no word of a real mail comes near it, while one word of a million
   letters took WebKitGTK half a minute, and one of 50,000 accented letters as long. Gives a
   function that bounds the words of texts given to it one after another (a word goes on from
   one text into the next). */
const MAX_WORD = 500;
const WORD_RUNS = /[^ \t\n\r\f\u200B]+/g;
const GRAPHEMES = new RegExp(`[^${EXTENDERS}][${EXTENDERS}]*|[${EXTENDERS}]+`, 'gu');

function wordBounder() {
  let carry = 0;
  return (text) => {
    const out = [];
    let kept = 0;
    let end = 0;
    WORD_RUNS.lastIndex = 0;
    for (let m = WORD_RUNS.exec(text); m; m = WORD_RUNS.exec(text)) {
      let weight = m.index === 0 ? carry : 0;
      end = m.index + m[0].length;
      if (weight + 2 * m[0].length <= MAX_WORD) {
        weight += m[0].length;
      } else {
        GRAPHEMES.lastIndex = 0;
        for (let g = GRAPHEMES.exec(m[0]); g; g = GRAPHEMES.exec(m[0])) {
          const heavy = 2 * g[0].length - 1;
          if (weight && weight + heavy > MAX_WORD) {
            out.push(text.slice(kept, m.index + g.index), '\u200B');
            kept = m.index + g.index;
            weight = 0;
          }
          weight += heavy;
        }
      }
      carry = end === text.length ? weight : 0;
    }
    if (end < text.length) carry = 0;
    if (!out.length) return text;
    out.push(text.slice(kept));
    return out.join('');
  };
}

/* Elements in a row with no space between their texts make one word, which WebKitGTK measures
   whole again for every line it breaks it into: 100,000 take minutes. After this many the copy
   lets the word break (a zero-width space at the end of the text before). Only the spaces where
   a line may break end such a word: a no-break space, a narrow or a figure space joins. */
const MAX_JOINED = 200;
const BREAKS_WORD = /[ \t\n\r\f\u200B]/;

/* Elements that are usually blocks: the rest, and text, lie in lines. */
const BLOCK_TAGS = new Set(['address', 'article', 'aside', 'blockquote', 'body', 'caption', 'center', 'col', 'colgroup', 'dd',
  'details', 'dir', 'div', 'dl', 'dt', 'fieldset', 'figcaption', 'figure', 'footer', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header',
  'hgroup', 'hr', 'html', 'li', 'listing', 'main', 'menu', 'nav', 'ol', 'p', 'pre', 'section', 'summary', 'table', 'tbody', 'td',
  'tfoot', 'th', 'thead', 'tr', 'ul']);

/* Nodes lying in lines that one element of the mail takes into one block. WebKitGTK lays out
   all the lines of a block again in every frame that block grows in (100,000 small elements in
   a row took minutes, and gathering them aside to put them in as a few batches held the page
   for seconds at the last batch), so past this an element's further nodes go into pieces of
   its own: blocks that inherit all it gives and add nothing of their own, each laid out alone.
   A piece begins where a line ends anyway (after a line break, a block, or a kept newline)
   when one comes within as many nodes again, otherwise where the text may wrap (never in text
   that keeps its newlines, where no line wraps), and past PIECE_NODES_MOST nodes wherever it
   is.
   Only elements of HTML take pieces; an SVG or MathML element's nodes, like a table's rows,
   are gathered aside past their bound and put in as batches at least as large as what the
   element shows, the element taken out of the drawing meanwhile and drawn again whole. Rows
   are gathered past ROWS_LIVE and put in ROWS_BATCH at a time at most: WebKitGTK does work for
   the whole table in every frame its rows grow in (a newsletter of one table of 10,000 rows
   drew a few rows a frame for half a minute), and lays out each batch's rows in one frame. */
const LINE_NODES_LIVE = 500;
const PIECE_NODES_MOST = 2000;
const PIECE_STYLE = 'all: unset !important; display: block !important; text-indent: 0 !important';
const ROWS_LIVE = 100;
const ROWS_BATCH = 500;

/* Pictures asked for as they are copied; the copy makes the rest wait (loading="lazy") and
   asks for them once the whole text is in (loadPictures). WebKitGTK takes a quarter of a
   millisecond to make a picture that loads at once, and the copy of a newsletter of 10,000
   pictures spent seconds on that alone; an ordinary one has a few dozen. */
const EAGER_PICTURES = 50;
