"""servosim in Python: the library's tables, runs, loop metrics and sweeps.

Every number comes from the library's own C++ code, built at its exactness
flags: a run's arrays hold the doubles the run computes (printed with "%f"
they are the bytes of OUT_M.xls), a sweep's DataFrame holds exactly the
numbers of the CSV that ``servosim sweep`` writes.

    >>> import servosim
    >>> table = servosim.Table.read("examples/limit-cycle/IN_FM.txt")
    >>> result = servosim.run(table)
    >>> result.metrics["hunt_hz"]
    >>> df = servosim.sweep(table, vary={"KD": "0.005:0.5:5:log", "OFS": [0, 50, 100]})

Runs and sweeps release the GIL while they compute; Ctrl-C stops them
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
    "csv_text",
    "results_text",
    "run",
    "sweep",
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
    """A sweep's DataFrame as the CSV ``servosim sweep`` writes: the header,
    then a line per row, each number in shortest round-trip form, a metric
    without value empty, CR LF line ends."""
    lines = [",".join(df.columns)]
    cols = []
    for name in df.columns:
        col = df[name].to_numpy()
        if col.dtype.kind in "iu":
            cols.append([str(int(v)) for v in col])
        elif name in METRIC_NAMES:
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
