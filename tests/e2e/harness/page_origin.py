"""A folder served over HTTP on 127.0.0.1 at a port of its own, for the browser tests: one origin
per server."""
import functools
import http.server
import threading


class quietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class pageServer:
    """Serves `folder` on 127.0.0.1; `origin` is what a page from it sends as its Origin."""

    def __init__(self, folder):
        handler = functools.partial(quietHandler, directory=folder)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.origin = f"http://127.0.0.1:{self.httpd.server_port}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
