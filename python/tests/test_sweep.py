"""servosim.sweep: the DataFrame holds exactly the numbers of servosim
sweep's CSV, the same cases in the same order."""

import numpy as np
import pandas as pd
import pytest

import servosim
from conftest import EXAMPLES

LIMIT_CYCLE = EXAMPLES / "limit-cycle"

# (--vary of the command line, the same as the module takes it, options)
STUDIES = [
    (["KD=0.005:0.5:5:log", "OFS=0,50,100"], {"KD": "0.005:0.5:5:log", "OFS": [0, 50, 100]}, {}),
    (["KP=1:5:9"], {"KP": np.linspace(1, 5, 9)}, {}),
    (["NSTEP=10,500,2000", "Y[0]=0.1,-0.25"], {"NSTEP": [10, 500, 2000], "Y[0]": [0.1, -0.25]}, {}),
    (
        ["FR=uniform(80,120)", "KP=normal(2,0.1)"],
        {"FR": "uniform(80,120)", "KP": "normal(2,0.1)"},
        {"samples": 40, "seed": 7},
    ),
    (["OFS=0,100", "FR=uniform(50,150)"], {"OFS": [0, 100], "FR": "uniform(50,150)"}, {"samples": 5, "seed": 123}),
    (["DT=0.0005,0.05,0"], {"DT": [0.0005, 0.05, 0.0]}, {"band": 3, "tail": 0.5}),  # diverges, then DT 0
]


def cli_csv(cli, tmp_path, vary, options):
    args = ["sweep", LIMIT_CYCLE, "-o", tmp_path / "cli.csv", "--jobs", "2"]
    for v in vary:
        args += ["--vary", v]
    for k, v in options.items():
        args += [f"--{k}", v]
    status, out, err = cli(*args)
    assert status == 0, err
    return (tmp_path / "cli.csv").read_bytes()


@pytest.mark.parametrize("cli_vary, vary, options", STUDIES)
def test_dataframe_is_the_csv(cli_vary, vary, options, tmp_path, cli):
    expected = cli_csv(cli, tmp_path, cli_vary, options)
    df = servosim.sweep(servosim.Table.read(LIMIT_CYCLE / "IN_FM.txt"), vary, jobs=3, **options)
    assert servosim.csv_text(df) == expected
    # The values, bit for bit, are the text's numbers read back exactly.
    lines = expected.decode().split("\r\n")[:-1]
    assert lines[0].split(",") == list(df.columns)
    cells = [line.split(",") for line in lines[1:]]
    assert len(cells) == len(df)
    for k, name in enumerate(df.columns):
        col = df[name].to_numpy()
        text = [row[k] for row in cells]
        if col.dtype.kind == "i":
            assert [int(t) for t in text] == col.tolist(), name
        else:
            want = np.array([float(t) if t else np.nan for t in text])
            assert np.array_equal(want.view(np.uint64), col.view(np.uint64)), name


def test_output_keeps_the_csv_and_jobs_change_nothing(tmp_path):
    t = servosim.Table.read(LIMIT_CYCLE / "IN_FM.txt")
    one = servosim.sweep(t, {"KP": "1:4:30", "FR": "uniform(80,120)"}, samples=3, jobs=1, output=tmp_path / "s.csv")
    many = servosim.sweep(t, {"KP": "1:4:30", "FR": "uniform(80,120)"}, samples=3, jobs=8)
    pd.testing.assert_frame_equal(one, many)
    assert (tmp_path / "s.csv").read_bytes() == servosim.csv_text(one)


@pytest.mark.parametrize(
    "cli_args, call",
    [
        (["--vary", "KP=x"], dict(vary={"KP": "x"})),
        (["--vary", "KQ=1,2"], dict(vary={"KQ": [1, 2]})),
        (["--vary", "KP=uniform(1,2)"], dict(vary={"KP": "uniform(1,2)"})),
        (["--vary", "KP=1,2", "--samples", "3"], dict(vary={"KP": [1, 2]}, samples=3)),
        (["--vary", "KP=1,2", "--vary", "kp=3"], dict(vary={"KP": [1, 2], "kp": [3]})),
        (["--vary", "NSTEP=1.5"], dict(vary={"NSTEP": [1.5]})),
    ],
)
def test_bad_studies_raise_with_the_cli_message(cli_args, call, tmp_path, cli):
    status, out, err = cli("sweep", LIMIT_CYCLE, "-o", tmp_path / "x.csv", *cli_args)
    assert status == 1
    with pytest.raises(servosim.InputError) as e:
        servosim.sweep(servosim.Table.read(LIMIT_CYCLE / "IN_FM.txt"), **call)
    assert "servosim: " + str(e.value) + "\n" == err


def test_unwritable_output_raises_a_file_error(tmp_path):
    with pytest.raises(servosim.FileError, match="cannot create the sweep results"):
        servosim.sweep(LIMIT_CYCLE / "IN_FM.txt", {"KP": [1]}, output=tmp_path / "no" / "s.csv")
