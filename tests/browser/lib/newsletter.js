'use strict';
// A newsletter as they come: a table 640 px wide with cells of fixed widths, a picture of the
// same width (inline, so that no network is needed), two columns, a button, 14 px text. Used
// by the page's tests, and read into the page by the real window's tests (NEWSLETTER_MAIL
// only: the rest needs Node).

// A PNG of w × h pixels in two calm colours.
function png(w, h) {
  const zlib = require('node:zlib');
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(zlib.crc32(td) >>> 0);
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + w * 3);
    for (let x = 0; x < w; x++) {
      const sky = y < h * 0.6;
      row[1 + x * 3] = sky ? 150 + Math.floor(80 * y / h) : 90;
      row[2 + x * 3] = sky ? 190 : 140 + Math.floor(40 * x / w);
      row[3 + x * 3] = sky ? 230 : 90;
    }
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

// The words the tests measure are in the first paragraph, in a face every machine has.
const NEWSLETTER_MAIL = {
  from: 'Trädgårdsföreningen <info@tradgard.example>',
  subject: 'Nyhetsbrev från Trädgårdsföreningen i juni',
  measured: 'Växtbytardag',
  html: `<!DOCTYPE html><html><head><style>
  body { margin: 0; background: #f2efe8; }
  .outer { width: 640px; }
  h1 { font-family: Georgia, serif; color: #2f5d4e; font-size: 24px; margin: 12px 0; }
  .btn { display: inline-block; background: #2f6f5e; color: #fff; padding: 10px 18px; border-radius: 6px; text-decoration: none; }
</style></head><body style="font-family: Arial, sans-serif; font-size: 14px; color: #333">
<table class="outer" width="640" cellpadding="0" cellspacing="0" style="width:640px;background:#fff"><tr><td width="640" style="padding:0 20px">
<h1>Trädgårdsföreningen – juni</h1>
<img src="cid:sommar@tradgard.example" width="600" height="220" style="width:600px;height:220px" alt="Sommaräng">
<p style="font-family: Arial, sans-serif; font-size: 14px"><span id="measured">Växtbytardag</span> på lördag klockan tio i paviljongen. Ta med sticklingar och frön; vi bjuder på kaffe och kanelbullar.</p>
<table width="600" cellpadding="0" cellspacing="0"><tr>
<td width="290" valign="top" style="width:290px;padding-right:20px"><h2 style="font-size:18px">Kurs: odla i pallkrage</h2><p>Fyra kvällar i augusti. Anmälan senast den 30 juni till kansliet.</p></td>
<td width="290" valign="top" style="width:290px"><h2 style="font-size:18px">Höstens resa</h2><p>Vi åker till Sofiero i september. Bussen går från torget klockan åtta.</p></td>
</tr></table>
<p><a class="btn" href="https://www.tradgard.example/medlem">Läs mer på webbplatsen</a></p>
<p style="font-size:12px;color:#777">Du får det här brevet eftersom du är medlem i föreningen.</p>
</td></tr></table></body></html>`,
};

// The whole message, multipart/related with the picture as its inline part.
function newsletterMime(date, to = 'alice@example.test') {
  const b64 = (buf) => buf.toString('base64').replace(/.{76}/g, '$&\r\n');
  const when = new Date(date * 1000).toUTCString().replace('GMT', '+0000');
  const enc = (s) => `=?UTF-8?B?${Buffer.from(s).toString('base64')}?=`;
  const b = 'rel' + date;
  return [`From: ${enc('Trädgårdsföreningen')} <info@tradgard.example>`, `To: ${to}`,
    `Subject: ${enc(NEWSLETTER_MAIL.subject)}`, `Date: ${when}`, `Message-ID: <nyhetsbrev${date}@tradgard.example>`,
    'MIME-Version: 1.0', `Content-Type: multipart/related; boundary="${b}"`, '',
    `--${b}`, 'Content-Type: text/html; charset=utf-8', 'Content-Transfer-Encoding: base64', '',
    b64(Buffer.from(NEWSLETTER_MAIL.html)),
    `--${b}`, 'Content-Type: image/png', 'Content-Transfer-Encoding: base64', 'Content-ID: <sommar@tradgard.example>',
    'Content-Disposition: inline; filename="sommar.png"', '', b64(png(600, 220)), `--${b}--`, ''].join('\r\n');
}

// An order confirmation as shops send it: the body's own style (margin 0) and colours (bgcolor,
// text) but no size, so its text is drawn at the reader's size; a layout table of 640 px, text
// without a size of its own, and a six-column order table of 600 px that cannot narrow to the
// pane at the largest text without breaking its words.
const ORDER_MAIL = {
  from: 'Bokhandeln <order@bokhandeln.example>',
  subject: 'Orderbekräftelse 20931 från Bokhandeln',
  words: ['Vara', 'Artikelnummer', 'Antal', 'Styckpris', 'Summa', 'Leveransvecka', 'Biblioteksnytt'],
  html: `<!DOCTYPE html><html><head><style>
  .order td, .order th { font-family: Arial, sans-serif; font-size: 14px; padding: 6px 8px; border-bottom: 1px solid #d8d2c4; text-align: left; }
  h2 { font-family: Arial, sans-serif; font-size: 18px; color: #2f5d4e; }
</style></head><body style="margin: 0" bgcolor="#f2efe8" text="#333333">
<table width="100%" cellpadding="0" cellspacing="0"><tr><td align="center">
<table width="640" cellpadding="0" cellspacing="0" style="width:640px;background:#ffffff"><tr><td style="padding:0 20px;font-family:Arial,sans-serif">
<h2>Biblioteksnytt</h2>
<p><span id="measured">Tack</span> för din beställning! Här är det du har köpt. Varorna skickas till din adress så snart de finns på lager, och du får ett mejl när paketet är på väg.</p>
<table class="order" width="600" cellpadding="0" cellspacing="0" style="width:600px;border-collapse:collapse">
<tr><th>Vara</th><th>Artikelnummer</th><th>Antal</th><th>Styckpris</th><th>Summa</th><th>Leveransvecka</th></tr>
<tr><td>Kaffekopp</td><td>KK-20931</td><td>2</td><td>19,00&nbsp;kr</td><td>38,00&nbsp;kr</td><td>Vecka&nbsp;27</td></tr>
<tr><td>Teservis</td><td>TS-11872</td><td>1</td><td>249,00&nbsp;kr</td><td>249,00&nbsp;kr</td><td>Vecka&nbsp;28</td></tr>
<tr><td>Bokstöd</td><td>BS-40417</td><td>3</td><td>89,00&nbsp;kr</td><td>267,00&nbsp;kr</td><td>Vecka&nbsp;27</td></tr>
</table>
<p id="after">Frågor? Svara på det här mejlet så hjälper vi dig. Med vänliga hälsningar, Kundtjänst</p>
</td></tr></table></td></tr></table></body></html>`,
};

// The order as a whole message, its HTML alone.
function orderMime(date, to = 'alice@example.test') {
  const when = new Date(date * 1000).toUTCString().replace('GMT', '+0000');
  const enc = (s) => `=?UTF-8?B?${Buffer.from(s).toString('base64')}?=`;
  return [`From: ${enc('Bokhandeln')} <order@bokhandeln.example>`, `To: ${to}`, `Subject: ${enc(ORDER_MAIL.subject)}`,
    `Date: ${when}`, `Message-ID: <order${date}@bokhandeln.example>`, 'MIME-Version: 1.0',
    'Content-Type: text/html; charset=utf-8', 'Content-Transfer-Encoding: base64', '',
    Buffer.from(ORDER_MAIL.html).toString('base64').replace(/.{76}/g, '$&\r\n'), ''].join('\r\n');
}

module.exports = { NEWSLETTER_MAIL, newsletterMime, ORDER_MAIL, orderMime, png };

