// The three panels of `servosim plot` (displacement, velocity, control
// current against time, in its colours) as uPlot charts on one time axis:
// drag across a panel to zoom into that time span, scroll to zoom about
// the pointer, double-click to see the whole run again. The cursor and the
// zoom are shared by the three.
import uPlot from 'uplot';

export const PANELS = [
  {caption: 'Displacement (mm)', unit: 'mm', column: 'displacement', colour: 'rgb(0, 84, 166)'},
  {caption: 'Velocity (mm/s)', unit: 'mm/s', column: 'velocity', colour: 'rgb(0, 128, 64)'},
  // A row shows the current applied over the period before it (with NOUT
  // above 1, the last of those periods): a step that ends at the row's time.
  {caption: 'Control current (A)', unit: 'A', column: 'current', colour: 'rgb(192, 32, 32)', held: true},
];

const steppedPath = uPlot.paths.stepped({align: -1});
const linearPath = uPlot.paths.linear();

// Steps while they can be told apart; the plain line through the
// envelope (below) once rows are denser than the pixels.
function currentPath(u, seriesIdx, idx0, idx1) {
  return (u.dense ? linearPath : steppedPath)(u, seriesIdx, idx0, idx1);
}

// The first index i in `time` (rising) with time[i] >= t.
function lowerBound(time, t) {
  let low = 0, high = time.length;
  while (low < high) {
    const mid = (low + high) >>> 1;
    if (time[mid] < t) low = mid + 1;
    else high = mid;
  }
  return low;
}

// Appends to xs, ys the rows first, lowest, highest and last of a column
// of pixels (indices, first < 0 for none), each once, in row order.
function emitColumn(xs, ys, time, values, first, lowest, highest, last) {
  if (first < 0) return;
  const early = lowest < highest ? lowest : highest;
  const late = lowest < highest ? highest : lowest;
  xs.push(time[first]);
  ys.push(values[first]);
  if (early !== first) {
    xs.push(time[early]);
    ys.push(values[early]);
  }
  if (late !== early) {
    xs.push(time[late]);
    ys.push(values[late]);
  }
  if (last !== late) {
    xs.push(time[last]);
    ys.push(values[last]);
  }
}

// The rows of `time` and `values` between `low` and `high` for a chart
// `columns` pixels wide, with the row on either side. When there are more
// than four rows to a pixel, only the per-pixel envelope: in each column of
// pixels its first and last row and those of the lowest and highest value,
// in row order, and a gap where values are missing. A line through them
// covers the same pixels as one through every row, from a few thousand
// points however long the run. Returns [time, values, dense].
function envelope(time, values, low, high, columns) {
  const i0 = Math.max(0, lowerBound(time, low) - 1);
  const i1 = Math.min(time.length, lowerBound(time, high) + 1);
  if (i1 - i0 <= 4 * columns) return [time.subarray(i0, i1), values.slice(i0, i1), false];
  const scale = columns / (high - low);
  const xs = [], ys = [];
  // The time at which the next column of pixels begins.
  let next = -Infinity;
  let first = -1, last = -1, lowest = -1, highest = -1, lowValue = 0, highValue = 0, inGap = false;
  for (let i = i0; i < i1; ++i) {
    const t = time[i];
    if (t >= next) {
      emitColumn(xs, ys, time, values, first, lowest, highest, last);
      first = -1;
      next = low + (Math.floor((t - low) * scale) + 1) / scale;
    }
    const v = values[i];
    if (v === null) {
      // A gap: what the column held so far, then the break in the line.
      emitColumn(xs, ys, time, values, first, lowest, highest, last);
      first = -1;
      if (!inGap) {
        xs.push(t);
        ys.push(null);
      }
      inGap = true;
      continue;
    }
    inGap = false;
    if (first < 0) {
      first = lowest = highest = last = i;
      lowValue = highValue = v;
      continue;
    }
    if (v < lowValue) {
      lowest = i;
      lowValue = v;
    } else if (v > highValue) {
      highest = i;
      highValue = v;
    }
    last = i;
  }
  emitColumn(xs, ys, time, values, first, lowest, highest, last);
  return [xs, ys, true];
}

// The numbers on an axis, plain as servosim plot writes them (12500, never
// a common factor): as many decimals as the tick step needs.
function tickText(u, splits) {
  const step = splits.length > 1 ? Math.abs(splits[1] - splits[0]) : 0;
  let decimals = 0;
  while (decimals < 15 && step > 0 && Math.abs(Number(step.toFixed(decimals)) - step) > step * 1e-6) ++decimals;
  return splits.map((v) => v.toFixed(decimals).replace(/^-(0\.?0*)$/, '$1'));
}

// The extent of the values of rows first to last - 1 that are finite.
function extent(values, first, last) {
  let low = Infinity, high = -Infinity;
  for (let i = first; i < last; ++i) {
    const v = values[i];
    if (v === null || !Number.isFinite(v)) continue;
    if (v < low) low = v;
    if (v > high) high = v;
  }
  return low <= high ? {low, high} : null;
}

// The span a panel shows for an extent of values, as servosim plot: 6 % of
// room about it, a flat line given room, -1 to 1 for no value.
function shownSpan(e, margin = 0.06) {
  if (e === null) return [-1, 1];
  let {low, high} = e;
  if (high - low <= 0) {
    const pad = low === 0 ? 1 : Math.abs(low) * 0.1;
    low -= pad;
    high += pad;
  }
  const pad = (high - low) * margin;
  return [low - pad, high + pad];
}

// Whether the current's scale leaves out its first two rows, as servosim
// plot decides: when taking them in would leave the rest less than half
// the panel (the first period's derivative kick).
function leaveOutStart(rest, start) {
  if (rest === null || start === null || !(rest.high > rest.low)) return false;
  if (start.low >= rest.low && start.high <= rest.high) return false;
  const low = Math.min(rest.low, start.low), high = Math.max(rest.high, start.high);
  return rest.high - rest.low < (high - low) * 0.5;
}

// A number in a note: four significant digits, as C's "%.4g".
export function noteNumber(v) {
  if (!Number.isFinite(v)) return Number.isNaN(v) ? 'nan' : v > 0 ? 'inf' : '-inf';
  if (v === 0) return Object.is(v, -0) ? '-0' : '0';
  const [mantissa, power] = v.toExponential(3).split('e');
  const exponent = Number(power);
  if (exponent < -4 || exponent >= 4) {
    const digits = mantissa.replace(/\.?0+$/, '');
    return `${digits}e${exponent < 0 ? '-' : '+'}${String(Math.abs(exponent)).padStart(2, '0')}`;
  }
  const fixed = v.toFixed(3 - exponent);
  return fixed.includes('.') ? fixed.replace(/\.?0+$/, '') : fixed;
}

// A minus sign (U+2212) for each hyphen that begins a number.
const minusSigns = (text) => text.replace(/(^|[ (])-(?=[0-9])/g, '$1\u2212');

export class Panels {
  // `element` receives the three charts; onZoom(range) is told of a zoom
  // ([low, high] of time) or its end (null).
  constructor(element, onZoom) {
    this.element = element;
    this.onZoom = onZoom;
    this.fullCurrent = false;  // the current scaled to all its values, the first period's kick included
    this.zoom = null;  // the time span in sight, or null for the whole run
    this.data = null;
    this.fullRange = [0, 1];
    this.syncing = false;
    const width = Math.max(320, element.clientWidth);
    const height = this.panelHeight();
    this.charts = PANELS.map((panel, index) => this.chart(panel, index, width, height));
    new ResizeObserver(() => this.resize()).observe(element);
  }

  panelHeight() {
    // Each chart's title line is outside its height.
    return Math.max(150, Math.floor(this.element.clientHeight / 3) - 24);
  }

  chart(panel, index, width, height) {
    const last = index === PANELS.length - 1;
    const axisFont = '11px system-ui, sans-serif';
    const opts = {
      width,
      height,
      title: panel.caption,
      legend: {show: false},
      cursor: {
        sync: {key: 'servosim-time', setSeries: false},
        drag: {x: true, y: false, setScale: true},
        y: false,
        points: {size: 6},
        // A double-click shows the whole run (wheelZoom), not just the rows in sight.
        bind: {dblclick: () => null},
      },
      select: {show: true},
      scales: {
        x: {time: false, range: (u, low, high) => this.xRange(low, high)},
        y: {range: (u, low, high) => u.span ?? shownSpan(low <= high ? {low, high} : null)},
      },
      axes: [
        {
          label: last ? 'time (s)' : undefined,
          labelSize: last ? 18 : 0,
          size: last ? 36 : 8,
          values: last ? tickText : (u, splits) => splits.map(() => ''),
          font: axisFont,
          labelFont: '12px system-ui, sans-serif',
          grid: {stroke: 'rgb(222, 222, 222)', width: 1},
          ticks: {stroke: 'rgb(120, 120, 120)', width: 1, size: 4},
        },
        {
          size: 62,
          values: tickText,
          font: axisFont,
          grid: {stroke: 'rgb(222, 222, 222)', width: 1},
          ticks: {stroke: 'rgb(120, 120, 120)', width: 1, size: 4},
        },
      ],
      series: [
        {label: 'time (s)', value: (u, v) => (v == null ? '–' : `${v}`)},
        {
          label: panel.caption,
          stroke: panel.colour,
          width: 1.6,
          points: {show: false},
          paths: panel.held ? currentPath : linearPath,
          value: (u, v) => (v == null ? '–' : `${v}`),
        },
      ],
      hooks: {
        setScale: [(u, key) => key === 'x' && this.scaleChanged(u)],
        ready: [(u) => this.ready(u, panel)],
        setCursor: [(u) => this.showCursor(u)],
      },
    };
    return new uPlot(opts, [[], []], this.element);
  }

  xRange(low, high) {
    if (low == null || high == null) return [0, 1];
    if (high - low > 0) return [low, high];
    const pad = low === 0 ? 1 : Math.abs(low) * 0.1;
    return [low - pad, high + pad];
  }

  // A zoom on one chart is taken by the others.
  scaleChanged(u) {
    if (this.syncing || this.data === null) return;
    const {min, max} = u.scales.x;
    const [first, last] = this.fullRange;
    const whole = min <= first && max >= last;
    this.zoom = whole ? null : [min, max];
    this.syncing = true;
    for (const other of this.charts)
      if (other !== u && (other.scales.x.min !== min || other.scales.x.max !== max)) other.setScale('x', {min, max});
    this.syncing = false;
    this.onZoom(this.zoom);
    // The rows (or envelopes) of the span now in sight, drawn before the
    // page is.
    queueMicrotask(() => this.show(this.zoom));
  }

  ready(u, panel) {
    const readout = document.createElement('span');
    readout.className = 'readout';
    const note = document.createElement('span');
    note.className = 'note';
    u.root.querySelector('.u-title').append(readout, note);
    u.readout = readout;
    u.note = note;
    u.panel = panel;
    this.wheelZoom(u);
  }

  // The row under the pointer, in the panel's title.
  showCursor(u) {
    if (!u.readout) return;
    const k = u.cursor.idx;
    if (k == null || this.data === null) {
      u.readout.textContent = '';
      return;
    }
    const v = u.data[1][k];
    const x = u.data[0][k];
    const t = this.data.rising ? `t = ${x} s` : `row ${x + 1}`;
    u.readout.textContent = `${v == null ? 'not finite' : v} ${u.panel.unit}   at ${t}`;
  }

  // The wheel zooms the time axis about the pointer.
  wheelZoom(u) {
    u.over.addEventListener('wheel', (event) => {
      if (this.data === null) return;
      event.preventDefault();
      const {min, max} = u.scales.x;
      const at = u.posToVal(event.offsetX, 'x');
      const factor = event.deltaY < 0 ? 0.8 : 1.25;
      const [first, last] = this.fullRange;
      let low = at - (at - min) * factor;
      let high = at + (max - at) * factor;
      if (high - low >= last - first) [low, high] = [first, last];
      else if (low < first) [low, high] = [first, first + (high - low)];
      else if (high > last) [low, high] = [last - (high - low), last];
      u.setScale('x', {min: low, max: high});
    }, {passive: false});
    u.over.addEventListener('dblclick', () => this.showAll());
  }

  showAll() {
    if (this.data === null) return;
    const [min, max] = this.fullRange;
    this.charts[0].setScale('x', {min, max});
  }

  resize() {
    const width = Math.max(320, this.element.clientWidth);
    const height = this.panelHeight();
    for (const chart of this.charts) if (chart.width !== width || chart.height !== height) chart.setSize({width, height});
    if (this.data !== null) this.show(this.zoom);
  }

  // Draws the rows ({time, displacement, velocity, current}: arrays of
  // numbers, time rising; null where a value is not finite), keeping the
  // zoom when `keepZoom` and it still lies within the run.
  draw(rows, keepZoom) {
    const time = rows.time;
    this.fullRange = time.length > 0 ? [time[0], time[time.length - 1]] : [0, 1];
    this.data = rows;
    let zoom = keepZoom ? this.zoom : null;
    if (zoom && (zoom[1] <= this.fullRange[0] || zoom[0] >= this.fullRange[1])) zoom = null;
    this.zoom = zoom;
    this.show(zoom);
  }

  // Each chart gets the rows of the span (null: the whole run), or their
  // envelope, and that span as its time axis; the vertical scale and the
  // notes of servosim plot.
  show(zoom) {
    const rows = this.data;
    const time = rows.time;
    const [low, high] = zoom ?? this.xRange(...this.fullRange);
    // The rows in the span: first to last - 1.
    const first = lowerBound(time, low);
    let last = lowerBound(time, high);
    while (last < time.length && time[last] <= high) ++last;
    const considered = zoom === null ? time.length : last - first;
    const flat = time.length > 0 && this.fullRange[0] === this.fullRange[1];
    this.syncing = true;
    this.charts.forEach((chart, k) => {
      const panel = PANELS[k];
      const column = rows[panel.column];
      const [x, values, dense] = envelope(time, column, low, high, chart.bbox.width || chart.width);
      chart.dense = dense;
      const notes = [];
      // Values that are not finite: counted, with the time of the first.
      let notFinite = 0, firstAt = NaN;
      for (let i = first; i < last; ++i) {
        const v = column[i];
        if ((v === null || !Number.isFinite(v)) && notFinite++ === 0) firstAt = time[i];
      }
      chart.notFinite = notFinite;
      if (extent(column, first, last) === null) {
        notes.push('no finite values');
      } else if (notFinite > 0) {
        notes.push(`${notFinite} of ${considered} rows not finite` +
          (rows.rising ? `, from t = ${noteNumber(firstAt)} s` : ''));
      }
      // No span of time (one row, or DT 0): a single instant.
      if (k === 0 && flat && rows.rising) {
        const at = noteNumber(time[0]);
        notes.unshift(time.length === 1 ? `one row, at t = ${at} s` : `all ${time.length} rows at t = ${at} s`);
      }
      // The current: a row's value shows over the period before it, so in
      // the span when that period reaches into it. Its first two rows are
      // left out of the scale when they would crowd the rest.
      chart.span = null;
      chart.leftOut = [];
      if (panel.held && !this.fullCurrent) {
        const rest = extent(column, Math.max(2, first), Math.min(time.length, last + 1));
        // Row 0 when its time is in the span, row 1 when its period is.
        const from0 = time.length > 0 && time[0] >= low && time[0] <= high;
        const to1 = time.length > 1 && time[1] >= low && time[0] <= high;
        const start = from0 || to1 ? extent(column, from0 ? 0 : 1, to1 ? 2 : 1) : null;
        if (leaveOutStart(rest, start)) {
          chart.span = shownSpan(rest);
          for (const v of [start.low, start.high]) {
            if ((v < chart.span[0] || v > chart.span[1]) && chart.leftOut.at(-1) !== v) chart.leftOut.push(v);
          }
          notes.unshift(`off scale at the start: ${chart.leftOut.map((v) => `${noteNumber(v)} A`).join(', ')}`);
        }
      }
      if (chart.note) chart.note.textContent = minusSigns(notes.join('; '));
      chart.batch(() => {
        chart.setData([x, values], true);
        chart.setScale('x', {min: low, max: high});
      });
    });
    this.syncing = false;
  }

  // The current scaled to all its values (true), or without the first
  // period's kick when that would crowd the rest (false, as servosim plot
  // does without --full-range).
  setFullCurrent(full) {
    this.fullCurrent = full;
    if (this.data !== null) this.show(this.zoom);
  }
}
