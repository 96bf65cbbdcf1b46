// The browser module servosim.mjs under Node.js's test runner: the results
// tables it gives in memory against the native build's OUT_M.xls, its rows
// against the table's text, the kept state, the values and rows of a form.
//
//   node --test tests/wasm/
//
// SERVOSIM_WASM_DIR: the folder holding servosim.mjs (default
// build/wasm/src/wasm); SERVOSIM_NATIVE: the native command-line host that
// writes the reference tables (default build/default/tools/servosim).
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath, pathToFileURL} from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const wasmDir = process.env.SERVOSIM_WASM_DIR ?? path.join(root, 'build/wasm/src/wasm');
const native = process.env.SERVOSIM_NATIVE ?? path.join(root, 'build/default/tools/servosim');
const corpus = path.join(root, 'tests/corpus');

// Every wait has a limit: the module a minute to load, each run of the
// native build a minute (execFileSync stops it and throws, naming it).
const native_ms = 60_000;
function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms / 1000} s waiting for ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
const {default: createServosim} = await import(pathToFileURL(path.join(wasmDir, 'servosim.mjs')).href);
const sim = await within(60_000, `the module ${wasmDir}/servosim.mjs`, createServosim());

const table = (name) => readFileSync(path.join(corpus, `${name}.txt`));

// What the native build writes for a table, run in a folder of its own.
function nativeResults(bytes) {
  const dir = mkdtempSync(path.join(tmpdir(), 'servosim-web-'));
  try {
    copyFileSync(bytes, path.join(dir, 'IN_FM.txt'));
    execFileSync(native, ['run'], {cwd: dir, stdio: 'ignore', timeout: native_ms});
    return readFileSync(path.join(dir, 'OUT_M.xls'));
  } finally {
    rmSync(dir, {recursive: true, force: true});
  }
}

// The numbers of a results table's rows, column by column, read from its
// text (JavaScript's Number() rounds correctly, as the library's reader).
function textColumns(bytes) {
  const lines = Buffer.from(bytes).toString('latin1').split('\r\n').slice(1, -1);
  const number = (text) => ({nan: NaN, inf: Infinity, '-inf': -Infinity})[text] ?? Number(text);
  const cells = lines.map((line) => line.split('\t').map(number));
  return [0, 1, 2, 3].map((k) => cells.map((row) => row[k]));
}

test('every corpus table gives the native build\'s OUT_M.xls bytes', () => {
  const names = readdirSync(corpus).filter((f) => f.endsWith('.txt')).sort();
  assert.ok(names.length > 0);
  const differing = names.filter((f) => {
    const expected = nativeResults(path.join(corpus, f));
    return Buffer.compare(Buffer.from(sim.runTable(readFileSync(path.join(corpus, f)))), expected) !== 0;
  });
  assert.deepEqual(differing, []);
});

test('a table as a string, an ArrayBuffer or a typed array gives the same bytes', () => {
  const bytes = table('step_response');
  const expected = sim.runTable(bytes);
  const padded = new Uint8Array(bytes.length + 8);
  padded.set(bytes, 4);
  for (const form of [bytes.toString('latin1'), bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length),
    padded.subarray(4, 4 + bytes.length)]) {
    assert.deepEqual(sim.runTable(form), expected);
  }
  assert.throws(() => sim.runTable(42), TypeError);
});

test('rows are the numbers of the results table\'s text', () => {
  for (const name of ['step_response', 'nan_forms', 'inf_velocity', 'max_double', 'diverging', 'nstep_zero']) {
    const bytes = sim.runTable(table(name));
    const rows = sim.rows();
    const expected = textColumns(bytes);
    [rows.time, rows.displacement, rows.current, rows.velocity].forEach((column, k) => {
      assert.ok(column instanceof Float64Array);
      assert.equal(column.length, expected[k].length, `${name}, column ${k}`);
      column.forEach((v, i) => assert.ok(Object.is(v, expected[k][i]), `${name}, row ${i}, column ${k}: ${v}`));
    });
  }
});

test('a fresh run starts from zero; a kept run carries the last control current over', () => {
  const bytes = table('step_response');
  const fresh = sim.runTable(bytes);
  assert.deepEqual(sim.runTable(bytes), fresh);

  sim.resetState();
  assert.deepEqual(sim.runTable(bytes, {keepState: true}), fresh);
  const last = sim.rows().current.at(-1);
  assert.notEqual(last, 0);
  sim.runTable(bytes, {keepState: true});
  const second = sim.rows();
  assert.equal(second.current[0], last);
  // Only that first current differs; a fresh run in between leaves the
  // kept block alone.
  sim.runTable(bytes);
  sim.runTable(bytes, {keepState: true});
  assert.equal(sim.rows().current[0], second.current.at(-1));

  sim.resetState();
  assert.deepEqual(sim.runTable(bytes, {keepState: true}), fresh);
});

test('values reads the fourteen cells as a run does', () => {
  const cells = ['7x', '0x1.8p1', ' 2.5e-3mm', '1e400', '-0', 'nan', '-inf', '0,5', '', '0x', '.5', '1e-400',
    '12.9', '99999999999'];
  const text = ['title', ...cells.map((c, k) => `R${k}\tvalue\t${c}`)].join('\r\n');
  const values = sim.values(text);
  const expected = [7, 3, 0.0025, Infinity, -0, NaN, -Infinity, 0, 0, 0, 0.5, 0, 12, 2147483647];
  assert.equal(values.length, 14);
  values.forEach((v, k) => assert.ok(Object.is(v, expected[k]), `row ${k + 1}: ${v}`));
});

test('parameters lists the fourteen value rows for a form', () => {
  const rows = sim.parameters();
  assert.deepEqual(rows.map((r) => r.field),
    ['MODE', 'OFS', 'KF', 'RES', 'MASS', 'FR', 'KP', 'KD', 'I0', 'Y[0]', 'Y[1]', 'DT', 'NSTEP', 'NOUT']);
  assert.deepEqual(rows.filter((r) => r.integer).map((r) => r.field), ['MODE', 'NSTEP', 'NOUT']);
  assert.deepEqual(rows.map((r) => r.line), [2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]);
  assert.equal(rows[6].unit, 'A/mm');
  assert.match(rows[11].meaning, /control period/);
});

// The warning lines that the native `servosim check` prints for a table.
function nativeWarnings(bytes) {
  const dir = mkdtempSync(path.join(tmpdir(), 'servosim-web-'));
  try {
    copyFileSync(bytes, path.join(dir, 'IN_FM.txt'));
    const out = execFileSync(native, ['check', dir], {encoding: 'utf8', timeout: native_ms});
    // A warning wrapped over several lines: those after its first indented.
    return out.replace(/\n {9}(?=\S)/g, ' ').split('\n').filter((line) => line.startsWith('warning: '));
  } finally {
    rmSync(dir, {recursive: true, force: true});
  }
}

test('warnings are those of servosim check for every corpus table', () => {
  const names = readdirSync(corpus).filter((f) => f.endsWith('.txt')).sort();
  let seen = 0;
  for (const f of names) {
    const file = path.join(corpus, f);
    const expected = nativeWarnings(file);
    const got = sim.warnings(readFileSync(file)).map((w) => `warning: ${w.message}`);
    assert.deepEqual(got, expected, f);
    seen += got.length;
  }
  assert.ok(seen > 20, `the corpus gives ${seen} warnings in all`);
  assert.deepEqual(sim.warnings(table('step_response')), []);
});

test('realText is the shortest text a real cell reads back as the same value', () => {
  const cases = [[0.1, '0.1'], [0.0005, '0.0005'], [1e-5, '1e-05'], [-0, '-0'], [123456.78, '123456.78'],
    [1e300, '1e+300'], [Infinity, 'inf'], [-Infinity, '-inf'], [NaN, 'nan'], [5e-324, '5e-324'],
    [Number.MAX_VALUE, '1.7976931348623157e+308'], [1 / 3, '0.3333333333333333']];
  for (const [value, text] of cases) assert.equal(sim.realText(value), text, String(value));
  for (const value of [0.1 + 0.2, 2 ** -1074 * 3, -Math.PI * 1e-200, 9007199254740993, 4.35, 1e22, 1e21 + 2 ** 20]) {
    const text = sim.realText(value);
    const cells = ['1', text].map((c, k) => `R${k}\tvalue\t${c}`);
    assert.ok(Object.is(sim.values(['title', ...cells].join('\r\n'))[1], value), `${value} as ${text}`);
  }
});

// A table of the fourteen cells given, one a line.
const tableOf = (cells) => ['title', ...cells.map((c, k) => `R${k}\tvalue\t${c}`)].join('\r\n');

test('runRows gives the rows of runTable, bit for bit, without the table', () => {
  const compare = (name, expected, got) => {
    for (const column of ['time', 'displacement', 'current', 'velocity']) {
      assert.equal(got[column].length, expected[column].length, `${name}: ${column}`);
      const at = got[column].findIndex((v, i) => !Object.is(v, expected[column][i]));
      assert.equal(at, -1, `${name}: ${column}[${at}] ${got[column][at]}, not ${expected[column][at]}`);
    }
  };
  const same = (name, bytes) => {
    sim.runTable(bytes);
    compare(name, sim.rows(), sim.runRows(bytes));
  };
  for (const f of readdirSync(corpus).filter((f) => f.endsWith('.txt')).sort()) same(f, table(f.replace(/\.txt$/, '')));
  // Times on multiples of 1/128 s, which end in a 5 at the seventh decimal
  // (ties, rounded to even); values about 2^40 millionths, where the
  // quick way hands over to the text; a long run of a hunting loop.
  same('ties', tableOf([0, 0, 1000, 0.001, 1, 10, 4, 0.06, 0, 1, 0, 0.0078125, 300, 1]));
  same('large', tableOf([0, 0, 1, 1, 1, 0, 0, 0, 0, 1099511.6277755, 1e-7, 0.5, 200, 1]));
  same('growing', tableOf([0, 0, 1000, 0.001, 1, 0, -30, 0, 0, 1e-3, 0, 0.001, 2000, 1]));
  same('limit cycle', readFileSync(path.join(root, 'examples/limit-cycle/IN_FM.txt')));
  same('long', tableOf([0, 0, 1000, 0.001, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 100000, 1]));
  assert.equal(sim.runRows(table('step_response')).time.length, 201);

  // The second of two runs on the kept block, as runTable's.
  const bytes = table('step_response');
  const twice = (run) => {
    sim.resetState();
    run();
    run();
    return sim.rows();
  };
  const kept = twice(() => sim.runTable(bytes, {keepState: true}));
  assert.notEqual(kept.current[0], 0);
  compare('kept', kept, twice(() => sim.runRows(bytes, {keepState: true})));
  sim.resetState();
});

// The loop metrics that the native `servosim run --metrics` prints for a
// table: [name, value text] of each line after its heading.
function nativeMetrics(bytes) {
  const dir = mkdtempSync(path.join(tmpdir(), 'servosim-web-'));
  try {
    copyFileSync(bytes, path.join(dir, 'IN_FM.txt'));
    const out = execFileSync(native, ['run', dir, '--metrics'], {encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'],
      timeout: native_ms});
    const lines = out.split('\n');
    const start = lines.findIndex((l) => l.startsWith('loop metrics'));
    return {heading: lines[start], metrics: lines.slice(start + 1).filter((l) => l.startsWith('  '))
      .map((l) => l.trim().split(/ +/).slice(0, 2))};
  } finally {
    rmSync(dir, {recursive: true, force: true});
  }
}

test('metrics are those of servosim run --metrics for every corpus table', () => {
  // For people six significant digits, as run --metrics prints them; the
  // values themselves every bit.
  const text = (m) => (Number.isFinite(m.value) ? sim.peopleText(m.value) : m.name === 'settle_s' ? 'never' : 'none');
  assert.equal(sim.peopleText(0.20100000000000015), '0.201');
  assert.equal(sim.peopleText(32.131849999999936), '32.1318');
  for (const f of readdirSync(corpus).filter((f) => f.endsWith('.txt')).sort()) {
    const expected = nativeMetrics(path.join(corpus, f));
    const got = sim.metrics(readFileSync(path.join(corpus, f)));
    assert.equal(`loop metrics (--band ${sim.realText(got.band)} counts, --tail ${sim.realText(got.tail)} of the periods):`,
      expected.heading, f);
    assert.deepEqual(got.metrics.map((m) => [m.name, text(m)]), expected.metrics, f);
  }
  const [first] = sim.metrics(table('step_response')).metrics;
  assert.deepEqual([first.name, first.unit], ['final_mm', 'mm']);
  assert.match(first.meaning, /displacement/);
});
