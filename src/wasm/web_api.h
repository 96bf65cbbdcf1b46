/* servosim for a web page: the run on a parameter table held in memory,
 * with its results table and rows handed back in memory. The WebAssembly
 * module servosim.mjs exports these functions (and web_api.js wraps them
 * for JavaScript); the same code builds natively for the benchmark.
 *
 * A run gives the bytes that main2_2 writes to OUT_M.xls for the same
 * IN_FM.txt. Pointers returned stay valid until the next call of any of
 * these functions. Calls must not overlap.
 */
#ifndef SERVOSIM_WEB_API_H
#define SERVOSIM_WEB_API_H

#include <stddef.h>

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#define SERVOSIM_WEB_API EMSCRIPTEN_KEEPALIVE
#else
#define SERVOSIM_WEB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the parameter table `table` (`size` bytes, the contents of an
 * IN_FM.txt) on a zero-filled state block, as a freshly loaded library
 * does. Returns 1, or 0 when memory ran out (no results then). */
SERVOSIM_WEB_API int servosim_run(const unsigned char* table, size_t size);

/* The same on the module's own state block, which lives on from one call
 * to the next as the library's does (the last control current carries
 * over); zero-filled at load and by servosim_reset. */
SERVOSIM_WEB_API int servosim_run_kept(const unsigned char* table, size_t size);
SERVOSIM_WEB_API void servosim_reset(void);

/* The same runs (on a zero-filled or the kept state block) that give only
 * the rows, as numbers (servosim_row_count, servosim_column), without the
 * results table: quicker, for a plot. Returns 1, or 0 when memory ran out
 * (no rows then). */
SERVOSIM_WEB_API int servosim_run_rows(const unsigned char* table, size_t size);
SERVOSIM_WEB_API int servosim_run_rows_kept(const unsigned char* table, size_t size);

/* The results table of the last run: the bytes of OUT_M.xls (none after
 * servosim_run_rows). */
SERVOSIM_WEB_API const char* servosim_results(void);
SERVOSIM_WEB_API size_t servosim_results_size(void);

/* The rows of the last run as numbers, each the double that the row's
 * text in the results table reads as (nan, inf and -inf included): column
 * `column` (0 time s, 1 displacement mm, 2 control current A, 3 velocity
 * mm/s) of servosim_row_count() rows, read when first asked for. No rows
 * (and null) when memory ran out. */
SERVOSIM_WEB_API size_t servosim_row_count(void);
SERVOSIM_WEB_API const double* servosim_column(int column);

/* The fourteen values that a run reads from `table`, in row order (MODE,
 * OFS, KF, RES, MASS, FR, KP, KD, I0, Y[0], Y[1], DT, NSTEP, NOUT; the
 * integer rows as whole numbers). */
SERVOSIM_WEB_API const double* servosim_values(const unsigned char* table, size_t size);

/* The value rows for a form: how many there are (14), and for row 0 to
 * that count less one, the line of the table it is read from (2 to 15), the
 * field it sets, whether it is read as an integer, its meaning and its unit
 * ("" where the unit follows from other fields). 0 or null beyond the
 * rows. */
SERVOSIM_WEB_API int servosim_parameter_count(void);
SERVOSIM_WEB_API int servosim_row_line(int row);
SERVOSIM_WEB_API const char* servosim_row_field(int row);
SERVOSIM_WEB_API int servosim_row_integer(int row);
SERVOSIM_WEB_API const char* servosim_row_meaning(int row);
SERVOSIM_WEB_API const char* servosim_row_unit(int row);

/* The warnings that `servosim check` prints for `table`, in its order:
 * mistakes of the whole file, cells whose text is not wholly the number
 * read, values that leave the results without meaning. Returns how many
 * there are; for k from 0 below that, servosim_warning_line(k) is the line
 * the k-th concerns (2 to 15 for a value row, 1 or 16, 0 for the file as a
 * whole), servosim_warning_text(k) what it says and
 * servosim_warning_message(k) the warning as check prints it after
 * "warning: " ("line 8 (KP): ..."); 0 and null beyond them. Kept until the
 * next servosim_warnings. */
SERVOSIM_WEB_API int servosim_warnings(const unsigned char* table, size_t size);
SERVOSIM_WEB_API int servosim_warning_line(int k);
SERVOSIM_WEB_API const char* servosim_warning_text(int k);
SERVOSIM_WEB_API const char* servosim_warning_message(int k);

/* The loop metrics of the run of `table`, on a zero-filled state block
 * and without rows, as `servosim run --metrics` gives them with its
 * default band and tail (src/study/metrics.h, which defines each): for k
 * below servosim_metric_count(), value k (NaN for a metric without value:
 * never settled, none), servosim_metric_name(k), _unit(k) and
 * _meaning(k). servosim_metrics_band() and _tail() are the settings:
 * counts of the band about 0 for settling, the fraction of the periods
 * that is the tail. The values stay until the next servosim_metrics. */
SERVOSIM_WEB_API const double* servosim_metrics(const unsigned char* table, size_t size);
SERVOSIM_WEB_API int servosim_metric_count(void);
SERVOSIM_WEB_API const char* servosim_metric_name(int k);
SERVOSIM_WEB_API const char* servosim_metric_unit(int k);
SERVOSIM_WEB_API const char* servosim_metric_meaning(int k);
SERVOSIM_WEB_API double servosim_metrics_band(void);
SERVOSIM_WEB_API double servosim_metrics_tail(void);

/* The shortest text that a real row's cell reads back as `value` ("0.0005",
 * "1e-05", "-0", "inf", "-nan"): what `servosim check` shows as the value
 * read. */
SERVOSIM_WEB_API const char* servosim_real_text(double value);

/* A value for people: six significant digits ("0.201", "32.1318"), as
 * `servosim run --metrics` prints the metrics. */
SERVOSIM_WEB_API const char* servosim_people_text(double value);

#ifdef __cplusplus
}
#endif

#endif /* SERVOSIM_WEB_API_H */
