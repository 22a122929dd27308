'use strict';
// The order mail's page: a table of eight columns, 1100 px wide and taller than the window. Read
// by the wide-table tests in Chromium and, put before their probe, in the real window.
const HEADINGS = ['Vara', 'Artikel', 'Antal', 'Styckpris', 'Summa', 'Leverans', 'Kommentar', 'Status'];
const row = (i) => `<tr><td>Fröpåse nummer ${i}</td><td>FP-${1000 + i}</td><td>${i % 4 + 1}</td><td>24,00&nbsp;kr</td>`
  + `<td>${24 * (i % 4 + 1)},00&nbsp;kr</td><td>Vecka&nbsp;${20 + i % 5}</td><td>Lämnas hos grannen om ingen är hemma</td><td>Skickad</td></tr>`;
const ORDER_HTML = `<!DOCTYPE html><html><head><style>
  .order td, .order th { font-family: Arial, sans-serif; font-size: 14px; padding: 6px 10px; border-bottom: 1px solid #d8d2c4; text-align: left; white-space: nowrap; }
</style></head><body style="margin:0">
<table width="1100" style="width:1100px" cellpadding="0" cellspacing="0"><tr><td style="padding:0 16px">
<h2>Tack för din beställning</h2>
<table class="order" width="1100" style="width:1100px;border-collapse:collapse">
<tr>${HEADINGS.map((w) => `<th>${w}</th>`).join('')}</tr>
${Array.from({ length: 40 }, (_, i) => row(i + 1)).join('\n')}
</table>
<p>Med vänliga hälsningar, Trädgårdsbutiken</p>
</td></tr></table></body></html>`;

module.exports = { HEADINGS, ORDER_HTML };
