// The servosim explorer: a form for the fourteen value cells of a parameter
// table, the run of that table by the library's code compiled to
// WebAssembly (servosim.mjs) on every change, and the three panels of
// `servosim plot`.
//
// What runs is always a table's bytes: the file or example as loaded until
// a cell is edited, then the table the form writes (tableText). Download
// IN_FM.txt gives those bytes, download OUT_M.xls what main2_2 writes for
// them; the warnings are those of `servosim check` for them, the loop
// metrics those of `servosim run --metrics`.
import createServosim from 'servosim-module';
import examples from 'servosim-examples';

import {Panels} from './plots.js';
import {caseHash, cellsOfHash, cellsOfValues, cleanCell, tableText} from './table.js';

// Runs longer than this many periods wait for the Run button; tables of
// more rows than the page can hold are left to `servosim run`.
const AUTO_PERIODS = 2_000_000;
const MOST_ROWS = 5_000_000;

const sim = await createServosim();
const parameters = sim.parameters();
const encoder = new TextEncoder();

const $ = (id) => document.getElementById(id);

const state = {
  cells: parameters.map(() => ''),
  source: null,      // {name, bytes}: a table loaded and not edited since
  origin: '',        // where the cells came from, for the status
  results: null,     // the last OUT_M.xls made, for `resultsOf`
  resultsOf: null,   // the table bytes it was made from
  runs: 0,           // reruns so far (the browser tests wait on it)
  timing: null,      // the last rerun's {run, draw, metrics} in ms
  hash: '',
};

function currentTable() {
  return state.source ? state.source.bytes : encoder.encode(tableText(parameters, state.cells));
}

// The text of a value as the row's cell shows it.
function valueText(k, value) {
  return parameters[k].integer ? String(value) : sim.realText(value);
}

// ---- the form ------------------------------------------------------------

// A slider moves a value over a hundredfold, a tenth to ten times the value
// it was set to, on a logarithmic scale; for 0 (or a value that is not
// finite) from -1 to 1. Values off the centre are rounded to three
// significant digits. Letting go centres it again on the new value.
const SLIDER_STEPS = 200;
class Slider {
  constructor(input) {
    this.input = input;
    input.min = '0';
    input.max = String(SLIDER_STEPS);
    input.step = '1';
    this.centre(0, '0');
  }
  centre(value, text) {
    this.value = value;
    this.text = text;
    this.input.value = String(SLIDER_STEPS / 2);
  }
  // The cell text for the slider's position.
  textAt(position) {
    const x = position / SLIDER_STEPS * 2 - 1;  // -1 ... 1
    if (x === 0) return this.text;
    const v = this.value;
    const moved = Number.isFinite(v) && v !== 0 ? v * 10 ** x : x;
    return sim.realText(Number(moved.toPrecision(3)));
  }
}

const rows = [];  // per parameter row: {element, cell, slider, readAs}

function buildForm() {
  const form = $('form');
  parameters.forEach((p, k) => {
    const row = document.createElement('div');
    row.className = 'param' + (p.integer ? ' integer' : '');
    row.dataset.field = p.field;
    row.title = `line ${p.line}: ${p.meaning}${p.unit ? ` (${p.unit})` : ''}`;

    const line = document.createElement('span');
    line.className = 'line';
    line.textContent = String(p.line);
    const field = document.createElement('label');
    field.className = 'field';
    field.textContent = p.field;
    field.htmlFor = `cell-${k}`;
    row.append(line, field);

    let slider = null;
    if (!p.integer) {
      const range = document.createElement('input');
      range.type = 'range';
      range.setAttribute('aria-label', `${p.field} slider`);
      slider = new Slider(range);
      range.addEventListener('input', () => {
        const text = slider.textAt(Number(range.value));
        cell.value = text;
        edit(k, text, false);
      });
      range.addEventListener('change', () => centreSlider(k));
      row.append(range);
    }

    const cell = document.createElement('input');
    cell.type = 'text';
    cell.className = 'cell';
    cell.id = `cell-${k}`;
    cell.name = p.field;
    cell.spellcheck = false;
    cell.inputMode = p.integer ? 'numeric' : 'decimal';
    cell.setAttribute('aria-label', `${p.field}: ${p.meaning}`);
    cell.addEventListener('input', () => edit(k, cell.value, true));
    cell.addEventListener('keydown', (event) => stepCell(k, event));
    row.append(cell);

    const unit = document.createElement('span');
    unit.className = 'unit';
    unit.textContent = p.unit;
    if (!p.integer) row.append(unit);

    const meaning = document.createElement('div');
    meaning.className = 'meaning';
    const readAs = document.createElement('span');
    readAs.className = 'read-as';
    meaning.append(document.createTextNode(p.unit && p.integer ? `${p.meaning} (${p.unit})` : p.meaning), readAs);
    row.append(document.createElement('span'), document.createElement('span'), meaning);

    form.append(row);
    rows.push({element: row, cell, slider, readAs});
  });
}

// A cell edited in the form (typed, or set by its slider).
function edit(k, text, centre) {
  state.cells[k] = cleanCell(text);
  if (state.source) state.origin = `${state.source.name}, edited`;
  state.source = null;
  if (centre) centreSlider(k);
  markPreset(null);
  schedule();
}

function centreSlider(k) {
  const slider = rows[k].slider;
  if (!slider) return;
  const value = sim.values(currentTable())[k];
  slider.centre(value, state.cells[k]);
}

// Up and down arrows step a whole-number cell by 1 (10 with Shift).
function stepCell(k, event) {
  if (!parameters[k].integer || (event.key !== 'ArrowUp' && event.key !== 'ArrowDown')) return;
  event.preventDefault();
  const value = sim.values(currentTable())[k];
  const step = (event.key === 'ArrowUp' ? 1 : -1) * (event.shiftKey ? 10 : 1);
  const next = Math.min(2147483647, Math.max(-2147483648, value + step));
  rows[k].cell.value = String(next);
  edit(k, String(next), false);
}

function showCells() {
  state.cells.forEach((text, k) => {
    rows[k].cell.value = text;
  });
  rows.forEach((_, k) => centreSlider(k));
}

// ---- tables in and out ---------------------------------------------------

// A table loaded (a file, an example): it runs as it is, and the form shows
// the values that the library reads from it.
function loadTable(name, bytes) {
  state.source = {name, bytes};
  state.origin = name;
  state.cells = cellsOfValues(sim, parameters, sim.values(bytes));
  showCells();
  markPreset(examples.find((e) => e.name === name) ?? null);
  schedule();
}

async function loadFile(file) {
  if (!file) return;
  loadTable(file.name, new Uint8Array(await file.arrayBuffer()));
}

function download(name, bytes) {
  const url = URL.createObjectURL(new Blob([bytes], {type: 'application/octet-stream'}));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function sameBytes(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
  return true;
}

function resultsTable() {
  const table = currentTable();
  if (!sameBytes(state.resultsOf, table)) {
    state.results = sim.runTable(table);
    state.resultsOf = table;
  }
  return state.results;
}

// ---- the run -------------------------------------------------------------

let scheduled = false;
function schedule() {
  if (scheduled) return;
  scheduled = true;
  requestAnimationFrame(() => {
    scheduled = false;
    rerun(false);
  });
}

// The periods of a run and the rows of its results table.
function runSize(values) {
  const nstep = values[parameters.findIndex((p) => p.field === 'NSTEP')];
  const nout = values[parameters.findIndex((p) => p.field === 'NOUT')];
  const rowCount = nstep <= 0 ? 1 : nout === 0 ? 2 : Math.ceil(nstep / Math.abs(nout)) + 1;
  return {nstep, rowCount};
}

function tooManyRows(rowCount) {
  status(`<span class="error">${numberFormat.format(rowCount)} rows are more than the page holds: ` +
    'run this table with servosim run, or take a larger NOUT</span>');
}

const numberFormat = new Intl.NumberFormat('en-US');

// The rows for the panels: time must rise for the time axis (otherwise
// the row number stands in for it), and values that are not finite are
// gaps, as servosim plot leaves them undrawn.
function plotRows(columns) {
  const time = columns.time;
  let rising = true;
  for (let i = 0; i < time.length && rising; ++i) rising = Number.isFinite(time[i]) && (i === 0 || time[i] >= time[i - 1]);
  const gaps = (column) => {
    for (let i = 0; i < column.length; ++i) {
      if (!Number.isFinite(column[i])) return Array.from(column, (v) => (Number.isFinite(v) ? v : null));
    }
    return column;
  };
  return {
    time: rising ? time : Float64Array.from(time, (_, i) => i),
    rising,
    displacement: gaps(columns.displacement),
    velocity: gaps(columns.velocity),
    current: gaps(columns.current),
  };
}

function rerun(force) {
  const table = currentTable();
  const values = sim.values(table);
  showReadAs(values);
  showWarnings(sim.warnings(table));
  writeHash();
  $('source').textContent = state.origin;
  $('source').title = state.origin;

  const {nstep, rowCount} = runSize(values);
  $('long-run').hidden = true;
  if (rowCount > MOST_ROWS) {
    tooManyRows(rowCount);
    return;
  }
  if (nstep > AUTO_PERIODS && !force) {
    $('long-run-text').textContent = `${numberFormat.format(nstep)} periods: run them?`;
    $('long-run').hidden = false;
    status('');
    return;
  }

  // The rows alone; the results table is made when it is downloaded.
  const t0 = performance.now();
  const columns = sim.runRows(table);
  const t1 = performance.now();
  const data = plotRows(columns);
  panels.draw(data, true);
  const t2 = performance.now();
  showMetrics(table);
  const t3 = performance.now();
  state.timing = {run: t1 - t0, draw: t2 - t1, metrics: t3 - t2};
  state.runs += 1;

  const periods = nstep > 0 ? `${numberFormat.format(nstep)} periods` : 'no period';
  const ms = (v) => `${v.toFixed(1)} ms`;
  status(`${numberFormat.format(columns.time.length)} rows · ${periods} · run ${ms(t1 - t0)} · ` +
    `draw ${ms(t2 - t1)} · metrics ${ms(t3 - t2)}` +
    (data.rising ? '' : ' · time does not rise: plotted against the row number'));
}

function status(html) {
  $('status').innerHTML = html;
}

function showReadAs(values) {
  values.forEach((value, k) => {
    const text = valueText(k, value);
    const typed = cleanCell(state.cells[k]);
    rows[k].readAs.textContent = state.source === null && typed !== text ? ` · read as ${text}` : '';
  });
}

function showWarnings(warnings) {
  const list = $('warnings');
  list.replaceChildren();
  const warned = new Map();
  for (const w of warnings) {
    // As check prints it: "line 8 (KP): ...", "line 16: ...", or for the
    // file as a whole the text alone; the place in bold.
    const item = document.createElement('li');
    const place = w.message.endsWith(`: ${w.text}`) ? w.message.slice(0, -w.text.length - 2) : '';
    if (place) {
      const where = document.createElement('span');
      where.className = 'where';
      where.textContent = place;
      item.append(where, document.createTextNode(`: ${w.text}`));
    } else {
      item.textContent = w.message;
    }
    list.append(item);
    const k = w.line - 2;
    if (k >= 0 && k < parameters.length) warned.set(k, [...(warned.get(k) ?? []), w.text]);
  }
  if (warnings.length === 0) {
    const item = document.createElement('li');
    item.className = 'none';
    item.textContent = 'no warnings';
    list.append(item);
  }
  $('warnings-title').textContent =
    warnings.length === 0 ? 'Warnings' : `Warnings (${warnings.length})`;
  rows.forEach((row, k) => {
    row.element.classList.toggle('warned', warned.has(k));
    row.cell.title = (warned.get(k) ?? []).join('\n');
  });
}

// The loop metrics of the table, as `servosim run --metrics` gives them
// (the module's metrics(): its own run, without rows): name, value and
// unit, the meaning as the row's tip; six significant digits; "never" for
// a settling time without value,
// "none" for any other.
function showMetrics(table) {
  const {band, tail, metrics} = sim.metrics(table);
  const list = $('metrics');
  list.replaceChildren();
  for (const m of metrics) {
    const row = document.createElement('tr');
    row.title = m.meaning;
    const name = document.createElement('td');
    name.className = 'name';
    name.textContent = m.name;
    const value = document.createElement('td');
    value.className = 'value';
    value.textContent = Number.isFinite(m.value) ? sim.peopleText(m.value) : m.name === 'settle_s' ? 'never' : 'none';
    const unit = document.createElement('td');
    unit.className = 'unit';
    unit.textContent = m.unit;
    row.append(name, value, unit);
    list.append(row);
  }
  $('metrics-settings').textContent = `band ${sim.realText(band)} count, tail ${sim.realText(tail * 100)} % of the periods`;
}

// ---- the link ------------------------------------------------------------

function writeHash() {
  const hash = caseHash(parameters, state.cells);
  if (hash === state.hash) return;
  state.hash = hash;
  history.replaceState(null, '', hash);
}

// A link's cells; the rows it leaves out keep the cells the form has.
function readHash() {
  const cells = cellsOfHash(parameters, location.hash);
  if (cells === null) return false;
  state.cells = cells.map((c, k) => c ?? state.cells[k]);
  state.source = null;
  state.origin = 'from the link';
  state.hash = location.hash;
  showCells();
  markPreset(null);
  schedule();
  return true;
}

// ---- the page ------------------------------------------------------------

function markPreset(example) {
  for (const button of document.querySelectorAll('.presets button'))
    button.classList.toggle('active', example !== null && button.dataset.name === example.name);
}

function buildPresets() {
  const nav = document.querySelector('.presets');
  for (const example of examples) {
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.name = example.name;
    button.textContent = example.label;
    button.title = `${example.name}: ${example.title}`;
    button.addEventListener('click', () => loadTable(example.name, example.bytes));
    nav.append(button);
  }
}

function wireUp() {
  $('open').addEventListener('change', (event) => {
    loadFile(event.target.files[0]);
    event.target.value = '';
  });
  $('save-table').addEventListener('click', () => download('IN_FM.txt', currentTable()));
  $('save-results').addEventListener('click', () => {
    const {rowCount} = runSize(sim.values(currentTable()));
    if (rowCount > MOST_ROWS) tooManyRows(rowCount);
    else download('OUT_M.xls', resultsTable());
  });
  $('copy-link').addEventListener('click', async () => {
    const button = $('copy-link');
    try {
      await navigator.clipboard.writeText(location.href);
      button.textContent = 'Link copied';
    } catch {
      window.prompt('The link to this case:', location.href);
    }
    setTimeout(() => { button.textContent = 'Copy link'; }, 1500);
  });
  $('run-now').addEventListener('click', () => rerun(true));
  $('show-all').addEventListener('click', () => panels.showAll());
  $('full-range').addEventListener('change', (event) => panels.setFullCurrent(event.target.checked));
  window.addEventListener('hashchange', () => {
    if (location.hash !== state.hash) readHash();
  });

  // Drag and drop of a table anywhere on the page.
  const overlay = $('drop-overlay');
  let depth = 0;
  const hasFiles = (event) => [...(event.dataTransfer?.types ?? [])].includes('Files');
  window.addEventListener('dragenter', (event) => {
    if (!hasFiles(event)) return;
    event.preventDefault();
    depth += 1;
    overlay.hidden = false;
  });
  window.addEventListener('dragover', (event) => {
    if (hasFiles(event)) event.preventDefault();
  });
  window.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) overlay.hidden = true;
  });
  window.addEventListener('drop', (event) => {
    event.preventDefault();
    depth = 0;
    overlay.hidden = true;
    loadFile(event.dataTransfer?.files?.[0]);
  });
}

buildPresets();
buildForm();
const panels = new Panels($('plots'), (zoom) => {
  $('show-all').hidden = zoom === null;
});
wireUp();
// The first example, unless the link names a case.
const first = examples.find((e) => e.name.includes('/step-response/')) ?? examples[0];
state.cells = cellsOfValues(sim, parameters, sim.values(first.bytes));
if (!readHash()) loadTable(first.name, first.bytes);

// For the browser tests and the benchmark: the module and the page's state.
window.explorer = {sim, state, parameters, currentTable, rerun, load: loadTable, panels};
