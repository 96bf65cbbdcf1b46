#!/usr/bin/env python3
"""The Python module against the routes it replaces, side by side in one run.

1. A run of a 1 000-period table, per call: servosim.run (the rows of
   OUT_M.xls as arrays, and every period's state) against what a user
   writes today with ctypes: the table into a folder, main2_2 called there,
   OUT_M.xls read back and parsed by NumPy. Three kinds of loop: one that
   settles, one that hunts, one that oscillates. The issue asks for at
   least 10x.
2. A sweep, in cases per second at the same --jobs: servosim.sweep (its
   DataFrame included) against `servosim sweep` (its own process, its CSV
   written), each timed from the call to the end. Asked: within 10 %.

Usage (after cmake --workflow --preset python):
    PYTHONPATH=build/default/python /usr/bin/python3 bench/python_bench.py [--build build/default]
        [--jobs N] [--rounds N] [--smoke]

--smoke (CI) runs every part once, shorter, to show that the benchmark
works: its figures are no measurement, and the targets are judged in the
full run only.
"""

import argparse
import contextlib
import ctypes
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time

import numpy as np

import servosim

ROOT = pathlib.Path(__file__).resolve().parent.parent


def loops():
    step = servosim.Table.read(ROOT / "examples" / "step-response" / "IN_FM.txt").replace(NSTEP=1000, NOUT=1)
    cycle = servosim.Table.read(ROOT / "examples" / "limit-cycle" / "IN_FM.txt")
    wave = servosim.Table.from_bytes((ROOT / "tests" / "corpus" / "oscillating_long.txt").read_bytes())
    wave = wave.replace(NSTEP=1000, NOUT=1)
    return [("settles (step response)", step), ("hunts (limit cycle)", cycle), ("oscillates", wave)]


class CtypesRoute:
    """The table into a folder, main2_2 there, OUT_M.xls parsed back."""

    def __init__(self, library, folder):
        self.lib = ctypes.CDLL(str(library))
        self.folder = folder

    def __call__(self, table_bytes):
        (self.folder / "IN_FM.txt").write_bytes(table_bytes)
        here = os.getcwd()
        os.chdir(self.folder)
        try:
            self.lib.main2_2()
        finally:
            os.chdir(here)
        rows = np.loadtxt(self.folder / "OUT_M.xls", skiprows=1, delimiter="\t", encoding="cp932")
        return rows[:, 0], rows[:, 1], rows[:, 2], rows[:, 3]


def per_call(fn, seconds=0.5):
    """Median seconds per call over rounds of about `seconds` / 5 each."""
    fn()
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 0.05:
        fn()
        n += 1
    batch = max(1, int(n * seconds / 5 / 0.05))
    times = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(batch):
            fn()
        times.append((time.perf_counter() - start) / batch)
    return statistics.median(times)


def bench_runs(build, seconds):
    """The ctypes route in a folder on the disk and, where there is one, in
    memory (/dev/shm: no cost for the library's flush to the disk); the
    ratios against the faster of the two."""
    places = [("disk", None)]
    if os.path.isdir("/dev/shm"):
        places.append(("tmpfs", "/dev/shm"))
    print("servosim.run on a 1 000-period table, per call (median of 5 rounds; ratios against the faster route)")
    heads = "".join(f"{'ctypes, ' + p:>16}" for p, _ in places)
    print(f"  {'loop':26}{heads} {'run(rows=table)':>16} {'ratio':>7} {'run(periods)':>13} {'ratio':>7}")
    worst = None
    with contextlib.ExitStack() as stack:
        routes = []
        for _place, parent in places:
            scratch = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(dir=parent)))
            library = scratch / "libservosim.so"
            shutil.copyfile(build / "src" / "libservosim.so", library)
            (scratch / "case").mkdir()
            routes.append(CtypesRoute(library, scratch / "case"))
        for name, table in loops():
            # The same numbers by both routes (the parse sees "%f" text).
            mine = servosim.run(table, rows="table")
            for route in routes:
                assert np.allclose(route(table.bytes)[1], mine.y0, atol=1e-6, rtol=0), name
            t_routes = [per_call(lambda: route(table.bytes), seconds) for route in routes]
            t_table = per_call(lambda: servosim.run(table, rows="table"), seconds)
            t_periods = per_call(lambda: servosim.run(table), seconds)
            best = min(t_routes)
            ratio = best / t_table
            worst = ratio if worst is None else min(worst, ratio)
            cells = "".join(f"{t * 1e6:13.1f} us" for t in t_routes)
            print(
                f"  {name:26}{cells} {t_table * 1e6:13.1f} us {ratio:6.1f}x"
                f" {t_periods * 1e6:10.1f} us {best / t_periods:6.1f}x"
            )
    return worst


def bench_sweeps(build, jobs, rounds):
    cli = build / "tools" / "servosim"
    cycle = ROOT / "examples" / "limit-cycle"
    studies = [
        ("limit-cycle grid", cycle, {"OFS": "0:200:40", "KD": "0.005:0.5:50:log"}, {}, 20000),
        ("tolerance, random draws", cycle, {"FR": "uniform(80,120)", "KP": "normal(2,0.1)"}, {"samples": 2000}, 20000),
        ("step response", ROOT / "examples" / "step-response", {"KP": "1:8:2000"}, {}, 20000),
    ]
    print(f"\nsweep, cases per second at --jobs {jobs} (median of {rounds} rounds, each from the call to the end)")
    print(f"  {'study':26} {'cases':>6} {'servosim sweep':>15} {'servosim.sweep':>15} {'ratio':>6}")
    worst = None
    # Once, untimed: the first servosim.sweep of a process imports pandas
    # (about 0.2 s, more than some of these sweeps take), which a notebook
    # has done long before its sweeps.
    servosim.sweep(servosim.Table.read(cycle / "IN_FM.txt"), {"KP": [1]}, jobs=1)
    with tempfile.TemporaryDirectory() as scratch:
        for name, folder, vary, options, nstep in studies:
            base = servosim.Table.read(folder / "IN_FM.txt").replace(NSTEP=nstep)
            case = pathlib.Path(scratch) / name.replace(" ", "-").replace(",", "")
            case.mkdir()
            base.write(case / "IN_FM.txt")
            args = [str(cli), "sweep", str(case), "-o", str(case / "cli.csv"), "--jobs", str(jobs)]
            for field, values in vary.items():
                args += ["--vary", f"{field}={values}"]
            for key, value in options.items():
                args += [f"--{key}", str(value)]
            t_cli, t_py, cases = [], [], 0
            for _ in range(rounds):
                start = time.perf_counter()
                subprocess.run(args, check=True, capture_output=True)
                t_cli.append(time.perf_counter() - start)
                start = time.perf_counter()
                df = servosim.sweep(base, vary, jobs=jobs, **options)
                t_py.append(time.perf_counter() - start)
                cases = len(df)
            assert servosim.csv_text(df) == (case / "cli.csv").read_bytes(), name
            cli_rate, py_rate = cases / statistics.median(t_cli), cases / statistics.median(t_py)
            ratio = py_rate / cli_rate
            worst = ratio if worst is None else min(worst, ratio)
            print(f"  {name:26} {cases:6} {cli_rate:11.0f} /s {py_rate:11.0f} /s {ratio:6.2f}")
    return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "default"), help="the CMake build folder")
    parser.add_argument("--jobs", type=int, default=4, help="threads of both sweeps (default 4)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of each sweep (default 5)")
    parser.add_argument("--smoke", action="store_true", help="one round each, for CI")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    if args.smoke:
        print("SMOKE ROUND (--smoke): every part once and short, to show that the benchmark runs and that both")
        print("routes give the same numbers; its figures are no measurement: the targets are judged in the full")
        print("run (without --smoke), on a machine not shared with other work.\n")
    run_ratio = bench_runs(build, 0.1 if args.smoke else 0.5)
    sweep_ratio = bench_sweeps(build, args.jobs, 1 if args.smoke else args.rounds)
    print()
    if args.smoke:
        print(f"smoke round done: smallest ratios {run_ratio:.1f}x (run) and {sweep_ratio:.2f} (sweep), not judged;")
        print("the targets (run: at least 10x, sweep: at least 0.90) are judged in the full run")
    else:
        print(f"run, smallest ratio (rows=table): {run_ratio:.1f}x (asked: at least 10x): {verdict(run_ratio >= 10)}")
        print(f"sweep, smallest ratio: {sweep_ratio:.2f} (asked: at least 0.90; the CSV the same bytes): "
              f"{verdict(sweep_ratio >= 0.90)}")


def verdict(met):
    return "met" if met else "NOT MET"


if __name__ == "__main__":
    main()
