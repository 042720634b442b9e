"""What the end-to-end and process tests share: the gateway process and raw HTTP to it
(gateway_server), the namespace topology (topology, netns), the TAP bridge (bridge), test
certificates (certificates), frames and their parsers (frames, h2_frames, raw_websocket), the
tunnel's process tests (tunnel_gateway), the native backend's topology (native_topology), the
browser tests' pieces (browser, page_origin), the browser VM (browser_vm), soak figures (soak)
and the byte streams the TCP peers exchange (tcp_payload).

The programs that run inside the namespaces (servers, clients, the faulty wire, the DHCP
client's script) live beside this package in peers/; peer() gives their paths.
"""

import os

E2E_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS_DIR = os.path.join(E2E_DIR, "peers")
REPO_DIR = os.path.dirname(os.path.dirname(E2E_DIR))


def peer(name):
    """The path of a program of peers/ (tcp_servers.py, udhcpc_script.sh, ...)."""
    return os.path.join(PEERS_DIR, name)


def program_argument(default="build/tamrinet-gateway"):
    """The test's first argument (the program, or the build folder), taken off the command line
    so that unittest sees only its own."""
    import sys
    return os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else default)
