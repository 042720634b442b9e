"""A few lines of this test process inside one of the test namespaces.

A socket belongs to the network namespace it was made in, whatever the thread that uses it later,
so a test makes its sockets inside `entered(ns)` and talks through them from anywhere: a
WebSocket client to a gateway on gw's own loopback, a packet socket on the guest's TAP or on a
device the gateway made in gw. setns() moves the calling thread only.
"""

import contextlib
import ctypes
import os

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _set_network_namespace(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))


@contextlib.contextmanager
def entered(ns):
    """This thread in the named namespace (ip netns) for the block, back home after it."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        target = os.open(os.path.join("/run/netns", ns), os.O_RDONLY)
        try:
            _set_network_namespace(target)
        finally:
            os.close(target)
        try:
            yield
        finally:
            _set_network_namespace(home)
    finally:
        os.close(home)
