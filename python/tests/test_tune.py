"""servosim.tune and servosim.fit: the DataFrame holds exactly the numbers
of the command's CSV, the chosen table is the command's bytes, the options
are refused with its messages."""

import shutil

import numpy as np
import pytest

import servosim
from conftest import EXAMPLES

LIMIT_CYCLE = EXAMPLES / "limit-cycle"

# (the command's options, the same as the module takes them)
TUNES = [
    (
        ["--vary", "KP=0.5:8", "--vary", "KD=0.002:0.2:log", "--minimize", "settle_s", "--subject-to", "max_abs_A<=3",
         "--budget", "60"],
        dict(vary={"KP": (0.5, 8), "KD": "0.002:0.2:log"}, minimize="settle_s", subject_to=["max_abs_A<=3"],
             budget=60),
    ),
    (
        ["--vary", "KP=0.5:8", "--vary", "OFS=0:200", "--minimize", "rms_A", "--robust", "FR=uniform(80,120)",
         "--samples", "3", "--seed", "5", "--quantile", "0.5", "--budget", "120"],
        dict(vary={"KP": "0.5:8", "OFS": (0, 200)}, minimize="rms_A", robust={"FR": "uniform(80,120)"}, samples=3,
             seed=5, quantile=0.5, budget=120),
    ),
]


def folder_of(tmp_path):
    d = tmp_path / "case"
    d.mkdir()
    shutil.copy(LIMIT_CYCLE / "IN_FM.txt", d / "IN_FM.txt")
    return d


@pytest.mark.parametrize("args, kwargs", TUNES)
def test_tune_gives_the_commands_csv_and_table(cli, tmp_path, args, kwargs):
    d = folder_of(tmp_path)
    status, _out, err = cli("tune", d, "--jobs", "2", *args)
    assert status == 0, err
    result = servosim.tune(LIMIT_CYCLE / "IN_FM.txt", jobs=3, **kwargs)
    assert result.feasible
    assert servosim.csv_text(result.frame) == (d / "tune.csv").read_bytes()
    assert result.table.bytes == (d / "tuned" / "IN_FM.txt").read_bytes()
    assert list(result.values) == list(kwargs["vary"])
    assert result.cases == len(result.frame)
    for name, value in result.values.items():
        assert result.table[name] == value


def test_fit_gives_the_commands_csv_table_and_ranges(cli, tmp_path):
    d = folder_of(tmp_path)
    measured = servosim.run(servosim.Table.read(LIMIT_CYCLE / "IN_FM.txt").replace(FR=130.0), rows="table")
    trace = tmp_path / "measured.csv"
    trace.write_bytes(
        b"time (s),displacement (mm)\r\n"
        + b"".join(f"{servosim._core.shortest(t)},{servosim._core.shortest(y)}\r\n".encode() for t, y in
                   zip(measured.t, measured.y0))
    )
    status, out, err = cli("fit", d, "--data", trace, "--vary", "FR=0:300", "--budget", "80", "--jobs", "2")
    assert status == 0, err
    for data in (trace, (measured.t, measured.y0)):
        result = servosim.fit(LIMIT_CYCLE / "IN_FM.txt", data=data, vary={"FR": (0, 300)}, budget=80, jobs=1)
        assert servosim.csv_text(result.frame) == (d / "fit.csv").read_bytes()
        assert result.table.bytes == (d / "fitted" / "IN_FM.txt").read_bytes()
        assert result.trace_text == (d / "fitted" / "trace.csv").read_bytes()
        lo, hi = result.ranges["FR"]
        assert lo <= result.values["FR"] <= hi
        assert f"FR {servosim._core.shortest(result.values['FR'])} in [" in out


BAD = [
    (["--vary", "KP=0.5:8", "--minimize", "fastness"], dict(vary={"KP": "0.5:8"}, minimize="fastness")),
    (["--vary", "KP=8", "--minimize", "settle_s"], dict(vary={"KP": "8"}, minimize="settle_s")),
    (["--vary", "KP=0.5:8", "--minimize", "settle_s", "--subject-to", "max_abs_A<3"],
     dict(vary={"KP": "0.5:8"}, minimize="settle_s", subject_to=["max_abs_A<3"])),
    (["--vary", "KP=0.5:8", "--minimize", "settle_s", "--robust", "FR=uniform(80,120)"],
     dict(vary={"KP": "0.5:8"}, minimize="settle_s", robust={"FR": "uniform(80,120)"})),
    (["--vary", "KP=0.5:8", "--minimize", "settle_s", "--samples", "4"],
     dict(vary={"KP": "0.5:8"}, minimize="settle_s", samples=4)),
    (["--vary", "KP=0.5:8", "--minimize", "settle_s", "--budget", "0"],
     dict(vary={"KP": "0.5:8"}, minimize="settle_s", budget=0)),
    (["--vary", "KP=0.5:8", "--minimize", "settle_s", "--grid", "99"],
     dict(vary={"KP": "0.5:8"}, minimize="settle_s", grid=99)),
    (["--vary", "KP=0.5:8", "--minimize", "settle_s", "--jobs", "0"],
     dict(vary={"KP": "0.5:8"}, minimize="settle_s", jobs=0)),
]


@pytest.mark.parametrize("args, kwargs", BAD)
def test_a_bad_option_raises_the_commands_message(cli, tmp_path, args, kwargs):
    d = folder_of(tmp_path)
    status, _out, err = cli("tune", d, *args)
    assert status == 1
    with pytest.raises(servosim.InputError) as e:
        servosim.tune(LIMIT_CYCLE / "IN_FM.txt", **kwargs)
    assert err == f"servosim: {e.value}\n"


def test_no_feasible_case_is_a_flag_with_the_csv(cli, tmp_path):
    d = folder_of(tmp_path)
    args = ["--vary", "KP=0.5:8", "--minimize", "settle_s", "--subject-to", "max_abs_A<=0.001", "--budget", "30"]
    status, _out, err = cli("tune", d, "--jobs", "2", *args)
    assert status == 3
    result = servosim.tune(LIMIT_CYCLE / "IN_FM.txt", vary={"KP": "0.5:8"}, minimize="settle_s",
                           subject_to=["max_abs_A<=0.001"], budget=30)
    assert not result.feasible
    assert result.table is None and result.values is None
    assert err.startswith(f"servosim: {result.message}: ")
    assert servosim.csv_text(result.frame) == (d / "tune.csv").read_bytes()
    assert not (result.frame["feasible"] != 0).any()


def test_fit_refuses_a_missing_or_bad_trace_with_the_commands_message(cli, tmp_path):
    d = folder_of(tmp_path)
    bad = tmp_path / "bad.csv"
    bad.write_bytes(b"time (s),mm\r\n0,0\r\n0.00017,1\r\n")  # off the period grid
    for trace, error in ((tmp_path / "missing.csv", servosim.FileError), (bad, servosim.InputError)):
        status, _out, err = cli("fit", d, "--data", trace, "--vary", "FR=0:300")
        assert status == 1
        with pytest.raises(error) as e:
            servosim.fit(d / "IN_FM.txt", data=trace, vary={"FR": "0:300"})
        assert err == f"servosim: {e.value}\n"


def test_the_base_tables_warnings_and_strict_as_the_command(cli, tmp_path):
    d = tmp_path / "warned"
    d.mkdir()
    table = servosim.Table.read(LIMIT_CYCLE / "IN_FM.txt").replace(MASS=0.0, KP=1.0)
    table.write(d / "IN_FM.txt")
    args = ["--vary", "KP=0.5:8", "--minimize", "settle_s", "--budget", "10"]
    status, _out, err = cli("tune", d, "--strict", *args)
    assert status == 1
    with pytest.warns(servosim.TableWarning) as said:
        with pytest.raises(servosim.InputError) as e:
            servosim.tune(d / "IN_FM.txt", vary={"KP": "0.5:8"}, minimize="settle_s", budget=10, strict=True)
    assert err.endswith(f"servosim: {e.value}\n")
    assert all("(KP)" not in str(w.message) for w in said)  # not the field searched
    assert any("(MASS)" in str(w.message) for w in said)
