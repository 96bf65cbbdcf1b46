// The servosim explorer (build/wasm/web/index.html) in headless Chromium,
// opened from the file system, driven through its form as a person would:
// the tables it downloads against the native build's.
//
//   node --test tests/web/
//
// Needs `cmake --workflow --preset default` (SERVOSIM_NATIVE: the native
// command-line host, default build/default/tools/servosim) and
// `cmake --workflow --preset web` (the page and web/node_modules);
// web/chromium.mjs says which browser runs.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {closeBrowser, downloads, launch, openPage, pagePath, pageUrl, root, within} from '../../web/chromium.mjs';

const native = process.env.SERVOSIM_NATIVE ?? path.join(root, 'build/default/tools/servosim');
const corpus = path.join(root, 'tests/corpus');
const corpusFiles = readdirSync(corpus).filter((f) => f.endsWith('.txt')).sort();
// Every wait has a limit and names what it waited for; a run of the native
// build has a minute.
const native_ms = 60_000;

// The native build on a table in a folder of its own: `servosim run` gives
// the results table; `servosim check` the value read of each row and the
// warnings.
function inFolder(bytes, f) {
  const dir = mkdtempSync(path.join(tmpdir(), 'servosim-page-'));
  try {
    writeFileSync(path.join(dir, 'IN_FM.txt'), bytes);
    return f(dir);
  } finally {
    rmSync(dir, {recursive: true, force: true});
  }
}
const nativeResults = (bytes) => inFolder(bytes, (dir) => {
  execFileSync(native, ['run', dir], {stdio: 'ignore', timeout: native_ms});
  return readFileSync(path.join(dir, 'OUT_M.xls'));
});
// What `servosim plot` says of a table's results: the rows not drawn per
// panel, and the current's values its scale leaves out.
const nativePlot = (bytes) => inFolder(bytes, (dir) => {
  execFileSync(native, ['run', dir], {stdio: 'ignore', timeout: native_ms});
  const line = execFileSync(native, ['plot', dir, '-o', path.join(dir, 'p.png')], {encoding: 'utf8', timeout: native_ms});
  const count = (name) => Number((line.match(new RegExp(`${name.replace(/[()/]/g, '\\$&')} (\\d+)`)) ?? [0, 0])[1]);
  const left = line.match(/leaves out its start, ([^(]*) \(/);
  return {notFinite: ['displacement (mm)', 'velocity (mm/s)', 'current (A)'].map(count),
    leftOut: left ? left[1].split(', ').map((v) => v.replace(/ A$/, '')) : []};
});
// The loop metrics that `servosim run --metrics` prints: [name, value].
const nativeMetrics = (bytes) => inFolder(bytes, (dir) => {
  const lines = execFileSync(native, ['run', dir, '--metrics'], {encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: native_ms})
    .split('\n');
  const start = lines.findIndex((l) => l.startsWith('loop metrics'));
  return lines.slice(start + 1).filter((l) => l.startsWith('  ')).map((l) => l.trim().split(/ +/).slice(0, 2));
});
const nativeCheck = (bytes) => inFolder(bytes, (dir) => {
  // A warning wrapped over several lines: those after its first indented.
  const lines = execFileSync(native, ['check', dir], {encoding: 'utf8', timeout: native_ms})
    .replace(/\n {9}(?=\S)/g, ' ').split('\n');
  const rows = lines.filter((l) => /^ *([2-9]|1[0-5])  /.test(l));
  const valueColumn = lines.find((l) => l.startsWith('line  field')).indexOf('  value') + 2;
  return {
    // The value read: the word in the column headed "value".
    values: rows.map((l) => l.slice(valueColumn).split(' ')[0]),
    warnings: lines.filter((l) => l.startsWith('warning: ')).map((l) => l.slice('warning: '.length)),
  };
});

let browser, files;
before(async () => {
  browser = await launch();
  files = await downloads(browser);
}, {timeout: 60_000});
after(async () => {
  files?.close();
  await closeBrowser(browser);
}, {timeout: 60_000});

// What the page shows: the text of each cell, the warnings, the source.
const cells = (page) => page.$$eval('#form .cell', (inputs) => inputs.map((i) => i.value));
const warnings = (page) => page.$$eval('#warnings li:not(.none)', (items) => items.map((i) => i.textContent));
const metrics = (page) => page.$$eval('#metrics tr', (rows) => rows.map((r) =>
  [r.querySelector('.name').textContent, r.querySelector('.value').textContent]));
// The file a click on `button` downloads; `what` (a table's name) says
// whose it was in an error.
const download = (page, button, what = '') => files.take(() => page.click(button), `${what ? `${what}: ` : ''}the download of ${button}`);
// Runs `action`, then waits for the page to rerun and for any rerun still
// scheduled (each waits for the next frame).
async function reran(page, action, what = 'the page') {
  const runs = await within(30_000, `${what}: the run count`, page.evaluate(() => explorer.state.runs));
  await within(60_000, `${what}: the action before a rerun`, action());
  await page.waitForFunction((n) => explorer.state.runs > n, {timeout: 30_000}, runs)
    .catch((error) => { throw new Error(`${what} did not rerun: ${error.message}`); });
  await settled(page, what);
}
const settled = (page, what = 'the page') => within(30_000, `${what}: two frames drawn`,
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))));

// Types `text` into a cell as a person does: select what it holds, type.
async function typeCell(page, k, text) {
  const cell = (await page.$$('#form .cell'))[k];
  await cell.click({clickCount: 3});
  await page.keyboard.type(text);
}

// Enters the texts into the cells as a paste would (the browser's own
// insertText, which fires the input events of typing), all in one go.
const pasteCells = (page, texts) => page.evaluate((all) => {
  document.querySelectorAll('#form .cell').forEach((cell, k) => {
    cell.focus();
    cell.select();
    document.execCommand('insertText', false, all[k]);
  });
}, texts);

// These corpus tables are typed key by key; the others pasted.
const typed = new Set(['step_response.txt', 'nan_signs_state.txt', 'max_double.txt', 'tiny_values.txt',
  'nout_int_min.txt', 'number_syntax.txt']);

describe('the page in Chromium', () => {
  test('opens from the file system with the step response, and fetches nothing', async () => {
    const requests = [];
    const page = await browser.newPage();
    page.on('request', (r) => requests.push(r.url()));
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(pageUrl, {timeout: 30_000});
    await page.waitForFunction(() => window.explorer?.state.runs > 0, {timeout: 30_000});
    assert.deepEqual(errors, []);
    // The page itself, and nothing from a network: no CDN, no .wasm.
    assert.deepEqual(requests.filter((u) => !/^(data|blob):/.test(u)), [pageUrl]);

    // Fourteen rows, with the module's fields, meanings and units, and
    // sliders for the eleven real ones.
    const parameters = await page.evaluate(() => explorer.parameters);
    assert.equal(parameters.length, 14);
    const shown = await page.$$eval('#form .param', (rows) => rows.map((r) => ({
      field: r.querySelector('.field').textContent, meaning: r.querySelector('.meaning').textContent,
      unit: r.querySelector('.unit')?.textContent ?? '', slider: r.querySelector('input[type=range]') !== null})));
    shown.forEach((row, k) => {
      const p = parameters[k];
      assert.equal(row.field, p.field);
      assert.ok(row.meaning.startsWith(p.meaning), row.meaning);
      assert.ok((row.unit || row.meaning).includes(p.unit), `${p.field}: ${p.unit}`);
      assert.equal(row.slider, !p.integer, p.field);
    });
    assert.equal(shown.filter((r) => r.slider).length, 11);

    const example = readFileSync(path.join(root, 'examples/step-response/IN_FM.txt'));
    assert.deepEqual(await cells(page), nativeCheck(example).values);
    assert.equal(await page.$eval('.presets .active', (b) => b.dataset.name), 'examples/step-response/IN_FM.txt');
    assert.deepEqual((await download(page, '#save-table')).bytes, example);
    await page.close();
  });

  test('works from a static host as from the file system', async () => {
    // The page's one file from a server on the loopback address that
    // knows nothing of it.
    const html = readFileSync(pagePath);
    const server = createServer((request, response) => {
      response.writeHead(request.url === '/index.html' ? 200 : 404, {'content-type': 'text/html'});
      response.end(request.url === '/index.html' ? html : '');
    });
    await within(10_000, 'the loopback server to listen', new Promise((resolve) => server.listen(0, '127.0.0.1', resolve)));
    try {
      const page = await browser.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(`http://127.0.0.1:${server.address().port}/index.html#KP=5`, {timeout: 30_000});
      await page.waitForFunction(() => window.explorer?.state.runs > 0, {timeout: 30_000});
      const kp = await page.$eval('#form .param[data-field="KP"] .cell', (c) => c.value);
      assert.equal(kp, '5');
      const table = (await download(page, '#save-table')).bytes;
      assert.deepEqual((await download(page, '#save-results')).bytes, nativeResults(table));
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      server.close();
    }
  });

  test('each example as a preset: its IN_FM.txt, its results, its values and loop metrics', async () => {
    const {page, errors} = await openPage(browser);
    for (const name of ['limit-cycle', 'offset-mode', 'step-response']) {
      const example = readFileSync(path.join(root, `examples/${name}/IN_FM.txt`));
      await reran(page, () => page.click(`.presets button[data-name="examples/${name}/IN_FM.txt"]`), name);
      assert.deepEqual(await cells(page), nativeCheck(example).values, name);
      const table = await download(page, '#save-table', name);
      assert.equal(table.name, 'IN_FM.txt');
      assert.deepEqual(table.bytes, example, name);
      const results = await download(page, '#save-results', name);
      assert.equal(results.name, 'OUT_M.xls');
      assert.deepEqual(results.bytes, nativeResults(example), name);
      assert.deepEqual(await metrics(page), nativeMetrics(example), name);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test(`every corpus table (${corpusFiles.length}) entered into the form gives the native OUT_M.xls`, async () => {
    const {page, errors} = await openPage(browser);
    const failed = [];
    for (const f of corpusFiles) {
      // Whatever fails names the table.
      try {
        const given = readFileSync(path.join(corpus, f));
        const {values} = nativeCheck(given);
        await within(60_000, `${f}: its cells entered`, (async () => {
          if (typed.has(f)) {
            for (let k = 0; k < 14; ++k) await typeCell(page, k, values[k]);
          } else {
            await pasteCells(page, values);
          }
        })());
        assert.deepEqual(await cells(page), values, f);
        // The page's table is read as those values: by the page, which notes
        // no cell read otherwise, and by the native library, which writes
        // the same results for it as for the corpus table.
        assert.deepEqual(await page.$$eval('#form .read-as', (r) => r.map((e) => e.textContent).filter(Boolean)), [], f);
        const table = (await download(page, '#save-table', f)).bytes;
        const results = (await download(page, '#save-results', f)).bytes;
        const expected = nativeResults(given);
        if (!results.equals(expected) || !nativeResults(table).equals(expected)) failed.push(f);
        // And the warnings shown are those of servosim check for the table.
        await settled(page, f);
        assert.deepEqual(await warnings(page), nativeCheck(table).warnings, f);
      } catch (error) {
        if (!error.message.includes(f)) error.message = `${f}: ${error.message}`;
        throw error;
      }
    }
    assert.deepEqual(failed, []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a table through the file input runs as it is: misread cells warned about as servosim check does', async () => {
    const {page, errors} = await openPage(browser);
    const file = path.join(corpus, 'number_syntax.txt');
    const given = readFileSync(file);
    const check = nativeCheck(given);
    await reran(page, async () => (await page.$('#open')).uploadFile(file), 'number_syntax.txt');
    assert.equal(await page.$eval('#source', (s) => s.textContent), 'number_syntax.txt');
    // The form shows what the library read; the warnings are check's, each
    // row concerned marked.
    assert.deepEqual(await cells(page), check.values);
    assert.ok(check.warnings.length >= 5);
    assert.deepEqual(await warnings(page), check.warnings);
    const marked = await page.$$eval('#form .param.warned', (rows) => rows.map((r) => r.dataset.field));
    assert.deepEqual(marked, [...new Set(check.warnings.map((w) => w.match(/\((.*?)\)/)[1]))]);
    // Downloads: the file as loaded, and its results.
    assert.deepEqual((await download(page, '#save-table')).bytes, given);
    assert.deepEqual((await download(page, '#save-results')).bytes, nativeResults(given));
    assert.deepEqual(await metrics(page), nativeMetrics(given));

    // A cell typed with a decimal comma: read as far as the comma, and said so.
    const kp = await page.evaluate(() => explorer.parameters.findIndex((p) => p.field === 'KP'));
    await reran(page, () => typeCell(page, kp, '4,5'));
    const shown = await warnings(page);
    assert.ok(shown.includes('line 8 (KP): "4,5" is read as 4: ",5" is not part of the number (the decimal point is a full stop)'),
      shown.join('\n'));
    assert.equal(await page.$eval('#form .param[data-field="KP"] .read-as', (e) => e.textContent), ' · read as 4');
    const table = (await download(page, '#save-table')).bytes;
    assert.deepEqual(shown, nativeCheck(table).warnings);
    assert.deepEqual((await download(page, '#save-results')).bytes, nativeResults(table));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a table dropped on the page loads as through the file input', async () => {
    const {page, errors} = await openPage(browser);
    const given = readFileSync(path.join(corpus, 'offset_mode_odd.txt'));
    await reran(page, () => page.evaluate((base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([bytes], 'dropped.txt', {type: 'text/plain'}));
      for (const type of ['dragenter', 'dragover', 'drop'])
        document.querySelector('#plots').dispatchEvent(new DragEvent(type, {dataTransfer: data, bubbles: true, cancelable: true}));
    }, given.toString('base64')));
    assert.equal(await page.$eval('#source', (s) => s.textContent), 'dropped.txt');
    assert.equal(await page.$eval('#drop-overlay', (o) => o.hidden), true);
    assert.deepEqual(await cells(page), nativeCheck(given).values);
    assert.deepEqual((await download(page, '#save-table')).bytes, given);
    assert.deepEqual((await download(page, '#save-results')).bytes, nativeResults(given));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a slider moves its value, the page reruns, the link follows', async () => {
    const {page, errors} = await openPage(browser);
    const slider = '#form .param[data-field="KD"] input[type=range]';
    const before = await page.evaluate(() => Array.from(explorer.sim.runRows(explorer.currentTable()).displacement));
    await page.focus(slider);
    for (let i = 0; i < 3; ++i) await reran(page, () => page.keyboard.press('ArrowRight'));
    const kd = await page.$eval('#form .param[data-field="KD"] .cell', (c) => c.value);
    // 0.06 three times up by a hundredth of a decade, each to three digits.
    let expected = 0.06;
    for (let i = 0; i < 3; ++i) expected = Number((expected * 10 ** 0.01).toPrecision(3));
    assert.equal(kd, String(expected));
    const after = await page.evaluate(() => Array.from(explorer.sim.runRows(explorer.currentTable()).displacement));
    assert.notDeepEqual(after, before);
    assert.ok(new URL(page.url()).hash.includes(`KD=${kd}`), page.url());
    // Up and down arrows step a whole-number cell.
    await page.focus('#form .param[data-field="NSTEP"] .cell');
    await reran(page, () => page.keyboard.press('ArrowUp'));
    assert.equal(await page.$eval('#form .param[data-field="NSTEP"] .cell', (c) => c.value), '601');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the link reproduces a case: the same cells, warnings and OUT_M.xls in a new page', async () => {
    const {page, errors} = await openPage(browser);
    await reran(page, () => page.click('.presets button[data-name="examples/offset-mode/IN_FM.txt"]'));
    const field = (name) => page.evaluate((n) => explorer.parameters.findIndex((p) => p.field === n), name);
    await reran(page, async () => {
      await typeCell(page, await field('KD'), '0.07');
      await typeCell(page, await field('RES'), '1e-3mm');   // a remark run on: read as 0.001, warned
      await typeCell(page, await field('Y[0]'), '0x1.8p-3');  // hexadecimal: 0.1875
      await typeCell(page, await field('NOUT'), '+3 rows');
    });
    const link = page.url();
    const shown = {cells: await cells(page), warnings: await warnings(page)};
    const results = (await download(page, '#save-results')).bytes;
    assert.ok(shown.warnings.some((w) => w.startsWith('line 5 (RES)')), shown.warnings.join('\n'));

    const other = await openPage(browser, new URL(link).hash);
    assert.deepEqual(await cells(other.page), shown.cells);
    assert.deepEqual(await warnings(other.page), shown.warnings);
    assert.equal(await other.page.$eval('#source', (s) => s.textContent), 'from the link');
    assert.deepEqual((await download(other.page, '#save-results')).bytes, results);
    const table = (await download(other.page, '#save-table')).bytes;
    assert.deepEqual(results, nativeResults(table));

    // A link may name only some cells: the others are the step response's.
    const partial = await openPage(browser, '#KP=8&NSTEP=100');
    const step = nativeCheck(readFileSync(path.join(root, 'examples/step-response/IN_FM.txt'))).values;
    const kp = await field('KP');
    const nstep = await field('NSTEP');
    assert.deepEqual(await cells(partial.page), step.map((v, k) => (k === kp ? '8' : k === nstep ? '100' : v)));
    // A new link in the address bar of an open page is taken up.
    await reran(partial.page, () => partial.page.evaluate(() => { location.hash = '#KP=6'; }));
    assert.equal((await cells(partial.page))[kp], '6');
    assert.deepEqual([...errors, ...other.errors, ...partial.errors], []);
    await Promise.all([page.close(), other.page.close(), partial.page.close()]);
  });

  test('the panels hold the rows, or for a long run their envelope; a zoom is shared by the three', async () => {
    const {page, errors} = await openPage(browser, '#NSTEP=200000&NOUT=1');
    // Every point drawn is a row, the lowest and highest of each column of
    // pixels among them; a null where a value is not finite.
    const drawn = () => page.evaluate(() => {
      const {panels, sim, currentTable} = explorer;
      const rows = sim.runRows(currentTable());
      const index = (t) => {
        let low = 0, high = rows.time.length;
        while (low < high) {
          const mid = (low + high) >>> 1;
          if (rows.time[mid] < t) low = mid + 1; else high = mid;
        }
        return low;
      };
      return panels.charts.map((chart, k) => {
        const column = rows[['displacement', 'velocity', 'current'][k]];
        const [time, values] = chart.data;
        const {min, max} = chart.scales.x;
        const seen = column.filter((_, i) => rows.time[i] >= min && rows.time[i] <= max);
        const finite = seen.filter(Number.isFinite);
        let rowsDrawn = true;
        for (let i = 0; i < time.length; ++i) {
          const j = index(time[i]);
          const expected = Number.isFinite(column[j]) ? column[j] : null;
          rowsDrawn &&= rows.time[j] === time[i] && Object.is(values[i], expected);
        }
        const inSight = Array.from(values).filter((v, i) => v !== null && time[i] >= min && time[i] <= max);
        const range = (v) => [v.reduce((a, b) => Math.min(a, b), Infinity), v.reduce((a, b) => Math.max(a, b), -Infinity)];
        return {points: time.length, rows: seen.length, dense: chart.dense, width: chart.bbox.width, rowsDrawn,
          extremes: range(inSight), expected: range(finite), x: [min, max]};
      });
    });
    let panels = await drawn();
    for (const p of panels) {
      assert.ok(p.dense && p.points < 4 * p.width && p.rows === 200001, JSON.stringify(p));
      assert.ok(p.rowsDrawn);
      assert.deepEqual(p.extremes, p.expected);
    }

    // Drag across a tenth of a percent of the first panel: every panel
    // shows that span, row by row.
    const box = await (await page.$('#plots .uplot .u-over')).boundingBox();
    await page.mouse.move(box.x + box.width * 0.5, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.501, box.y + 30, {steps: 4});
    await page.mouse.up();
    await settled(page);
    panels = await drawn();
    for (const p of panels) {
      assert.deepEqual(p.x, panels[0].x);
      assert.ok(!p.dense && p.rows < 400 && p.x[0] > 49 && p.x[1] < 51, JSON.stringify(p));
      assert.ok(p.rowsDrawn);
      assert.deepEqual(p.extremes, p.expected);
    }
    assert.equal(await page.$eval('#show-all', (b) => b.hidden), false);
    // The zoom holds through a rerun; a double-click shows the whole run.
    await reran(page, () => typeCell(page, 7, '0.07'));
    assert.deepEqual((await drawn())[2].x, panels[0].x);
    await page.mouse.click(box.x + box.width * 0.3, box.y + 40, {clickCount: 2});
    await settled(page);
    panels = await drawn();
    assert.ok(panels.every((p) => p.dense && p.x[0] === 0 && p.x[1] === 100), JSON.stringify(panels.map((p) => p.x)));
    assert.equal(await page.$eval('#show-all', (b) => b.hidden), true);

    // Values that are not finite are gaps.
    await reran(page, async () => (await page.$('#open')).uploadFile(path.join(corpus, 'inf_velocity.txt')));
    panels = await drawn();
    assert.ok(panels.every((p) => p.rowsDrawn));
    assert.ok(await page.evaluate(() => explorer.panels.charts[1].data[1].includes(null)));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the panels say what servosim plot says: rows not finite, the current\'s start left off its scale', async () => {
    const {page, errors} = await openPage(browser);
    const notes = () => page.evaluate(() => explorer.panels.charts.map((c) => ({
      notFinite: c.notFinite, leftOut: c.leftOut, span: c.scales.y, note: c.note.textContent})));
    const cases = ['examples/offset-mode/IN_FM.txt', 'examples/step-response/IN_FM.txt', 'tests/corpus/inf_velocity.txt',
      'tests/corpus/nan_forms.txt', 'tests/corpus/diverging.txt', 'tests/corpus/res_zero.txt'];
    let leftSeen = 0;
    for (const name of cases) {
      const file = path.join(root, name);
      await reran(page, async () => (await page.$('#open')).uploadFile(file), name);
      const shown = await notes();
      const expected = nativePlot(readFileSync(file));
      assert.deepEqual(shown.map((p) => p.notFinite), expected.notFinite, name);
      const start = shown[2].note.match(/off scale at the start: ([^;]*)/);
      assert.equal(start ? start[1] : '', expected.leftOut.map((v) => `${v.replace(/^-/, '\u2212')} A`).join(', '), name);
      for (const v of shown[2].leftOut) assert.ok(v < shown[2].span.min || v > shown[2].span.max, `${name}: ${v}`);
      leftSeen += shown[2].leftOut.length;
    }
    assert.ok(leftSeen > 0);
    // The full range takes the kick in, as plot --full-range.
    await reran(page, () => page.click('.presets button[data-name="examples/offset-mode/IN_FM.txt"]'));
    await page.click('#full-range');
    await settled(page);
    const [, , current] = await notes();
    assert.deepEqual(current.leftOut, []);
    assert.ok(current.span.min < -12.5, JSON.stringify(current.span));
    assert.deepEqual(errors, []);
    await page.close();
  });
});
