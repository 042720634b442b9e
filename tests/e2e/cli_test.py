#!/usr/bin/env python3
"""Process tests of the program's command line, start-up checks and mode choice.

Usage: cli_test.py PATH_TO_tamrinet-gateway

Every run is bounded by a time-out; the only network use is a server on a loopback port.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from harness import support
from harness.gateway_server import LOG_PREFIX, clean_env, free_loopback_port

BINARY = None  # set from the command line
RUN_TIMEOUT = 20
TOKEN_MISSING = "set -admin-token/TAMRINET_ADMIN_TOKEN (recommended) or a legacy -token"


def run(args, env=None, program=None):
    """Runs the program with standard input at its end; returns (status, stdout, stderr)."""
    program = program or BINARY
    done = subprocess.run(
        [program, *args],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        env=env if env is not None else clean_env(),
        timeout=RUN_TIMEOUT,
    )
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def log_line(message):
    """A whole standard-error output of exactly one log line."""
    return re.compile("^" + LOG_PREFIX + re.escape(message) + "\n$")


class CommandLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        status, out, err = run(["-h"])
        assert status == 0, (status, err)
        cls.usage = err

    def test_help_prints_usage_and_exits_0(self):
        self.assertTrue(self.usage.startswith("Usage of %s:\n" % BINARY), self.usage[:200])
        self.assertIn("  -max-session-ttl duration\n    \tmaximum secure-session lifetime (default 1h0m0s)\n", self.usage)
        for args in (["--help"], ["-help"], ["--h"], ["-tap", "x", "-h"]):
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual(status, 0)
                self.assertEqual(out, "")
                self.assertEqual(err, self.usage)

    def test_environment_tokens_are_never_printed(self):
        env = clean_env(TAMRINET_TOKEN="legacy-secret-value", TAMRINET_ADMIN_TOKEN="admin-secret-value")
        status, _, err = run(["-h"], env=env)
        self.assertEqual(status, 0)
        self.assertEqual(err, self.usage)
        status, _, err = run(["-bogus"], env=env)
        self.assertEqual(status, 2)
        self.assertNotIn("secret-value", err)

    def test_parse_errors_print_one_line_then_usage_and_exit_2(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["--x=1"], "flag provided but not defined: -x"),
            (["---x"], "bad flag syntax: ---x"),
            (["-=x"], "bad flag syntax: -=x"),
            (["-listen"], "flag needs an argument: -listen"),
            (["-session-ttl", "5"], 'invalid value "5" for flag -session-ttl: parse error'),
            (["-max-session-ttl=1d"], 'invalid value "1d" for flag -max-session-ttl: parse error'),
            (["-max-session-bytes", "18446744073709551616"],
             'invalid value "18446744073709551616" for flag -max-session-bytes: value out of range'),
            (["-max-session-bytes=-1"], 'invalid value "-1" for flag -max-session-bytes: parse error'),
            (["-allow-query-token=yes"], 'invalid boolean value "yes" for -allow-query-token: parse error'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertEqual(err, message + "\n" + self.usage)


class ServerStartTest(unittest.TestCase):
    """Start-up checks of server mode that end the process before it serves."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def file(self, name, content):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(content.encode())
        return path

    def assertFatal(self, args, message, env=None):
        status, out, err = run(args, env=env)
        self.assertEqual(status, 1, err)
        self.assertEqual(out, "")
        self.assertRegex(err, log_line(message))

    def test_no_token_is_fatal(self):
        self.assertFatal([], TOKEN_MISSING)
        self.assertFatal([], TOKEN_MISSING, env=clean_env(TAMRINET_TOKEN="", TAMRINET_ADMIN_TOKEN=""))

    def test_token_file_replaces_option_and_environment(self):
        blank = self.file("blank", " \r\n\t\n")
        # A file of white space leaves the admin token empty, whatever else gave one.
        self.assertFatal(["-admin-token", "from-flag", "-admin-token-file", blank], TOKEN_MISSING)
        self.assertFatal(["-admin-token-file", blank], TOKEN_MISSING,
                         env=clean_env(TAMRINET_ADMIN_TOKEN="from-env"))
        self.assertFatal(["-token", "legacy", "-token-file", blank], TOKEN_MISSING)
        # A token that survives trimming passes the token check; the bad guest network is next.
        real = self.file("real", "\n  file-token \n")
        self.assertFatal(["-admin-token-file", real, "-guest-network", "bad"], 'invalid -guest-network: "bad"')
        self.assertFatal(["-token-file", real, "-guest-network", "bad"], 'invalid -guest-network: "bad"')

    def test_unreadable_token_files(self):
        missing = os.path.join(self.dir.name, "missing")
        self.assertFatal(["-admin-token-file", missing],
                         "read admin token file: open %s: no such file or directory" % missing)
        self.assertFatal(["-admin-token", "a", "-token-file", missing],
                         "read browser token file: open %s: no such file or directory" % missing)
        self.assertFatal(["-admin-token-file", self.dir.name],
                         "read admin token file: read %s: is a directory" % self.dir.name)

    def test_invalid_guest_network(self):
        env = clean_env(TAMRINET_ADMIN_TOKEN="admin")
        for value, quoted in [
            ("::/0", '"::/0"'),
            ("10.77.0.0", '"10.77.0.0"'),
            ("::ffff:10.77.0.0/120", '"::ffff:10.77.0.0/120"'),
            ("10.77.0.0/33", '"10.77.0.0/33"'),
            ("", '""'),
            ('a"b\tc', r'"a\"b\tc"'),
        ]:
            with self.subTest(value=value):
                self.assertFatal(["-guest-network", value], "invalid -guest-network: " + quoted, env=env)

    def test_arguments_after_first_non_option_are_ignored(self):
        env = clean_env(TAMRINET_ADMIN_TOKEN="admin")
        self.assertFatal(["-guest-network", "bad", "chrome-extension://abc/", "--parent-window=0",
                          "-guest-network", "10.0.0.0/8", "-bogus"],
                         'invalid -guest-network: "bad"', env=env)
        self.assertFatal(["-guest-network=bad", "--", "-h"], 'invalid -guest-network: "bad"', env=env)


class ModeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def named(self, name):
        link = os.path.join(self.dir.name, name)
        os.symlink(os.path.abspath(BINARY), link)
        return link

    def assertNativeMessaging(self, status, out, err):
        self.assertNotIn(TOKEN_MISSING, err)
        # Input ends at once: the host ends without error and says nothing.
        self.assertEqual((status, out, err), (0, "", ""))

    def test_program_name_selects_native_messaging(self):
        for name in ("TAMRINET-NATIVE-HOST.EXE", "Tamrinet-Native-Host-x64.exe", "tamrinet-native-host"):
            with self.subTest(name=name):
                self.assertNativeMessaging(*run([], program=self.named(name)))

    def test_native_messaging_ignores_browser_arguments(self):
        link = self.named("tamrinet-native-host")
        self.assertNativeMessaging(*run(["chrome-extension://abcdefghijklmnop/", "--parent-window=0"],
                                        program=link))

    def test_other_program_names_run_the_server(self):
        for name in ("my-tamrinet-native-host.exe", "tamrinet-native-hos"):
            with self.subTest(name=name):
                status, out, err = run([], program=self.named(name))
                self.assertEqual(status, 1)
                self.assertRegex(err, log_line(TOKEN_MISSING))

    def test_native_messaging_wins_over_adapter_preparation(self):
        self.assertNativeMessaging(*run(["-prepare-adapter", "-native-messaging", "-backend", "bogus"]))

    def test_adapter_preparation_with_unknown_backend(self):
        # No token is needed in this mode; only the backend name decides.
        for backend, quoted in [("Native", '"Native"'), (" userspace", '" userspace"'), ("", '""'),
                                ("tap\x01", r'"tap\x01"')]:
            with self.subTest(backend=backend):
                status, out, err = run(["-prepare-adapter", "-backend", backend])
                self.assertEqual(status, 1)
                self.assertRegex(err, log_line("unknown packet backend " + quoted))

    def test_adapter_preparation_userspace(self):
        status, out, err = run(["-prepare-adapter", "-tap", "vm-tap-1"])
        self.assertEqual(status, 0, err)
        self.assertRegex(err, re.compile("(^|\n)" + LOG_PREFIX + re.escape("adapter vm-tap-1 is ready") + "\n$"))


# Straight to loopback, whatever proxy the environment names.
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class ServerTest(unittest.TestCase):
    """The token file's trimmed content is the admin token the running server checks."""

    def test_trimmed_token_file_authorises_session_creation(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "admin-token")
            with open(path, "w") as f:
                f.write("\r\n  admin-token-from-file \u3000\n")
            port = free_loopback_port()
            listen = "127.0.0.1:%d" % port
            proc = subprocess.Popen([BINARY, "-admin-token", "ignored", "-admin-token-file", path, "-listen", listen],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    env=clean_env())
            try:
                line = support.read_line(proc.stderr, "the gateway's first log line").decode()
                self.assertRegex(line, "^" + LOG_PREFIX + re.escape(
                    "tamri network gateway listening on %s (userspace, no administrator rights required)" % listen)
                    + "\n$")
                self.assertEqual(self.post(port, "Bearer admin-token-from-file"), 201)
                self.assertEqual(self.post(port, "Bearer ignored"), 401)
                self.assertEqual(self.post(port, "Bearer  admin-token-from-file "), 401)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=RUN_TIMEOUT), 0)
                rest = proc.stderr.read().decode()
                self.assertNotIn("admin-token-from-file", rest)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait(timeout=RUN_TIMEOUT)
                proc.stderr.close()

    def post(self, port, authorization):
        request = urllib.request.Request("http://127.0.0.1:%d/v1/sessions" % port, data=b"", method="POST",
                                         headers={"Authorization": authorization})
        # The listening line comes before the socket is open: retry a refused connection a while.
        for _ in range(100):
            try:
                with NO_PROXY.open(request, timeout=RUN_TIMEOUT) as response:
                    return response.status
            except urllib.error.HTTPError as e:
                return e.code
            except urllib.error.URLError as e:
                if not isinstance(e.reason, ConnectionRefusedError):
                    raise
                time.sleep(0.05)
        self.fail("the server never accepted a connection")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: cli_test.py PATH_TO_PROGRAM")
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
