"""servosim.run: the arrays are the run's doubles, the rows OUT_M.xls."""

import math
import os
import pickle

import numpy as np
import pytest

import servosim
from conftest import CORPUS, CORPUS_TABLES, EXAMPLES


def table_of(name):
    return servosim.Table.from_bytes((CORPUS / name).read_bytes())


def nan_as_one(bits):
    # A NaN's sign and payload are no part of a result (IEEE 754 leaves
    # them to the operand order a compiler picks; the results table prints
    # every NaN as "nan"): every NaN as one pattern, every other double by
    # its bits.
    bits = bits.copy()
    bits[(bits & 0x7FF0000000000000 == 0x7FF0000000000000) & (bits & 0x000FFFFFFFFFFFFF != 0)] = 0x7FF8000000000000
    return bits


@pytest.mark.parametrize("name", CORPUS_TABLES)
def test_every_period_is_the_plain_loops_doubles(name, run_bits):
    result = servosim.run(table_of(name), rows="periods")
    expected = np.array(run_bits(CORPUS / name), dtype=np.uint64).reshape(-1, 4)
    got = np.stack([a.view(np.uint64) for a in (result.t, result.y0, result.ic, result.y1)], axis=1)
    assert got.shape == expected.shape
    bad = np.flatnonzero((nan_as_one(got) != nan_as_one(expected)).any(axis=1))
    assert bad.size == 0, f"row {bad[:1]} differs"


def percent_f(x):
    # Python's own "%f": correctly rounded, as the C library's.
    return "%f" % x


@pytest.mark.parametrize("name", CORPUS_TABLES)
def test_table_rows_printed_with_percent_f_are_out_m_xls(name, library_run):
    data = (CORPUS / name).read_bytes()
    result = servosim.run(servosim.Table.from_bytes(data), rows="table")
    lines = [
        "\t".join(percent_f(v) for v in row) + "\r\n" for row in zip(result.t, result.y0, result.ic, result.y1)
    ]
    expected = library_run(data)
    assert servosim._core.RESULTS_HEADER + "".join(lines).encode() == expected
    assert result.results_text() == expected


def test_periods_hold_the_table_rows():
    t = servosim.Table.read(EXAMPLES / "step-response" / "IN_FM.txt")
    periods, rows = servosim.run(t), servosim.run(t, rows="table")
    assert len(periods) == t.NSTEP + 1 and len(rows) == 301
    picked = np.r_[0 : t.NSTEP : t.NOUT, t.NSTEP]
    for a, b in ((periods.t, rows.t), (periods.y0, rows.y0), (periods.ic, rows.ic), (periods.y1, rows.y1)):
        assert np.array_equal(a[picked].view(np.uint64), b.view(np.uint64))
    assert not periods.y0.flags.writeable


def test_metrics_are_the_sweeps():
    t = servosim.Table.read(EXAMPLES / "limit-cycle" / "IN_FM.txt")
    for band, tail in ((1.0, 0.2), (3.0, 0.5)):
        m = servosim.run(t, band=band, tail=tail).metrics
        assert list(m) == list(servosim.METRIC_NAMES)
        df = servosim.sweep(t, {"KP": [t.KP]}, band=band, tail=tail, jobs=1)
        for name, value in m.items():
            v = df[name][0]
            assert (math.isnan(value) and math.isnan(v)) or np.float64(value).view(np.uint64) == np.float64(v).view(
                np.uint64
            ), name
    assert m["hunt_hz"] > 0


def test_to_pandas_and_plot(tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    r = servosim.run(servosim.Table.read(EXAMPLES / "step-response" / "IN_FM.txt"), rows="table")
    df = r.to_pandas()
    assert list(df.columns) == ["t", "y0", "ic", "y1"] and len(df) == len(r)
    assert np.array_equal(df["y0"].to_numpy(), r.y0)
    fig = r.plot()
    assert [ax.get_title(loc="left") for ax in fig.axes] == [
        "Displacement (mm)",
        "Velocity (mm/s)",
        "Control current (A)",
    ]
    fig.savefig(tmp_path / "run.png")
    assert (tmp_path / "run.png").stat().st_size > 1000


def test_no_periods_and_bad_rows():
    r = servosim.run(table_of("nstep_negative.txt"))
    assert len(r) == 1 and r.t[0] == 0.0
    with pytest.raises(servosim.InputError, match='rows: must be "periods" or "table"'):
        servosim.run(table_of("step_response.txt"), rows="every")


# --band and --tail as the command line takes them (its text, and the same
# as a float); every pair here is refused.
BAD_SETTINGS = [("-1", "0.2"), ("inf", "0.2"), ("nan", "0.2"), ("1", "0"), ("0", "1.5"), ("1", "-nan"), ("1e309", "1")]


@pytest.mark.parametrize("band, tail", BAD_SETTINGS)
def test_bad_band_and_tail_raise_with_the_cli_message(band, tail, tmp_path, cli):
    status, out, err = cli("run", tmp_path, "--metrics", "--band", band, "--tail", tail)
    assert status == 1
    t = table_of("step_response.txt")
    with pytest.raises(servosim.InputError) as e:
        servosim.run(t, band=float(band), tail=float(tail))
    assert err == "servosim: run: " + str(e.value) + " (servosim run --help shows its usage)\n"
    with pytest.raises(servosim.InputError) as e:
        servosim.sweep(t, {"KP": [1]}, band=float(band), tail=float(tail))
    assert err == "servosim: run: " + str(e.value) + " (servosim run --help shows its usage)\n"


def test_table_pickles_with_its_path():
    t = servosim.Table.read(CORPUS / "offset_mode.txt")
    u = pickle.loads(pickle.dumps(t))
    assert u == t and u.path == t.path == str(CORPUS / "offset_mode.txt")
    made = pickle.loads(pickle.dumps(t.replace(KP=1)))
    assert made.path is None and made.KP == 1.0
    # A table pickled before tables kept their path: its bytes alone.
    old = servosim.Table.__new__(servosim.Table)
    old.__setstate__(t.bytes)
    assert old == t and old.path is None


def test_more_rows_than_memory_are_refused_at_once():
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    t = table_of("step_response.txt").replace(NSTEP=2**31 - 1)
    if 32 * 2**31 < memory:
        pytest.skip("this machine holds every period of the longest run")
    with pytest.raises(MemoryError, match=r'2147483648 rows of periods need about .* take rows="table"'):
        servosim.run(t)
