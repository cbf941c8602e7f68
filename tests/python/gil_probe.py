"""Probe that a native call gives up the interpreter lock while it runs."""

import sys
import threading
import time

import pytest


@pytest.fixture
def long_switch_interval():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    yield
    sys.setswitchinterval(previous)


def run_beside_spinner(call):
    """Runs call() while a second thread counts steps; returns its result and the steps taken meanwhile.

    With a long switch interval the spinner only runs when the interpreter lock is given up on purpose:
    it yields the lock itself after every step, so steps taken during the call show that the call released
    the lock around its native pass.
    """
    count = 0
    stop = False

    def spin():
        nonlocal count
        while not stop:
            count += 1
            time.sleep(0)

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        while count == 0:
            time.sleep(0.001)
        before = count
        result = call()
        during = count - before
    finally:
        stop = True
        spinner.join()
    return result, during
