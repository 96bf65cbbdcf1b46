"""servosim.Table: the fields, the keyword form, replace, write, the
warnings and messages of servosim check."""

import os
import re
import shutil
import warnings

import pytest

import servosim
from conftest import CORPUS, CORPUS_TABLES, EXAMPLES

FIELDS = ("MODE", "OFS", "KF", "RES", "MASS", "FR", "KP", "KD", "I0", "Y[0]", "Y[1]", "DT", "NSTEP", "NOUT")


def test_fields_by_attribute_and_by_the_rows_spelling():
    t = servosim.Table.read(EXAMPLES / "limit-cycle" / "IN_FM.txt")
    assert servosim.FIELDS == FIELDS
    got = (t.MODE, t.OFS, t.KP, t.KD, t.Y0, t.Y1, t.DT, t.NSTEP, t.NOUT)
    assert got == (1, 100.0, 2.0, 0.02, 0.2, 0.0, 0.0005, 1000, 1)
    assert t["Y[0]"] == t.Y0 and t["y[1]"] == t.Y1 and t["KP"] == t.KP
    assert isinstance(t.NSTEP, int) and isinstance(t.KP, float)
    assert list(t.to_dict()) == list(FIELDS)
    with pytest.raises(KeyError):
        t["Y[2]"]


def test_keywords_replace_and_write_read_back(tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t = servosim.Table(KF=1000, RES=0.001, MASS=1, FR=10, KP=4, KD=0.06, DT=0.0005, NSTEP=600, NOUT=2, Y0=1)
    assert t.KP == 4.0 and t.NSTEP == 600 and t.MODE == 0 and t["Y[0]"] == 1.0
    u = t.replace(KP=0.1 + 0.2, **{"Y[1]": -3.5})
    assert u.KP == 0.1 + 0.2 and u.Y1 == -3.5 and u.KD == t.KD
    # Every byte but the cells replaced stays.
    assert t.bytes.replace(b"\t4\r\n", b"\t0.30000000000000004\r\n").replace(b"\t0\r\nDT", b"\t-3.5\r\nDT") == u.bytes
    u.write(tmp_path / "IN_FM.txt")
    assert (tmp_path / "IN_FM.txt").read_bytes() == u.bytes
    assert servosim.Table.read(tmp_path / "IN_FM.txt") == u
    base = servosim.Table.read(EXAMPLES / "offset-mode" / "IN_FM.txt")
    assert base.replace(OFS=7).bytes.count(b"\n") == base.bytes.count(b"\n")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"NSTEP": 2.5}, "NSTEP: must be a whole number"),
        ({"MODE": 2**31}, "MODE: must be a whole number"),
        ({"KP": "fast"}, "KP: must be a number"),
        ({"KP": True}, "KP: must be a number, not a bool"),
    ],
)
def test_bad_values_raise(kwargs, message):
    with pytest.raises(servosim.InputError, match=message):
        servosim.Table(**kwargs)


def test_unknown_field_is_a_type_error():
    with pytest.raises(TypeError, match="no field named KQ"):
        servosim.Table(KQ=1)


def check_warnings(cli, folder):
    status, out, err = cli("check", folder)
    # A warning wrapped over several lines: those after its first indented.
    out = re.sub(r"\n {9}(?=\S)", " ", out)
    return [line[len("warning: ") :] for line in out.splitlines() if line.startswith("warning: ")]


@pytest.mark.parametrize("name", [n for n in CORPUS_TABLES])
def test_read_warns_as_check_does(name, tmp_path, cli):
    shutil.copyfile(CORPUS / name, tmp_path / "IN_FM.txt")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = servosim.Table.read(tmp_path / "IN_FM.txt")
    said = [str(w.message) for w in caught if issubclass(w.category, servosim.TableWarning)]
    assert said == check_warnings(cli, tmp_path)
    assert t.warnings() == said


def test_strict_raises_with_checks_message(tmp_path, cli):
    shutil.copyfile(CORPUS / "mass_zero.txt", tmp_path / "IN_FM.txt")
    path = tmp_path / "IN_FM.txt"
    status, out, err = cli("check", "--strict", path)
    assert status == 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(servosim.InputError) as e:
            servosim.Table.read(path, strict=True)
    assert "servosim: " + str(e.value) + "\n" == err
    # No warnings, no failure.
    assert servosim.Table.read(EXAMPLES / "step-response" / "IN_FM.txt", strict=True).NSTEP == 600


def test_missing_and_unreadable_tables_raise_with_the_cli_message(tmp_path, cli):
    missing = tmp_path / "none" / "IN_FM.txt"
    status, out, err = cli("check", missing)
    with pytest.raises(servosim.FileError) as e:
        servosim.Table.read(missing)
    assert isinstance(e.value, OSError)
    assert "servosim: " + str(e.value) + "\n" == err
    # A folder means its IN_FM.txt, as on the command line.
    status, out, err = cli("check", tmp_path)
    with pytest.raises(servosim.FileError) as e:
        servosim.Table.read(tmp_path)
    assert "servosim: " + str(e.value) + "\n" == err
    # A FIFO is no table: refused at once (never waited on), as check does.
    fifo = tmp_path / "fifo" / "IN_FM.txt"
    fifo.parent.mkdir()
    os.mkfifo(fifo)
    status, out, err = cli("check", fifo)
    assert status == 1 and "a device or a FIFO, not a file" in err
    with pytest.raises(servosim.FileError) as e:
        servosim.Table.read(fifo)
    assert "servosim: " + str(e.value) + "\n" == err
    shutil.copyfile(EXAMPLES / "offset-mode" / "IN_FM.txt", tmp_path / "IN_FM.txt")
    assert servosim.Table.read(tmp_path) == servosim.Table.read(tmp_path / "IN_FM.txt")
    with pytest.warns(servosim.TableWarning, match=r"line 5 \(RES\): RES of 0"):
        empty = servosim.Table()
    with pytest.raises(servosim.FileError, match="cannot write the parameter table"):
        empty.write(tmp_path / "none" / "IN_FM.txt")
