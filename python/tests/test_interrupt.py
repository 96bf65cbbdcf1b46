"""Ctrl-C stops a long run or sweep within a second: the GIL is free while
they compute, and the signal reaches them."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import servosim
from conftest import EXAMPLES


def interrupted_after(seconds, call):
    """Sends SIGINT to this process `seconds` after the call starts; returns
    the time from the signal to the KeyboardInterrupt."""
    sent = []

    def send():
        time.sleep(seconds)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=send)
    thread.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        return time.monotonic() - sent[0]
    finally:
        thread.join()


def long_table():
    t = servosim.Table.read(EXAMPLES / "limit-cycle" / "IN_FM.txt")
    return t.replace(NSTEP=2_000_000_000, NOUT=1_000_000_000)


def test_a_long_sweep_stops_within_a_second():
    t = long_table()
    delay = interrupted_after(0.5, lambda: servosim.sweep(t, {"KP": "1:3:1000"}, jobs=2))
    assert delay < 1.0


def test_a_long_run_and_its_metrics_stop_within_a_second():
    t = long_table()
    assert interrupted_after(0.5, lambda: servosim.run(t, rows="table")) < 1.0
    assert interrupted_after(0.5, lambda: servosim.run(t, rows="table").metrics) < 1.0


def test_other_threads_run_while_a_sweep_computes():
    t = servosim.Table.read(EXAMPLES / "limit-cycle" / "IN_FM.txt").replace(NSTEP=2_000_000, NOUT=1000)
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    thread = threading.Thread(target=tick)
    thread.start()
    start = time.monotonic()
    servosim.sweep(t, {"KP": "1:3:40"}, jobs=1)
    elapsed = time.monotonic() - start
    done.set()
    thread.join()
    assert elapsed > 0.1 and len(ticks) > elapsed / 0.01 / 3


def test_runs_on_several_threads_are_each_their_own():
    from concurrent.futures import ThreadPoolExecutor

    import numpy as np

    tables = [
        servosim.Table.read(EXAMPLES / name / "IN_FM.txt").replace(NSTEP=100_000)
        for name in ("step-response", "limit-cycle", "offset-mode")
    ]
    alone = [servosim.run(t) for t in tables]
    with ThreadPoolExecutor(max_workers=6) as pool:
        together = list(pool.map(servosim.run, tables * 4))
    for k, r in enumerate(together):
        want = alone[k % 3]
        for a, b in zip((r.t, r.y0, r.ic, r.y1), (want.t, want.y0, want.ic, want.y1)):
            assert np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.parametrize("jobs", [1, 2])
def test_a_long_tune_and_a_fit_of_short_rounds_stop_within_a_second(jobs):
    t = long_table()
    tune = lambda: servosim.tune(t, vary={"KP": "1:3"}, minimize="settle_s", jobs=jobs)
    assert interrupted_after(0.5, tune) < 1.0
    # fit looks at the signal after each round (a few runs up to the
    # trace's last sample): short rounds here, many of them.
    periods = np.array([0, 10, 200_000])
    fit = lambda: servosim.fit(t, data=(periods * t.DT, np.zeros(3)), vary={"FR": "0:300", "KP": "0.5:8"},
                               refine=20, budget=10**7, jobs=jobs)
    assert interrupted_after(0.5, fit) < 1.0
