"""The TAP bridge (tools/tap_bridge) of a build, started in a namespace of the topology: it makes
the guest's TAP, moves it into the guest namespace and carries its frames to a userspace network
of its own, to the gateway program as a native messaging host (--native-host) or over a
gateway's /v1/ethernet (websocket()). Started once it prints "ready"; stopped by its own id."""

import os

from . import support
from . import topology as topo

TAP = "tamri-guest0"  # moved into the guest namespace, so a fixed name cannot meet another run's
READY_TIMEOUT = 20


class bridgeDidNotStart(AssertionError):
    """The bridge ended, or stayed silent, before it was ready; `log` is what it wrote."""

    def __init__(self, message, log):
        super().__init__(message)
        self.log = log


def program(build):
    return os.path.join(build, "tools", "tap_bridge")


def websocket(url, admin_token_file, *extra):
    """The bridge's arguments for a gateway's tunnel at url, asking for a session with the admin
    token in the file."""
    return ["--websocket", url, "--admin-token-file", admin_token_file, *extra]


def start(build, *args, log_path, ns=None, tap=TAP, timeout=READY_TIMEOUT, detail=None):
    """tap_bridge of build in ns (gw unless said) with args, its TAP in the guest namespace: a
    topology.background process, once ready. Raises bridgeDidNotStart with the end of its
    standard error (kept in log_path), and detail() when given, when it ends first."""
    cmd = [program(build), "--tap", tap, "--netns", topo.GUEST, *args]
    try:
        return topo.background(topo.GW if ns is None else ns, *cmd, ready_line="ready",
                               stderr_path=log_path, timeout=timeout)
    except RuntimeError as e:
        with open(log_path) as f:
            log = f.read()
        message = f"the bridge did not start ({e}):\n{support.tail(log)}"
        if detail is not None:
            message += "\n" + detail()
        raise bridgeDidNotStart(message, log) from None
