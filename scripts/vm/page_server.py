#!/usr/bin/env python3
"""The browser VM page's web server and its trusted session helper, on loopback.

Usage: page_server.py --gateway http://127.0.0.1:8086 --admin-token-file FILE
                      [--guest DIR] [--listen 127.0.0.1:0] [--ttl SECONDS]

Serves the example page (/ leads to /examples/vm/index.html), the client module (/clients/web/),
the guest's files (/guest/: --guest, by default examples/vm/guest beside the page when the VM
download, tamrinet-vm-<version>.zip, was unpacked there, else the cache of
scripts/vm/build-guest.sh) and, on POST /session, a fresh session for
the page: it asks the gateway's administration API with the admin token, bound to this server's
own origin, and adds the tunnel's URL as "url". The admin token never leaves this process.
Sessions go only to this server's own pages: a POST whose Origin is not this server's origin, or
whose Host is not the address it serves (a name rebound to loopback by another site), gets 403
and no session.
Every answer makes the page cross-origin isolated (Cross-Origin-Opener-Policy and
Cross-Origin-Embedder-Policy), which gives it a finer clock: see ISOLATION.
Prints "ready <page URL>" once it listens.
"""
import argparse
import http.server
import json
import os
import posixpath
import sys
import urllib.request

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVED = ("/examples/vm/", "/clients/web/")  # folders of the clone the page may load
ADMIN_TIMEOUT = 10
# The emulated machine's clock is the page's performance.now(), which a browser steps by 100 us
# unless the page is cross-origin isolated (then 5 us). In 100 us steps the guest reads the same
# time twice often enough that busybox nslookup gives its A and AAAA queries one ID (glibc makes
# the ID from the clock) and then takes the AAAA answer, which comes first, for the A query's.
# "credentialless" still lets a page load a script from elsewhere (the v86 parameter) without a
# Cross-Origin-Resource-Policy header.
ISOLATION = (("Cross-Origin-Opener-Policy", "same-origin"),
             ("Cross-Origin-Embedder-Policy", "credentialless"))


class handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript",
                      ".mjs": "text/javascript"}

    def log_message(self, *args):
        pass

    def end_headers(self):
        for name, value in ISOLATION:
            self.send_header(name, value)
        super().end_headers()

    def translate_path(self, path):
        path = posixpath.normpath(path.split("?", 1)[0].split("#", 1)[0])
        if path.startswith("/guest/"):
            return os.path.join(self.server.guest, path[len("/guest/"):])
        if any(path.startswith(folder) for folder in SERVED):
            return os.path.join(REPO, path.lstrip("/"))
        return os.path.join(REPO, "nothing-here")

    def do_GET(self):
        if self.path.split("?", 1)[0] == "/":
            self.send_response(302)
            self.send_header("Location", "/examples/vm/index.html" + self.path[1:])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def do_POST(self):
        if self.path != "/session":
            self.send_error(404)
            return
        # Any web page the user visits can POST here; a browser names the page in Origin, and
        # the Host a rebound name would carry is not ours.
        if (self.headers.get("Origin") != self.server.origin
                or self.headers.get("Host") != self.server.authority):
            self.send_error(403, "sessions are for this server's own pages")
            return
        status, body = self.server.new_session()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class pageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, gateway, token, guest, ttl):
        super().__init__(address, handler)
        self.gateway, self.token, self.guest, self.ttl = gateway.rstrip("/"), token, guest, ttl
        self.authority = f"{self.server_address[0]}:{self.server_address[1]}"
        self.origin = "http://" + self.authority

    def new_session(self):
        request = urllib.request.Request(
            self.gateway + "/v1/sessions", method="POST",
            data=json.dumps({"origin": self.origin, "ttlSeconds": self.ttl}).encode(),
            headers={"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=ADMIN_TIMEOUT) as answer:
                session = json.load(answer)
        except OSError as e:
            return 502, json.dumps({"error": f"the gateway gave no session: {e}"}).encode()
        ws = "ws" + self.gateway[len("http"):] + "/v1/ethernet"
        session["url"] = ws
        return 200, json.dumps(session).encode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gateway", default="http://127.0.0.1:8086")
    parser.add_argument("--admin-token-file", required=True)
    unpacked = os.path.join(REPO, "examples", "vm", "guest")
    parser.add_argument("--guest", default=unpacked if os.path.isfile(os.path.join(unpacked, "bzImage"))
                        else os.environ.get("TAMRINET_VM_CACHE", "/var/cache/tamrinet/vm-guest"))
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--ttl", type=int, default=600)
    args = parser.parse_args()
    with open(args.admin_token_file) as f:
        token = f.read().strip()
    host, port = args.listen.rsplit(":", 1)
    server = pageServer((host, int(port)), args.gateway, token, os.path.abspath(args.guest), args.ttl)
    print(f"ready {server.origin}/examples/vm/index.html", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
