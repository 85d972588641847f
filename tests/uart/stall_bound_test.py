#!/usr/bin/env python3
"""The testbed's waits on a fake clock: a wait that keeps making progress may
outlast its bound many times over, one that stops fails one bound after its
last progress, and one with nothing to show progress keeps a plain deadline."""

import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import testbed  # noqa: E402


class FakeClock:
    """Each sleep moves time by one second."""

    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now

    def sleep(self, _seconds):
        self.now += 1.0


def bytes_moved(schedule):
    """A progress counter that moves by schedule[i] on the i-th look, then stays."""
    state = {"looks": 0, "count": 0}

    def progress():
        if state["looks"] < len(schedule):
            state["count"] += schedule[state["looks"]]
        state["looks"] += 1
        return state["count"]
    return progress


class WaitUntil(unittest.TestCase):
    def wait(self, done_after, schedule, timeout=10):
        clock = FakeClock()
        polls = {"n": 0}

        def done():
            polls["n"] += 1
            return polls["n"] > done_after

        testbed.wait_until(done, "the test's condition", timeout, progress=bytes_moved(schedule) if schedule else None,
                           clock=clock, sleep=clock.sleep)
        return clock.now - 1000.0

    def test_a_wait_that_keeps_moving_outlasts_its_bound(self):
        # 100 s of waiting, with a byte every 9 s, under a bound of 10 s.
        schedule = ([0] * 8 + [1]) * 12
        self.assertGreater(self.wait(100, schedule), 10)

    def test_a_wait_that_stops_moving_fails_one_bound_after_its_last_progress(self):
        clock = FakeClock()
        with self.assertRaises(testbed.TestbedFailure) as failure:
            testbed.wait_until(lambda: False, "bytes", 10, progress=bytes_moved([0] * 5 + [1] * 20),
                               clock=clock, sleep=clock.sleep)
        self.assertIn("without progress", str(failure.exception))
        # The first look is before the first poll; the 25th and last move is seen 23 s in.
        self.assertEqual(clock.now - 1000.0, 23 + 10)

    def test_without_a_progress_measure_the_bound_is_a_deadline(self):
        clock = FakeClock()
        with self.assertRaises(testbed.TestbedFailure) as failure:
            testbed.wait_until(lambda: False, "a socket", 10, clock=clock, sleep=clock.sleep)
        self.assertNotIn("without progress", str(failure.exception))
        self.assertEqual(clock.now - 1000.0, 10)

    def test_a_condition_already_true_returns_its_value_at_once(self):
        clock = FakeClock()
        self.assertEqual(testbed.wait_until(lambda: "ready", "x", 10, clock=clock, sleep=clock.sleep), "ready")
        self.assertEqual(clock.now, 1000.0)


if __name__ == "__main__":
    unittest.main()
