// The parameter table as the page holds it: the text of the fourteen value
// cells, in the order of the module's parameters() rows. Nothing here names
// a parameter: the rows (field, meaning, unit, integer or real) come from
// the module, which takes them from the library's own list.

// A cell holds no tab or line feed (they would end it) and no carriage
// return (the reader drops it).
export function cleanCell(text) {
  return String(text).replace(/[\t\r\n]/g, '');
}

// The IN_FM.txt for the cells: a title line, then for each row its field,
// its meaning (unit) and the value cell, every line ending in CR LF, as
// `servosim init` lays a table out.
export function tableText(parameters, cells) {
  let text =
    'servosim parameter table, written by the servosim explorer. Only the third cell (after the second tab) ' +
    'of lines 2 to 15 is read; all else is remarks.\r\n';
  parameters.forEach((p, k) => {
    const meaning = p.unit ? `${p.meaning} (${p.unit})` : p.meaning;
    text += `${p.field}\t${meaning}\t${cleanCell(cells[k])}\r\n`;
  });
  return text;
}

// The cells that show the values a run reads from a table: whole numbers
// for the integer rows, the shortest text that reads back as the same
// double for the real ones (as `servosim check` shows the value read).
export function cellsOfValues(sim, parameters, values) {
  return parameters.map((p, k) => (p.integer ? String(values[k]) : sim.realText(values[k])));
}

// The link of a case: the cells in the fragment, field=cell&... ("Y[0]"
// and the cells' characters percent-encoded as a query string would be).
export function caseHash(parameters, cells) {
  const query = new URLSearchParams();
  parameters.forEach((p, k) => query.append(p.field, cleanCell(cells[k])));
  return '#' + query.toString();
}

// The cells a fragment gives, row by row; null for a row it does not name,
// and null in all when it names none.
export function cellsOfHash(parameters, hash) {
  const query = new URLSearchParams(String(hash).replace(/^#/, ''));
  const cells = parameters.map((p) => (query.has(p.field) ? cleanCell(query.get(p.field)) : null));
  return cells.some((c) => c !== null) ? cells : null;
}
