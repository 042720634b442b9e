"""What the soak and load tests share: the switch between their short and long variants, a
process's figures from /proc, and the figure lines they print for a report.

TAMRINET_SOAK=1 selects the long variants (200 tunnel cycles, a 10-minute transfer, the 70 s
idle time-out waited out); without it each test runs a short variant sized for the default run.
CMake reads the same variable when it configures (tests/e2e/CMakeLists.txt) to give the long
variants their time limits, and passes what it read as TAMRINET_SOAK_CONFIGURED, so that a long
run under a build configured for short ones stops at once instead of at its time limit.
"""

import os
import sys

from . import support

LONG = os.environ.get("TAMRINET_SOAK") == "1"


def pick(short, long):
    """The short variant's value, or the long one's under TAMRINET_SOAK=1."""
    return long if LONG else short


def check_configured():
    """Ends the run when TAMRINET_SOAK=1 meets a CTest time limit set for the short variants."""
    if LONG and os.environ.get("TAMRINET_SOAK_CONFIGURED", "1") != "1":
        sys.exit("TAMRINET_SOAK=1, but the build was configured without it, so CTest's time "
                 "limits are the short variants': configure again with TAMRINET_SOAK=1 set")


def process_figures(pid):
    """{"rss_kib", "fds"} of a running process."""
    return {"rss_kib": support.resident_kib(pid), "fds": support.open_descriptors(pid)}


def quiet_figures(pid):
    """process_figures once the descriptor count has stood still for a moment: a server closes
    its end of a connection a little after its client."""
    last = [-1]

    def still():
        now = support.open_descriptors(pid)
        same, last[0] = now == last[0], now
        return same
    support.wait_until(still, "the descriptor count of process %d to settle" % pid, interval=0.3)
    return process_figures(pid)


def figure(test, **values):
    """One line of figures for the report, in the test's output: "figure <test>: k=v ..."."""
    print("figure %s: %s" % (test, " ".join("%s=%s" % item for item in values.items())), flush=True)


def percentile(samples, p):
    """The p-th percentile (0..100) of the samples, nearest rank."""
    ordered = sorted(samples)
    rank = max(0, min(len(ordered) - 1, int(round(p / 100 * len(ordered) + 0.5)) - 1))
    return ordered[rank]
