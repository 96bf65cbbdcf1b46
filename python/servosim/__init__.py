"""servosim in Python: the library's tables, runs, loop metrics, sweeps, tune and fit.

Every number comes from the library's own C++ code, built at its exactness
flags: a run's arrays hold the doubles the run computes (printed with "%f"
they are the bytes of OUT_M.xls), a sweep's DataFrame holds exactly the
numbers of the CSV that ``servosim sweep`` writes.

    >>> import servosim
    >>> table = servosim.Table.read("examples/limit-cycle/IN_FM.txt")
    >>> result = servosim.run(table)
    >>> result.metrics["hunt_hz"]
    >>> df = servosim.sweep(table, vary={"KD": "0.005:0.5:5:log", "OFS": [0, 50, 100]})
    >>> best = servosim.tune(table, vary={"KP": "0.5:8"}, minimize="settle_s", subject_to=["max_abs_A<=3"])

Runs, sweeps, tune and fit release the GIL while they compute; Ctrl-C stops them
(KeyboardInterrupt). Failures raise servosim.Error (FileError, InputError)
with the command line's one-line messages; what ``servosim check`` warns
about comes as servosim.TableWarning, a doubtful ``--vary`` as
servosim.VaryWarning.
"""

from __future__ import annotations

import math
import os
import tempfile
from typing import Any, Dict, Iterable, Mapping, Optional, Sequence, Union

import numpy as np

from . import _core
from ._core import (
    FIELDS,
    METRICS,
    Error,
    FileError,
    InputError,
    Table,
    TableWarning,
    VaryWarning,
)

__all__ = [
    "METRIC_NAMES",
    "FIELDS",
    "METRICS",
    "Error",
    "FileError",
    "InputError",
    "Result",
    "Table",
    "TableWarning",
    "VaryWarning",
    "StudyResult",
    "csv_text",
    "fit",
    "results_text",
    "run",
    "sweep",
    "tune",
]

__version__ = "0.1.0"

# The metric names, in the order of the sweep's columns.
METRIC_NAMES = tuple(name for name, _unit, _meaning in METRICS)


class Result:
    """A run of a table: the rows as NumPy arrays and the loop metrics.

    Attributes:
        table: the Table that ran.
        rows: "periods" (the start and the end of every period, NSTEP + 1
            rows) or "table" (exactly the rows OUT_M.xls holds).
        t: time, s (the stepper's running sum).
        y0: displacement Y[0], mm.
        ic: control current, A (the current applied over the period
            before the row; 0 in the first row, as in a freshly loaded
            library).
        y1: velocity Y[1], mm/s.
    """

    __slots__ = ("table", "rows", "t", "y0", "ic", "y1", "band", "tail", "_metrics")

    def __init__(self, table: Table, rows: str, arrays, band: float, tail: float) -> None:
        self.table = table
        self.rows = rows
        self.t, self.y0, self.ic, self.y1 = arrays
        for a in arrays:
            a.flags.writeable = False
        self.band = band
        self.tail = tail
        self._metrics: Optional[Dict[str, float]] = None

    @property
    def metrics(self) -> Dict[str, float]:
        """The loop metrics of the run, as ``servosim sweep`` and ``servosim run
        --metrics`` define them (with this result's band and tail): a dict
        name -> value, NaN for a metric without value. Measured on first use
        by the library's own hook (a run of its own without rows)."""
        if self._metrics is None:
            self._metrics = _core.metrics(self.table, self.band, self.tail)
        return dict(self._metrics)

    def __len__(self) -> int:
        return len(self.t)

    def __repr__(self) -> str:
        return f"<servosim.Result: {len(self.t)} rows ({self.rows}) of {self.table!r}>"

    def to_pandas(self):
        """The rows as a pandas DataFrame with columns t, y0, ic, y1 (the same
        arrays, units in ``df.attrs["units"]``)."""
        import pandas as pd

        df = pd.DataFrame({"t": self.t, "y0": self.y0, "ic": self.ic, "y1": self.y1})
        df.attrs["units"] = {"t": "s", "y0": "mm", "ic": "A", "y1": "mm/s"}
        return df

    def results_text(self) -> bytes:
        """The rows as OUT_M.xls holds them: the header and "%f" rows, CR LF.
        With rows="table" these are the bytes the library writes."""
        return results_text(self.t, self.y0, self.ic, self.y1)

    def plot(self, fig=None, title: Optional[str] = None):
        """Draws the run as ``servosim plot`` does: three panels over time,
        displacement (mm), velocity (mm/s) and the control current (A), the
        current drawn as steps held over the period before each row.
        Returns the Matplotlib figure (a new one unless `fig` is given)."""
        import matplotlib.pyplot as plt

        if fig is None:
            fig = plt.figure(figsize=(8, 7))
        axes = fig.subplots(3, 1, sharex=True)
        panels = (
            ("Displacement (mm)", self.y0, "tab:blue", False),
            ("Velocity (mm/s)", self.y1, "tab:green", False),
            ("Control current (A)", self.ic, "tab:red", True),
        )
        for ax, (caption, values, color, held) in zip(axes, panels):
            if held and len(self.t) > 1:
                # The first row's current (0 or the block's) stands alone;
                # every later one is held over the period before its row.
                ax.step(self.t[1:], values[1:], where="pre", color=color, linewidth=1)
            else:
                ax.plot(self.t, values, color=color, linewidth=1)
            ax.set_title(caption, loc="left", fontsize="medium")
            ax.grid(True, alpha=0.3)
        axes[-1].set_xlabel("Time (s)")
        fig.suptitle(title or "servosim run", fontsize="large")
        fig.tight_layout()
        return fig


def run(
    table: Union[Table, str, os.PathLike],
    rows: str = "periods",
    *,
    band: float = 1.0,
    tail: float = 0.2,
) -> Result:
    """Runs a parameter table with the library's own code and returns its rows.

    Args:
        table: a servosim.Table, or the path of an IN_FM.txt (read with
            Table.read).
        rows: "periods" for the state at the start and after every period
            (NSTEP + 1 rows), "table" for exactly the rows that OUT_M.xls
            holds (a row every NOUT periods and the last).
        band, tail: the metrics' settings, as ``--band`` and ``--tail``:
            settled means the count within `band` counts of 0; the tail is
            this fraction of the periods at the end. A value they refuse
            raises servosim.InputError with their message.

    The run starts from a fresh state block, as in a freshly loaded
    library (the first row's current is 0). The GIL is released while it
    runs; Ctrl-C raises KeyboardInterrupt within a fraction of a second.
    """
    if not isinstance(table, Table):
        table = Table.read(table)
    _core.check_settings(band, tail)
    return Result(table, rows, _core.run(table, rows), band, tail)


def _vary_text(name: str, values: Any) -> str:
    """One --vary NAME=VALUES: a text as given, or a sequence of numbers as a
    list in shortest round-trip form (what the library reads back exactly)."""
    if isinstance(values, str):
        return f"{name}={values}"
    if isinstance(values, (int, float, np.integer, np.floating)):
        values = [values]
    texts = []
    for v in values:
        if isinstance(v, (bool, np.bool_)):
            raise InputError(f"--vary {name}: {v!r} is not a number")
        if isinstance(v, (int, np.integer)):
            texts.append(str(int(v)))
        else:
            try:
                texts.append(_core.shortest(float(v)))
            except (TypeError, ValueError):
                raise InputError(f"--vary {name}: {v!r} is not a number") from None
    return f"{name}=" + ",".join(texts)


def sweep(
    table: Union[Table, str, os.PathLike],
    vary: Mapping[str, Union[str, Sequence[float], float]],
    *,
    samples: Optional[int] = None,
    seed: Optional[int] = None,
    jobs: Optional[int] = None,
    band: float = 1.0,
    tail: float = 0.2,
    strict: bool = False,
    output: Union[str, os.PathLike, None] = None,
):
    """A parameter study with the library's sweep: one row of loop metrics per case.

    Args:
        table: the base table (a servosim.Table or the path of an IN_FM.txt).
        vary: field -> values, in the order of the study (the last varies
            fastest): the command line's text ("0.005:0.5:5:log",
            "1:5:9", "1,2,4", "uniform(80,120)", "normal(2,0.1)") or a
            sequence of numbers. Fields by their names, "Y[0]" as the rows
            spell it.
        samples, seed: the random cases for each combination of the other
            fields, and the seed of their draws (as --samples, --seed).
        jobs: threads that run cases (default: every core this process
            may use), as --jobs; the results are the same for any number.
        band, tail: the metrics' settings, as --band and --tail.
        strict: refuse a base table with any warning, as --strict does:
            servosim.InputError, nothing run or written.
        output: also keep the CSV, the bytes ``servosim sweep -o`` writes,
            at this path.

    Before it runs, the sweep warns as ``servosim sweep`` does: a text of
    `vary` that it doubts (a list that looks like a decimal comma,
    "KP=0,5") as servosim.VaryWarning, and every warning about the base
    table but those of the fields varied as servosim.TableWarning (the
    command line prints the number of them past three; here each comes).
    A value the command line refuses raises servosim.InputError with its
    message.

    Returns a pandas DataFrame with the CSV's columns (case, the fields
    varied, the 13 metrics) and exactly its values (a metric without
    value is NaN); the cases in the CSV's order. csv_text(df) gives the
    CSV's bytes back. Ctrl-C raises KeyboardInterrupt within a second.
    """
    import pandas as pd

    if not isinstance(table, Table):
        table = _core.read_quiet(table)  # its warnings come from the sweep
    texts = [_vary_text(str(name), values) for name, values in vary.items()]
    said = [isinstance(values, str) for values in vary.values()]
    if jobs is None:
        try:
            jobs = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            jobs = os.cpu_count() or 1
    # The numbers go as the command line's texts, which the library reads
    # (and refuses) as it reads those.
    numbers = [None if v is None else str(v) for v in (samples, seed)] + [str(jobs)]
    args = (table, texts, said, *numbers, band, tail, bool(strict))
    if output is not None:
        columns = _core.sweep(*args, os.fspath(output))
    else:
        with tempfile.TemporaryDirectory(prefix="servosim-sweep-") as folder:
            columns = _core.sweep(*args, os.path.join(folder, "sweep.csv"))
    df = pd.DataFrame(dict(columns))
    df.attrs["study"] = {"vary": texts, "samples": samples, "seed": seed, "band": band, "tail": tail}
    return df


def csv_text(df) -> bytes:
    """A sweep's (or tune's, fit's) DataFrame as the CSV the command writes: the header,
    then a line per row, each number in shortest round-trip form, a metric
    without value empty, CR LF line ends."""
    lines = [",".join(df.columns)]
    cols = []
    for name in df.columns:
        col = df[name].to_numpy()
        if col.dtype.kind in "iu":
            cols.append([str(int(v)) for v in col])
        elif name in METRIC_NAMES or name == "objective":
            cols.append(["" if math.isnan(v) else _core.shortest(float(v)) for v in col])
        else:
            cols.append([_core.shortest(float(v)) for v in col])
    for row in zip(*cols):
        lines.append(",".join(row))
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


def results_text(t, y0, ic, y1) -> bytes:
    """Rows as OUT_M.xls holds them: the code page 932 header, then each row's
    four numbers printed as "%f" prints them, tab-separated, CR LF."""
    f = _core.fixed6
    body = "".join(f"{f(a)}\t{f(b)}\t{f(c)}\t{f(d)}\r\n" for a, b, c, d in zip(t, y0, ic, y1))
    return _core.RESULTS_HEADER + body.encode("ascii")


class StudyResult:
    """What servosim.tune or servosim.fit found.

    Attributes:
        frame: a pandas DataFrame of every case run, in the order run, with
            exactly the numbers of the CSV the command writes (tune.csv,
            fit.csv): csv_text(result.frame) is its bytes.
        feasible: whether a case satisfies the constraints (tune) or a run
            stays finite up to the trace's last sample (fit). When not,
            `best`, `values` and `table` are None and `message` says why
            ("no case satisfies max_abs_A<=3", the command line's words);
            the command line exits with status 3 there, here nothing is
            raised.
        values: field -> the best case's value, in the order of `vary`.
        table: the base Table with those values (the bytes of the
            command's DIR/tuned/IN_FM.txt or DIR/fitted/IN_FM.txt).
        value: the best case's objective (tune, judged over the draws) or
            cost (fit, in mm^2 or counts^2).
        best: the best candidate's number; cases, candidates, rounds: what
            ran; budget_spent: the search stopped at its budget.
        ranges (fit): field -> (low, high), the values whose cost stays
            within `bound` (2 x the least plus one count squared), the
            other fields fixed; trace_text (fit): the bytes of
            DIR/fitted/trace.csv.
    """

    def __init__(self, found: Dict[str, Any]) -> None:
        import pandas as pd

        self.frame = pd.DataFrame(dict(found["columns"]))
        self.feasible: bool = bool(found["feasible"])
        self.message: str = found["message"]
        self.cases: int = found["cases"]
        self.candidates: int = found["candidates"]
        self.rounds: int = found["rounds"]
        self.budget_spent: bool = bool(found["budget_spent"])
        if self.feasible:
            self.best: Optional[int] = found["best"]
            self.value: Optional[float] = found["value"]
            self.values: Optional[Dict[str, float]] = dict(found["values"])
            self.table: Optional[Table] = Table.from_bytes(found["table"])
        else:
            self.best = self.value = self.values = self.table = None
        self.ranges: Optional[Dict[str, Any]] = None
        self.bound: Optional[float] = None
        self.trace_text: Optional[bytes] = None
        if "ranges" in found and self.feasible:
            self.ranges = {name: (lo, hi) for name, lo, hi in found["ranges"]}
            self.bound = found["bound"]
            self.trace_text = found["trace_csv"]

    def __repr__(self) -> str:
        if not self.feasible:
            return f"<servosim.StudyResult: {self.message}; {self.cases} cases>"
        return f"<servosim.StudyResult: {self.values}, {self.value!r}; {self.cases} cases>"


def _search_field(name: str, given: Any) -> str:
    """One --vary NAME=LO:HI[:log]: a text as given, or (lo, hi) / (lo, hi, "log")."""
    if isinstance(given, str):
        return f"{name}={given}"
    parts = list(given)
    texts = []
    for k, v in enumerate(parts):
        if k == 2 and isinstance(v, str):
            texts.append(v)
        elif isinstance(v, (bool, np.bool_)) or isinstance(v, str):
            raise InputError(f"--vary {name}: {v!r} is not a number")
        elif isinstance(v, (int, np.integer)):
            texts.append(str(int(v)))
        else:
            try:
                texts.append(_core.shortest(float(v)))
            except (TypeError, ValueError):
                raise InputError(f"--vary {name}: {v!r} is not a number") from None
    return f"{name}=" + ":".join(texts)


def _whole(value: Optional[int]) -> Optional[str]:
    return None if value is None else str(value)


def _jobs(jobs: Optional[int]) -> str:
    if jobs is None:
        try:
            jobs = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            jobs = os.cpu_count() or 1
    return str(jobs)


def _search_texts(vary, budget, grid, refine, starts):
    texts = _core.SearchTexts()
    texts.vary = [_search_field(str(name), given) for name, given in vary.items()]
    texts.budget, texts.grid, texts.refine, texts.starts = (_whole(v) for v in (budget, grid, refine, starts))
    return texts


def _table(table) -> Table:
    return table if isinstance(table, Table) else _core.read_quiet(table)


def _run_study(call, output, name):
    if output is not None:
        return call(os.fspath(output))
    with tempfile.TemporaryDirectory(prefix="servosim-search-") as folder:
        return call(os.path.join(folder, name))


def tune(
    table: Union[Table, str, os.PathLike],
    vary: Mapping[str, Union[str, Sequence[Union[float, str]]]],
    minimize: str,
    *,
    subject_to: Iterable[str] = (),
    robust: Optional[Mapping[str, str]] = None,
    samples: Optional[int] = None,
    quantile: Optional[float] = None,
    worst: bool = False,
    seed: Optional[int] = None,
    budget: Optional[int] = None,
    grid: Optional[int] = None,
    refine: Optional[int] = None,
    starts: Optional[int] = None,
    jobs: Optional[int] = None,
    band: float = 1.0,
    tail: float = 0.2,
    strict: bool = False,
    output: Union[str, os.PathLike, None] = None,
) -> StudyResult:
    """servosim tune: the case that minimises a loop metric, subject to limits on others.

    Args:
        table: the base table (a servosim.Table or the path of an IN_FM.txt).
        vary: field -> its range, as --vary NAME=LO:HI[:log] takes it: the
            text "0.5:8" or "0.002:0.2:log", or (lo, hi) or (lo, hi, "log").
        minimize: the metric to minimise (one of METRIC_NAMES), --minimize.
        subject_to: "METRIC<=V" or "METRIC>=V" each, --subject-to.
        robust: field -> "uniform(a,b)" or "normal(m,sd)": judge each
            candidate over `samples` draws of these fields, --robust; seed
            the draws' seed; quantile (0 < q <= 1) judges by that quantile
            of the draws' objective, else (worst, the default) by the worst.
        budget, grid, refine, starts: the search's settings, as the flags.
        jobs: threads that run cases (default: every core this process may
            use); the results are the same for any number.
        band, tail: the metrics' settings, as --band and --tail.
        strict: refuse a base table with any warning (but for the fields
            varied) with servosim.InputError.
        output: also keep the CSV, the bytes ``servosim tune -o`` writes.

    The defaults are the command's. A value it refuses raises
    servosim.InputError with its message; the base table's warnings come as
    servosim.TableWarning. Ctrl-C raises KeyboardInterrupt. No feasible
    case is not an error: the result's `feasible` is False (see StudyResult).
    """
    _core.check_settings(band, tail)
    table = _table(table)
    texts = _core.TuneTexts()
    texts.search = _search_texts(vary, budget, grid, refine, starts)
    texts.minimize = minimize
    texts.subject_to = list(subject_to)
    texts.robust = [f"{name}={dist}" for name, dist in (robust or {}).items()]
    texts.samples, texts.seed = _whole(samples), _whole(seed)
    if quantile is not None and worst:
        raise InputError("--worst excludes --quantile")
    texts.quantile = None if quantile is None else _core.shortest(float(quantile))
    found = _run_study(lambda csv: _core.tune(table, texts, _jobs(jobs), band, tail, bool(strict), csv), output,
                       "tune.csv")
    return StudyResult(found)


def _trace_bytes(data) -> tuple:
    """The trace's bytes and how a message names it: a path, or (t, y) arrays
    of the time in s and the displacement in mm (or (t, counts, "counts"))."""
    if isinstance(data, (str, os.PathLike)):
        path = os.fspath(data)
        try:
            with open(path, "rb") as f:
                return f.read(), path
        except OSError as e:
            raise FileError(f"--data {path}: cannot open it: {e.strerror}") from None
    parts = list(data)
    unit = "count" if len(parts) == 3 and parts[2] in ("count", "counts") else "displacement (mm)"
    t = np.asarray(parts[0], dtype=np.float64)
    y = np.asarray(parts[1], dtype=np.float64)
    if t.shape != y.shape or t.ndim != 1:
        raise InputError("--data: the time and value arrays must be one-dimensional and of one length")
    lines = [f"time (s),{unit}"]
    f = _core.shortest
    if unit == "count":
        lines += [f"{f(float(a))},{int(b)}" if float(b).is_integer() else f"{f(float(a))},{f(float(b))}"
                  for a, b in zip(t, y)]
    else:
        lines += [f"{f(float(a))},{f(float(b))}" for a, b in zip(t, y)]
    return ("\r\n".join(lines) + "\r\n").encode("ascii"), "the arrays"


def fit(
    table: Union[Table, str, os.PathLike],
    data: Any,
    vary: Mapping[str, Union[str, Sequence[Union[float, str]]]],
    *,
    budget: Optional[int] = None,
    grid: Optional[int] = None,
    refine: Optional[int] = None,
    starts: Optional[int] = None,
    jobs: Optional[int] = None,
    strict: bool = False,
    output: Union[str, os.PathLike, None] = None,
) -> StudyResult:
    """servosim fit: the fields that make the model reproduce a measured trace (least squares).

    Args:
        table: the base table (a servosim.Table or the path of an IN_FM.txt).
        data: the trace, --data: the path of an OUT_M.xls or of a CSV (a
            time column in s, a displacement in mm or a count column), or
            arrays (t, y) of the times in s and displacements in mm, or
            (t, counts, "counts"). The times must be period starts of DT.
        vary: field -> its range, as tune takes it.
        budget, grid, refine, starts, jobs, strict, output: as tune's
            (refine defaults to fit's finer 10).

    Returns a StudyResult: the DataFrame of fit.csv, the fitted `values`,
    `table` and `value` (the cost), and `ranges`. Errors and Ctrl-C as tune.
    """
    table = _table(table)
    texts = _search_texts(vary, budget, grid, refine, starts)
    trace, shown = _trace_bytes(data)
    found = _run_study(lambda csv: _core.fit(table, texts, _jobs(jobs), trace, shown, bool(strict), csv), output,
                       "fit.csv")
    return StudyResult(found)
