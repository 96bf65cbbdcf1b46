"""What the tests of the servosim module share: the corpus of parameter
tables, the command line servosim and the shared library (given by the
build: SERVOSIM_CLI, SERVOSIM_LIBRARY, SERVOSIM_RUN_BITS), each test that
needs one skipped without it."""

import ctypes
import os
import pathlib
import shutil
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CORPUS = pathlib.Path(os.environ.get("SERVOSIM_CORPUS", ROOT / "tests" / "corpus"))
EXAMPLES = pathlib.Path(os.environ.get("SERVOSIM_EXAMPLES", ROOT / "examples"))
CORPUS_TABLES = sorted(p.name for p in CORPUS.glob("*.txt"))


def _tool(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} not set (the CMake build sets it)")
    return path


@pytest.fixture
def cli():
    """Runs servosim with these arguments: (exit status, stdout, stderr)."""
    program = _tool("SERVOSIM_CLI")

    def run(*args, cwd=None):
        p = subprocess.run([program, *map(str, args)], capture_output=True, cwd=cwd)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    return run


@pytest.fixture
def library_run(tmp_path):
    """OUT_M.xls of the shared library for a table's bytes: main2_2 in a
    folder of its own, from a fresh copy of the library (a zero-filled
    state block, as in a freshly started host)."""
    library = _tool("SERVOSIM_LIBRARY")
    count = [0]

    def run(table_bytes):
        count[0] += 1
        folder = tmp_path / f"case{count[0]}"
        folder.mkdir()
        copy = folder / "libservosim-copy.so"
        shutil.copyfile(library, copy)
        lib = ctypes.CDLL(str(copy))
        (folder / "IN_FM.txt").write_bytes(table_bytes)
        here = os.getcwd()
        os.chdir(folder)
        try:
            lib.main2_2()
        finally:
            os.chdir(here)
        return (folder / "OUT_M.xls").read_bytes()

    return run


@pytest.fixture
def run_bits():
    """The plain loop's doubles of a table file, as uint64 bits: an array of
    rows (T, Y[0], IC, Y[1])."""
    program = _tool("SERVOSIM_RUN_BITS")

    def run(path):
        out = subprocess.run([program, str(path)], capture_output=True, check=True).stdout.decode()
        return [tuple(int(w, 16) for w in line.split()) for line in out.splitlines()]

    return run
