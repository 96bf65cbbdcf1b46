"""servosim.sweep: the DataFrame holds exactly the numbers of servosim
sweep's CSV, the same cases in the same order."""

import shutil
import warnings

import numpy as np
import pandas as pd
import pytest

import servosim
from conftest import CORPUS, EXAMPLES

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
        (["--vary", "KP=1,2", "--samples", "2.5"], dict(vary={"KP": [1, 2]}, samples=2.5)),
        (["--vary", "KP=1,2", "--samples", "0"], dict(vary={"KP": [1, 2]}, samples=0)),
        (["--vary", "KP=1,2", "--seed", "-1"], dict(vary={"KP": [1, 2]}, seed=-1)),
        (["--vary", "KP=1,2", "--seed", "18446744073709551616"], dict(vary={"KP": [1, 2]}, seed=2**64)),
        (["--vary", "KP=1,2", "--jobs", "0"], dict(vary={"KP": [1, 2]}, jobs=0)),
        (["--vary", "KP=1,2", "--jobs", "4097"], dict(vary={"KP": [1, 2]}, jobs=4097)),
        (["--vary", "KP=1,2", "--jobs", "True"], dict(vary={"KP": [1, 2]}, jobs=True)),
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


def sweep_said(cli, folder, vary, *flags):
    """servosim sweep on folder/IN_FM.txt: (status, the warnings about the
    table as its lines say them, the last line of stderr)."""
    args = ["sweep", folder, "-o", folder / "cli.csv", "--jobs", "1", *flags]
    for v in vary:
        args += ["--vary", v]
    status, out, err = cli(*args)
    prefix = f"servosim: {folder / 'IN_FM.txt'}: warning: "
    said = [line[len(prefix) :] for line in err.splitlines() if line.startswith(prefix)]
    return status, said, err.splitlines()[-1] if err else ""


def caught_sweep(table, vary, **options):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            servosim.sweep(table, vary, jobs=1, **options)
            error = None
        except servosim.InputError as e:
            error = e
    said = [str(w.message) for w in caught if issubclass(w.category, servosim.TableWarning)]
    return said, error


# (corpus table, --vary, the number of warnings the sweep gives about it)
BASE_WARNINGS = [
    ("mass_zero.txt", "KP=1,2", 2),
    ("mass_zero.txt", "MASS=1,2", 1),  # the cell of a field varied is read by no case
    ("all_zero.txt", "RES=0.001", 2),
    ("integer_cells.txt", "KP=1,2", 4),  # past three the command line gives their number
    ("step_response.txt", "KP=1,2", 0),
]


@pytest.mark.parametrize("name, vary, count", BASE_WARNINGS)
def test_base_table_warnings_and_strict_as_the_cli(name, vary, count, tmp_path, cli):
    shutil.copyfile(CORPUS / name, tmp_path / "IN_FM.txt")
    field, values = vary.split("=")
    numbers = [float(v) for v in values.split(",")]
    status, cli_said, last = sweep_said(cli, tmp_path, [vary])
    assert status == 0
    said, error = caught_sweep(tmp_path, {field: numbers})
    assert error is None and len(said) == count
    if count <= 3:
        assert said == cli_said
    else:
        assert cli_said == [f"{count} warnings about the table: see `servosim check {tmp_path}`"]
        assert said == servosim.Table.from_bytes((tmp_path / "IN_FM.txt").read_bytes()).warnings()
    # --strict refuses the table before anything runs, with the same line.
    (tmp_path / "cli.csv").unlink()
    status, _, last = sweep_said(cli, tmp_path, [vary], "--strict")
    said, error = caught_sweep(servosim.Table.read(tmp_path, strict=False) if count == 0 else tmp_path,
                               {field: numbers}, strict=True, output=tmp_path / "py.csv")
    if count == 0:
        assert status == 0 and error is None and (tmp_path / "py.csv").read_bytes() == (tmp_path / "cli.csv").read_bytes()
    else:
        assert status == 1 and not (tmp_path / "cli.csv").exists() and not (tmp_path / "py.csv").exists()
        assert last == "servosim: " + str(error)
        assert str(error) == f"{tmp_path / 'IN_FM.txt'}: {count} warning{'s' if count > 1 else ''} (--strict): no results written"


def test_a_table_made_in_memory_is_named_so_under_strict():
    t = servosim.Table.from_bytes((CORPUS / "mass_zero.txt").read_bytes())
    with pytest.raises(servosim.InputError, match=r"^the base table: 2 warnings \(--strict\): no results written$"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            servosim.sweep(t, {"KP": [1]}, strict=True)


def test_a_doubtful_vary_text_warns_as_the_cli_and_a_list_does_not(tmp_path, cli):
    shutil.copyfile(LIMIT_CYCLE / "IN_FM.txt", tmp_path / "IN_FM.txt")
    status, out, err = cli("sweep", tmp_path, "-o", tmp_path / "cli.csv", "--vary", "KD=0,05")
    assert status == 0 and err.startswith("servosim: warning: --vary KD=0,05: two values, 0 and 05")
    t = servosim.Table.read(tmp_path)
    with pytest.warns(servosim.VaryWarning) as caught:
        df = servosim.sweep(t, {"KD": "0,05"})
    assert ["servosim: warning: " + str(w.message) for w in caught] == err.splitlines()
    assert servosim.csv_text(df) == (tmp_path / "cli.csv").read_bytes()
    # The same values (0 and 5) as numbers leave nothing to doubt.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert servosim.csv_text(servosim.sweep(t, {"KD": [0, 5]})) == (tmp_path / "cli.csv").read_bytes()
