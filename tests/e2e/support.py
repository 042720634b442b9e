"""Small helpers for every end-to-end and process test: a bounded wait that says what did not
arrive, the end of a log for a failure message, a process's resident memory and open descriptors."""

import os
import time

WAIT = 15  # the usual bound of a wait, seconds


def wait_until(predicate, what, timeout=WAIT, detail=None, interval=0.05):
    """The first true value of predicate(), asked every `interval` seconds for up to `timeout`
    seconds. Past that, AssertionError naming `what` (the thing waited for) and adding detail()
    when given (a log's end, say)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            message = "timed out after %g s waiting for %s" % (timeout, what)
            if detail is not None:
                message += "\n" + detail()
            raise AssertionError(message)
        time.sleep(interval)


def tail(text, lines=12):
    """The last lines of a log, for a failure message."""
    return "\n".join(text.strip().splitlines()[-lines:])


def resident_kib(pid):
    """The resident memory of a process (VmRSS), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


def open_descriptors(pid):
    """How many file descriptors a process holds open."""
    return len(os.listdir("/proc/%d/fd" % pid))
