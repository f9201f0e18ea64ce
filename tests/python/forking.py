"""Helpers shared by the Python tests."""

import os
import signal
import time


def in_child(body, timeout=120):
    """Runs body() in a forked child; returns its exit status, or -1 when
    the child had not finished after `timeout` seconds (it is then killed)."""
    pid = os.fork()
    if pid == 0:
        code = 10
        try:
            code = body()
        except BaseException:
            code = 11
        os._exit(code)
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return -1
        time.sleep(0.01)
