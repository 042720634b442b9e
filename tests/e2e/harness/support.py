"""Small helpers for every end-to-end and process test: a bounded wait that says what did not
arrive, the end of a log for a failure message, a process's resident memory and open descriptors,
and the check for a sanitizer's report in what a process wrote to standard error."""

import os
import threading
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


def read_line(stream, what, timeout=WAIT):
    """The next line of a helper process's output ("" at its end). Past `timeout` seconds,
    AssertionError naming `what`; the reading thread left behind ends with the stream."""
    got = []
    reader = threading.Thread(target=lambda: got.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(max(timeout, 0))
    if not got:
        raise AssertionError("timed out after %g s waiting for %s" % (timeout, what))
    return got[0]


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


# Set by scripts/sanitize.sh. A sanitizer's allocator keeps freed memory back and pads every
# block, so a process's RSS no longer tells whether the program bounds its memory: the bounds are
# checked in the ordinary build, and a sanitized run drives the same paths for the sanitizer.
SANITIZER = os.environ.get("TAMRINET_SANITIZER", "")


def check_memory_growth(test, grown_kib, bound_kib, what):
    """Fails `test` when grown_kib reaches bound_kib, unless a sanitizer's allocator is in use."""
    if SANITIZER:
        print("%s: %d KiB (not checked under the %s sanitizer)" % (what, grown_kib, SANITIZER))
        return
    test.assertLess(grown_kib, bound_kib, "%s: %d KiB" % (what, grown_kib))


def open_descriptors(pid):
    """How many file descriptors a process holds open."""
    return len(os.listdir("/proc/%d/fd" % pid))


# How the sanitizers of scripts/sanitize.sh's builds begin a report. UBSan in GCC writes only to
# standard error, so a process's standard error is where every report is found.
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     ": runtime error: ")


def sanitizer_report(text):
    """The sanitizer report (from its first line on, bounded) in text, or None."""
    found = [i for i in (text.find(m) for m in SANITIZER_MARKERS) if i >= 0]
    if not found:
        return None
    start = text.rfind("\n", 0, min(found)) + 1
    return text[start:start + 8000]


def check_no_sanitizer_report(text, who):
    """Fails naming `who` with the report when text (a process's standard error) holds one."""
    report = sanitizer_report(text)
    if report is not None:
        raise AssertionError("%s: sanitizer report:\n%s" % (who, report))
