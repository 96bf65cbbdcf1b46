// The run of a 100 000- and a 1 000 000-period table in headless Chromium
// (the page build/wasm/web/index.html, its module servosim.mjs) beside the
// same run natively (build/bench/bench/web_api_time, web_api.h compiled
// by GCC), on the same machine: the results table in memory (runTable /
// servosim_run), the rows alone (runRows / servosim_run_rows), and the
// page's whole rerun on a change: the rows alone, the plot of the three
// panels, drawn out to the pixels. Each figure is the fastest of ROUNDS
// alternating rounds (native, Chromium, native, ...) of REPEATS runs.
//
//   node bench/wasm_browser.mjs [ROUNDS] [REPEATS]     (default 3 and 5)
//
// Needs `cmake --workflow --preset default` and `--preset web` first, and
// Chromium (scripts/bootstrap.sh --browser).
import {execFileSync} from 'node:child_process';
import {existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';

import {launch, openPage, pagePath, root} from '../web/chromium.mjs';

const rounds = Number(process.argv[2] ?? 3);
const repeats = Number(process.argv[3] ?? 5);
const native = path.join(root, 'build/bench/bench/web_api_time');
for (const f of [native, pagePath]) {
  if (!existsSync(f)) {
    console.error(`wasm_browser.mjs: ${f} is missing (cmake --workflow --preset default / web)`);
    process.exit(2);
  }
}

// The benchmark's 1 mm step response: 1 um encoder, 1 kHz control (the
// table of bench/wasm_node.sh).
const tableText = (nstep, nout) => 'servosim benchmark table\r\n' +
  [['MODE', 0], ['OFS', 0], ['KF', 1000], ['RES', 0.001], ['MASS', 1], ['FR', 100], ['KP', 2], ['KD', 0.05],
    ['I0', 0.05], ['Y0', 1], ['Y1', 0], ['DT', 0.001], ['NSTEP', nstep], ['NOUT', nout]]
    .map(([name, value]) => `${name}\tvalue\t${value}\r\n`).join('');
const cases = [[100000, 1], [1000000, 1], [100000, 100], [1000000, 100]];
const work = mkdtempSync(path.join(tmpdir(), 'servosim-browser-bench-'));
const tables = cases.map(([n, k]) => {
  const file = path.join(work, `${n}_${k}.txt`);
  writeFileSync(file, tableText(n, k));
  return file;
});

const best = new Map();  // side,table,figure -> fastest ms; side,table,size -> text
const record = (side, file, figures, size) => {
  for (const [name, ms] of Object.entries(figures)) {
    const key = `${side},${file},${name}`;
    best.set(key, Math.min(best.get(key) ?? Infinity, ms));
  }
  best.set(`${side},${file},size`, size);
};

const browser = await launch({width: 1600, height: 1000});
try {
  const {page, errors} = await openPage(browser);
  const version = await browser.version();
  for (let r = 0; r < rounds; ++r) {
    for (const line of execFileSync(native, [String(repeats), ...tables], {encoding: 'utf8'}).trim().split('\n')) {
      const [file, run, , alone, bytes, count] = line.split('\t');
      record('native', file, {run: Number(run), alone: Number(alone)}, `${bytes} bytes, ${count} rows`);
    }
    for (const file of tables) {
      const result = await page.evaluate(async (text, repeats) => {
        const {sim} = explorer;
        const table = new TextEncoder().encode(text);
        const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
        let run = Infinity, alone = Infinity, rerun = Infinity, bytes = 0, count = 0;
        for (let i = 0; i < repeats; ++i) {
          let t0 = performance.now();
          bytes = sim.runTable(table).length;
          run = Math.min(run, performance.now() - t0);
          count = sim.rows().time.length;
          t0 = performance.now();
          sim.runRows(table);
          alone = Math.min(alone, performance.now() - t0);
          await frame();
        }
        explorer.load('benchmark table', table);
        await frame();
        await frame();
        for (let i = 0; i < repeats; ++i) {
          const t0 = performance.now();
          explorer.rerun(true);
          // Reading a pixel back makes the canvases draw what they were given.
          for (const canvas of document.querySelectorAll('#plots canvas')) canvas.getContext('2d').getImageData(0, 0, 1, 1);
          rerun = Math.min(rerun, performance.now() - t0);
          await frame();
        }
        return {run, alone, rerun, size: `${bytes} bytes, ${count} rows`};
      }, readFileSync(file, 'latin1'), repeats);
      record('chromium', file, {run: result.run, alone: result.alone, rerun: result.rerun}, result.size);
    }
  }
  if (errors.length > 0) throw new Error(`the page failed: ${errors.join('; ')}`);

  console.log(`in-memory run, fastest of ${rounds} x ${repeats}: native (GCC) beside WebAssembly in headless ${version}`);
  const ms = (v) => `${v.toFixed(2).padStart(9)} ms`;
  const ratio = (a, b) => `${(a / b).toFixed(2).padStart(5)}x`;
  console.log(`${'periods'.padStart(9)} ${'row every'.padStart(10)} | ${'native run'.padStart(12)} ${'Chromium run'.padStart(12)} ` +
    `${'ratio'.padStart(6)} | ${'rows alone'.padStart(12)} ${'Chromium'.padStart(13)} ${'ratio'.padStart(6)} | ` +
    `${'page rerun'.padStart(12)} | results`);
  let status = 0;
  cases.forEach(([n, k], i) => {
    const f = tables[i];
    const get = (side, name) => best.get(`${side},${f},${name}`);
    console.log(`${String(n).padStart(9)} ${String(k).padStart(10)} | ${ms(get('native', 'run'))} ${ms(get('chromium', 'run'))} ` +
      `${ratio(get('chromium', 'run'), get('native', 'run'))} | ${ms(get('native', 'alone'))} ` +
      ` ${ms(get('chromium', 'alone'))} ${ratio(get('chromium', 'alone'), get('native', 'alone'))} | ` +
      `${ms(get('chromium', 'rerun'))} | ${get('native', 'size')}`);
    if (get('native', 'size') !== get('chromium', 'size')) {
      console.error(`  the two builds give different sizes: ${get('native', 'size')} / ${get('chromium', 'size')}`);
      status = 1;
    }
  });
  process.exitCode = status;
} finally {
  await browser.close();
  rmSync(work, {recursive: true, force: true});
}
