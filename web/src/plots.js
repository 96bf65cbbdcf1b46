// The three panels of `servosim plot` (displacement, velocity, control
// current against time, in its colours) as uPlot charts on one time axis:
// drag across a panel to zoom into that time span, scroll to zoom about
// the pointer, double-click to see the whole run again. The cursor and the
// zoom are shared by the three.
import uPlot from 'uplot';

export const PANELS = [
  {title: 'Displacement', label: 'displacement (mm)', unit: 'mm', column: 'displacement', colour: 'rgb(0, 84, 166)'},
  {title: 'Velocity', label: 'velocity (mm/s)', unit: 'mm/s', column: 'velocity', colour: 'rgb(0, 128, 64)'},
  // A row shows the current applied over the period before it: a step
  // that ends at the row's time.
  {title: 'Control current', label: 'current (A)', unit: 'A', column: 'current', colour: 'rgb(192, 32, 32)', steps: true},
];

const steppedPath = uPlot.paths.stepped({align: -1});
const linearPath = uPlot.paths.linear();

// Steps while they can be told apart; once there are four rows or more to
// a pixel, the per-pixel envelope (the lowest and highest value in each
// column of pixels) of the plain line, which then draws the same picture
// from far fewer segments.
function currentPath(u, seriesIdx, idx0, idx1) {
  const dense = idx1 - idx0 >= 4 * u.bbox.width;
  return (dense ? linearPath : steppedPath)(u, seriesIdx, idx0, idx1);
}

// The numbers on an axis: as many decimals as the tick step needs, the
// same for every tick of a panel; powers of ten for very large or small.
function tickText(u, splits) {
  const step = splits.length > 1 ? Math.abs(splits[1] - splits[0]) : 0;
  const big = Math.max(...splits.map((v) => Math.abs(v)));
  if (big !== 0 && (big >= 1e6 || big < 1e-3)) return splits.map((v) => (v === 0 ? '0' : v.toExponential(2)));
  let decimals = 0;
  while (decimals < 12 && step > 0 && Math.abs(Number(step.toFixed(decimals)) - step) > step * 1e-6) ++decimals;
  return splits.map((v) => v.toFixed(decimals));
}

// The y range of the rows in sight, with room about it as servosim plot
// leaves; a flat line gets room too.
function valueRange(u, low, high) {
  if (low == null || high == null || !Number.isFinite(low) || !Number.isFinite(high)) return [0, 1];
  if (high - low <= 0) {
    const pad = low === 0 ? 1 : Math.abs(low) * 0.1;
    low -= pad;
    high += pad;
  }
  const pad = (high - low) * 0.06;
  return [low - pad, high + pad];
}

export class Panels {
  // `element` receives the three charts; onZoom(range) is told of a zoom
  // ([low, high] of time) or its end (null).
  constructor(element, onZoom) {
    this.element = element;
    this.onZoom = onZoom;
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
      title: panel.title,
      legend: {show: false},
      cursor: {
        sync: {key: 'servosim-time', setSeries: false},
        drag: {x: true, y: false, setScale: true},
        points: {size: 6},
      },
      select: {show: true},
      scales: {
        x: {time: false, range: (u, low, high) => this.xRange(low, high)},
        y: {range: valueRange},
      },
      axes: [
        {
          label: last ? 'time (s)' : undefined,
          labelSize: last ? 18 : 0,
          size: last ? 36 : 24,
          values: tickText,
          font: axisFont,
          labelFont: '12px system-ui, sans-serif',
          grid: {stroke: 'rgb(222, 222, 222)', width: 1},
          ticks: {stroke: 'rgb(180, 180, 180)', width: 1, size: 4},
        },
        {
          label: panel.label,
          labelSize: 18,
          size: 64,
          values: tickText,
          font: axisFont,
          labelFont: '12px system-ui, sans-serif',
          grid: {stroke: 'rgb(222, 222, 222)', width: 1},
          ticks: {stroke: 'rgb(180, 180, 180)', width: 1, size: 4},
        },
      ],
      series: [
        {label: 'time (s)', value: (u, v) => (v == null ? '–' : `${v}`)},
        {
          label: panel.label,
          stroke: panel.colour,
          width: 1.6,
          points: {show: false},
          paths: panel.steps ? currentPath : linearPath,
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
  }

  ready(u, panel) {
    const readout = document.createElement('span');
    readout.className = 'readout';
    u.root.querySelector('.u-title').append(readout);
    u.readout = readout;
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
    const t = this.data.rising ? `t = ${this.data.time[k]} s` : `row ${k + 1}`;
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
    this.syncing = true;
    this.charts.forEach((chart, k) => {
      chart.batch(() => {
        chart.setData([time, rows[PANELS[k].column]], zoom === null);
        if (zoom !== null) chart.setScale('x', {min: zoom[0], max: zoom[1]});
      });
    });
    this.syncing = false;
  }
}
