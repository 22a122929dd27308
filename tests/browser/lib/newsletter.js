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

module.exports = { NEWSLETTER_MAIL, newsletterMime, png };

