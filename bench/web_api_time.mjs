// The browser module's in-memory run timed under Node.js, the
// counterpart of web_api_time.cpp (see there): the same line per table,
// with runTable() (the results table, copied out of the module), rows()
// (the four columns as Float64Arrays) and runRows() (the rows alone).
//
//   node bench/web_api_time.mjs MODULE REPEATS TABLE...
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const [modulePath, repeatsText, ...tables] = process.argv.slice(2);
const repeats = Number(repeatsText);
if (!modulePath || !(repeats > 0) || tables.length === 0) {
  console.error('usage: node web_api_time.mjs MODULE REPEATS TABLE...');
  process.exit(2);
}
const {default: createServosim} = await import(pathToFileURL(path.resolve(modulePath)).href);
const sim = await createServosim();
for (const file of tables) {
  const table = readFileSync(file);
  let run = Infinity, rows = Infinity, alone = Infinity, bytes = 0, count = 0;
  for (let r = 0; r < repeats; ++r) {
    const t0 = performance.now();
    bytes = sim.runTable(table).length;
    const t1 = performance.now();
    count = sim.rows().time.length;
    const t2 = performance.now();
    run = Math.min(run, t1 - t0);
    rows = Math.min(rows, t2 - t1);
  }
  for (let r = 0; r < repeats; ++r) {
    const t0 = performance.now();
    if (sim.runRows(table).time.length !== count) throw new Error(`${file}: runRows gives other rows`);
    alone = Math.min(alone, performance.now() - t0);
  }
  console.log([file, run.toFixed(3), rows.toFixed(3), alone.toFixed(3), bytes, count].join('\t'));
}
