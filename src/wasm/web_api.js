// servosim's JavaScript face, added to the module with --post-js: the C
// functions of web_api.h for strings, ArrayBuffers and typed arrays.
//
//   import createServosim from './servosim.mjs';
//   const sim = await createServosim();
//   const bytes = sim.runTable(table);  // Uint8Array: what main2_2 writes to OUT_M.xls
//   const rows = sim.rows();            // {time, displacement, current, velocity}: Float64Arrays
//   sim.runTable(table, {keepState: true});  // on the module's state block, kept between runs
//   sim.runRows(table);                 // the same run's rows alone, without the table: quicker
//   sim.resetState();                   // that block zero-filled again
//   sim.values(table);                  // the fourteen values read from a table, in row order
//   sim.parameters();                   // [{row, field, integer, meaning, unit}], the value rows
//   sim.warnings(table);                // [{line, field, text, message}]: what `servosim check` warns about
//   sim.metrics(table);                 // {band, tail, metrics: [{name, value, unit, meaning}]}: run --metrics
//   sim.realText(value);                // the shortest text a real cell reads back as value
//   sim.peopleText(value);              // six significant digits, as run --metrics prints a metric
//
// A table is the contents of an IN_FM.txt: a Uint8Array (or another typed
// array or an ArrayBuffer) with its bytes, or a string, which is encoded
// as UTF-8 (the value cells are plain ASCII either way).

(function () {
  function tableBytes(table) {
    if (typeof table === 'string') return new TextEncoder().encode(table);
    if (table instanceof ArrayBuffer) return new Uint8Array(table);
    if (ArrayBuffer.isView(table)) return new Uint8Array(table.buffer, table.byteOffset, table.byteLength);
    throw new TypeError('servosim: a table is a string, an ArrayBuffer or a typed array');
  }

  // Calls f(pointer, size) with the table's bytes in the module's memory.
  function withTable(table, f) {
    const bytes = tableBytes(table);
    const p = _malloc(Math.max(bytes.length, 1));
    if (!p) throw new Error('servosim: out of memory');
    HEAPU8.set(bytes, p);
    try {
      return f(p, bytes.length);
    } finally {
      _free(p);
    }
  }

  function cString(p) {
    let end = p;
    while (HEAPU8[end] !== 0) ++end;
    return new TextDecoder().decode(HEAPU8.subarray(p, end));
  }

  Module['runTable'] = function (table, options) {
    const keep = Boolean(options && options.keepState);
    const ok = withTable(table, (p, size) => (keep ? _servosim_run_kept(p, size) : _servosim_run(p, size)));
    if (!ok) throw new Error('servosim: out of memory');
    const p = _servosim_results();
    return HEAPU8.slice(p, p + _servosim_results_size());
  };

  Module['runRows'] = function (table, options) {
    const keep = Boolean(options && options.keepState);
    const ok = withTable(table, (p, size) => (keep ? _servosim_run_rows_kept(p, size) : _servosim_run_rows(p, size)));
    if (!ok) throw new Error('servosim: out of memory');
    return Module['rows']();
  };

  Module['resetState'] = function () {
    _servosim_reset();
  };

  Module['rows'] = function () {
    const n = _servosim_row_count();
    const column = (k) => {
      const p = _servosim_column(k);
      return p ? HEAPF64.slice(p >> 3, (p >> 3) + n) : new Float64Array(0);
    };
    return {time: column(0), displacement: column(1), current: column(2), velocity: column(3)};
  };

  Module['values'] = function (table) {
    const p = withTable(table, (q, size) => _servosim_values(q, size));
    return Array.from(HEAPF64.subarray(p >> 3, (p >> 3) + _servosim_parameter_count()));
  };

  Module['parameters'] = function () {
    const rows = [];
    for (let k = 0; k < _servosim_parameter_count(); ++k) {
      rows.push({
        line: _servosim_row_line(k),
        field: cString(_servosim_row_field(k)),
        integer: _servosim_row_integer(k) !== 0,
        meaning: cString(_servosim_row_meaning(k)),
        unit: cString(_servosim_row_unit(k)),
      });
    }
    return rows;
  };

  // The value row read from a line of the table, or -1 for a line that
  // holds none.
  const lineRow = (line) => {
    for (let k = 0; k < _servosim_parameter_count(); ++k) if (_servosim_row_line(k) === line) return k;
    return -1;
  };

  Module['warnings'] = function (table) {
    const n = withTable(table, (p, size) => _servosim_warnings(p, size));
    const warnings = [];
    for (let k = 0; k < n; ++k) {
      const line = _servosim_warning_line(k);
      const row = lineRow(line);
      const field = row >= 0 ? cString(_servosim_row_field(row)) : '';
      warnings.push({line, field, text: cString(_servosim_warning_text(k)), message: cString(_servosim_warning_message(k))});
    }
    return warnings;
  };

  Module['metrics'] = function (table) {
    const p = withTable(table, (q, size) => _servosim_metrics(q, size));
    const values = HEAPF64.slice(p >> 3, (p >> 3) + _servosim_metric_count());
    return {
      band: _servosim_metrics_band(),
      tail: _servosim_metrics_tail(),
      metrics: Array.from(values, (value, k) => ({
        name: cString(_servosim_metric_name(k)),
        value,
        unit: cString(_servosim_metric_unit(k)),
        meaning: cString(_servosim_metric_meaning(k)),
      })),
    };
  };

  Module['realText'] = function (value) {
    return cString(_servosim_real_text(Number(value)));
  };

  Module['peopleText'] = function (value) {
    return cString(_servosim_people_text(Number(value)));
  };
})();
