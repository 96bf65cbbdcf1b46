// The one way into the library's code for the command-line host (tools/):
// run a table on a state block of the caller's, a study, read a table
// and say what is doubtful in it, the parameter rows, the results table's
// format. Everything else under src/ is the library's own.
#pragma once

#include "core/bits.h"           // bits_of, same_bits: a double's bits
#include "core/sim_state.h"      // SimState, the block a run works on
#include "io/file_io.h"          // open_file, remove_file
#include "io/read_file.h"        // read_file: a file's bytes, whole
#include "io/status.h"           // Status: what failed, which file, why
#include "io/text.h"             // integer_text, real_text
#include "io/convert.h"      // parse_real, parse_int: the cells' conversions
#include "params/diagnostics.h"  // cell_warnings, value_warnings, diagnose
#include "params/param_rows.h"   // kParamRows, find_param
#include "params/params.h"       // kParamFileName, ParamTable, read_table
#include "core/cadence.h"         // rows_for
#include "io/format.h"           // format_fixed6
#include "run/run.h"             // kResultsFileName, kResultsHeader, run_in, RunObserver
#include "run/run_rows.h"        // run_rows: a run's rows as doubles in arrays
#include "study/metrics.h"       // kMetrics, measure_run_with_stop: the loop metrics
#include "study/sweep_case.h"    // SweepCases: the table, the run and the row of each case
#include "study/sweep_plan.h"    // parse_vary, make_plan, SweepPlan: what a sweep runs
#include "study/study_options.h" // read_samples, read_band, ...: a study's numbers from their text
#include "study/sweep_runner.h"  // run_sweep: every case on every core, the results file
#include "study/shard.h"         // Shard, study_lines, read_shard_file: a study in shards
#include "study/sweep_merge.h"   // shard_files, merge_shards: the shards put together
#include "study/tune.h"          // run_tune, run_fit: the search for the best case, the fit to a trace
#include "study/tune_options.h"  // read_tune_texts, read_fit_texts: tune's and fit's options from their text
