#!/usr/bin/env python3
"""The Windows installer under wine, in a wine prefix of its own: a silent install for the
current user and one for all users put the program, the release's files and the host manifest
in place, register the native messaging host for Chrome, Chromium and Edge, add the Start-menu
entries and the user's admin token; the gateway started from the Start menu serves /health; the
host found as a browser finds it (registry key, manifest, its path beside the manifest, the
extension among allowed_origins) answers "open" with "ready"; and the silent uninstall leaves no
file and no registry entry of it behind. An origin that is no extension's stops the setup with
status 2 before it installs anything.

Usage: installer_test.py WINE_RUNNER PATH_TO_installer.sh BUILD_FOLDER
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness.gateway_server import clean_env, free_loopback_port  # noqa: E402

RUN_TIMEOUT = 120
RUNNER = INSTALLER_SCRIPT = BUILD = None
EXTENSIONS = ["abcdefghijklmnopabcdefghijklmnop", "ponmlkjihgfedcbaponmlkjihgfedcba"]
HOST = "com.tamrinet.gateway"
HOST_KEYS = [r"Software\Google\Chrome\NativeMessagingHosts",
             r"Software\Chromium\NativeMessagingHosts",
             r"Software\Microsoft\Edge\NativeMessagingHosts"]
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
SHORTCUTS = ["tamrinet gateway.lnk", "tamrinet README.lnk", "tamrinet guide (README.md).lnk",
             "Uninstall tamrinet gateway.lnk"]


class Prefix:
    """A wine prefix of the test's own; every program of it is ended with its wine server."""

    def __init__(self, folder):
        self.folder = folder
        subprocess.run([RUNNER, folder, "--init"], env=self.env(), check=True, timeout=RUN_TIMEOUT)

    def env(self, **extra):
        # winemenubuilder would copy the Start-menu entries into this machine's own desktop menus.
        return clean_env(WINEPREFIX=self.folder, WINEDEBUG="-all",
                         WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", **extra)

    def wine(self, *args, **extra):
        done = subprocess.run(["wine", *args], env=self.env(**extra), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=RUN_TIMEOUT)
        return done.returncode, done.stdout.decode(errors="replace")

    def settle(self):
        """Waits until every program of the prefix has ended (a silent uninstaller goes on in a
        copy of itself after the first has returned)."""
        subprocess.run(["wineserver", "-w"], env=self.env(), timeout=RUN_TIMEOUT)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env(), timeout=RUN_TIMEOUT)
        self.settle()

    def unix(self, path):
        assert re.match(r"^[Cc]:\\", path), path
        return os.path.join(self.folder, "drive_c", path[3:].replace("\\", "/"))

    def default_value(self, key):
        """The default value of a registry key, or None when the key is missing."""
        status, out = self.wine("reg", "query", key, "/ve")
        if status != 0:
            return None
        match = re.search(r"\(Default\)\s+REG_SZ\s+(.*)", out)
        return match.group(1).strip() if match else ""

    def ours_in_registry(self):
        """The registry's keys and values that name this product or sit under a browser's hosts,
        as the wine server keeps them in the prefix's files."""
        self.settle()
        found = set()
        for name in ("user.reg", "system.reg"):
            key = None
            with open(os.path.join(self.folder, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    if line.startswith("["):
                        key = line.split("]")[0][1:]
                        if "tamrinet" in key.lower() or "nativemessaginghosts" in key.lower():
                            found.add((name, key))
                    elif key and "tamrinet" in line.lower():
                        found.add((name, key, line.strip()))
        return found

    def files(self):
        found = set()
        drive = os.path.join(self.folder, "drive_c")
        for folder, dirs, names in os.walk(drive):
            rel = os.path.relpath(folder, drive)
            if rel == "windows" or rel.startswith("windows" + os.sep) or "Temp" in rel.split(os.sep):
                dirs[:] = []
                continue
            found.update(os.path.join(rel, n) for n in dirs + names)
        return found


def native_host_open(command, env):
    """Sends {"type":"open"} to a native messaging host started with command, as a browser does,
    and gives its first answer."""
    proc = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        body = b'{"type":"open"}'
        proc.stdin.write(struct.pack("<I", len(body)) + body)
        proc.stdin.flush()
        out = b""
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
            if len(out) >= 4 and len(out) >= 4 + struct.unpack("<I", out[:4])[0]:
                return out[4:4 + struct.unpack("<I", out[:4])[0]]
        raise AssertionError("no answer from the host: %r" % out)
    finally:
        proc.stdin.close()
        proc.wait(timeout=RUN_TIMEOUT)
        proc.stdout.close()


class InstallerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        done = subprocess.run([INSTALLER_SCRIPT, BUILD], capture_output=True, timeout=RUN_TIMEOUT)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        cls.setup = done.stdout.decode().strip().splitlines()[-1]
        with open(os.path.join(BUILD, "generated", "version.txt")) as f:
            cls.version = f.read().strip()
        cls.folder = tempfile.mkdtemp(prefix="w11r-setup-")
        cls.prefix = Prefix(os.path.join(cls.folder, "wine"))

    @classmethod
    def tearDownClass(cls):
        cls.prefix.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_setup_named_after_the_version(self):
        self.assertEqual(os.path.basename(self.setup),
                         "tamrinet-gateway-%s-windows-x86_64-setup.exe" % self.version)

    def test_an_origin_that_is_no_extension_installs_nothing(self):
        before = self.prefix.files(), self.prefix.ours_in_registry()
        for origins in ("chrome-extension://abc/", "https://example.org/", '"x", "y"',
                        "chrome-extension://" + EXTENSIONS[0].upper() + "/"):
            with self.subTest(origins=origins):
                status, _ = self.prefix.wine(self.setup, "/S", "/CURRENTUSER", "/ORIGINS=" + origins)
                self.assertEqual(status, 2)
                self.assertEqual((self.prefix.files(), self.prefix.ours_in_registry()), before)

    def test_install_use_and_uninstall(self):
        cases = [("/CURRENTUSER", "HKCU", r"C:\users\%s\AppData\Local\Programs\tamrinet",
                  r"C:\users\%s\AppData\Roaming\Microsoft\Windows\Start Menu\Programs"),
                 ("/ALLUSERS", "HKLM", r"C:\Program Files\tamrinet",
                  r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs")]
        user = os.environ.get("USER") or "root"
        for switch, root, folder, start_menu in cases:
            with self.subTest(mode=switch):
                self.install_use_and_uninstall(switch, root, folder.replace("%s", user),
                                               start_menu.replace("%s", user), user)

    def install_use_and_uninstall(self, switch, root, folder, start_menu, user):
        prefix = self.prefix
        before = prefix.files(), prefix.ours_in_registry()
        origins = "chrome-extension://%s/,%s" % tuple(EXTENSIONS)
        status, out = prefix.wine(self.setup, "/S", switch, "/AUTOSTART", "/ORIGINS=" + origins)
        self.assertEqual(status, 0, out)
        prefix.settle()

        installed = prefix.unix(folder)
        with open(os.path.join(installed, "tamrinet-gateway.exe"), "rb") as f, \
             open(os.path.join(BUILD, "tamrinet-gateway.exe"), "rb") as built:
            self.assertEqual(f.read(), built.read())
        for name in ("README.md", "README-windows.txt", "start-gateway.cmd", "uninstall.exe",
                     "licences/openssl.txt", "clients/web/tamrinet-client.js",
                     "examples/vm/vm.js", "scripts/vm/page_server.py"):
            self.assertTrue(os.path.isfile(os.path.join(installed, name)), name)
        for name in SHORTCUTS:
            self.assertTrue(os.path.isfile(os.path.join(prefix.unix(start_menu), "tamrinet gateway", name)),
                            name)
        token = os.path.join(prefix.unix(r"C:\users\%s\AppData\Local" % user), "tamrinet", "admin-token")
        with open(token) as f:
            self.assertRegex(f.read(), r"^[0-9a-f]{64}$")
        run_value = prefix.wine("reg", "query", RUN_KEY, "/v", "tamrinet-gateway")[1]
        self.assertIn(folder + r"\start-gateway.cmd", run_value)

        # The host as a browser finds it: the key's default value names the manifest, whose path
        # is relative to it, and the extension must be among allowed_origins.
        manifests = {prefix.default_value(root + "\\" + key + "\\" + HOST) for key in HOST_KEYS}
        self.assertEqual(manifests, {folder + "\\" + HOST + ".json"})
        manifest_path = prefix.unix(manifests.pop())
        with open(manifest_path) as f:
            manifest = json.load(f)
        self.assertEqual((manifest["name"], manifest["type"]), (HOST, "stdio"))
        self.assertEqual(manifest["allowed_origins"], ["chrome-extension://%s/" % e for e in EXTENSIONS])
        host = os.path.join(os.path.dirname(manifest_path), manifest["path"])
        self.assertTrue(os.path.isfile(host))
        answer = native_host_open(["wine", host, manifest["allowed_origins"][1], "--parent-window=0"],
                                  prefix.env())
        self.assertEqual(answer, b'{"type":"ready"}')

        # The Start-menu entry starts the gateway.
        port = free_loopback_port()
        starter = subprocess.Popen(["wine", "start", "/unix", os.path.join(prefix.unix(start_menu),
                                                                           "tamrinet gateway", SHORTCUTS[0])],
                                   env=prefix.env(TAMRINET_LISTEN="127.0.0.1:%d" % port),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        health = None
        deadline = time.monotonic() + RUN_TIMEOUT
        while health is None and time.monotonic() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=5) as answer:
                    health = json.load(answer)
            except OSError:
                time.sleep(0.5)
        prefix.stop()
        starter.wait(timeout=RUN_TIMEOUT)
        self.assertIsNotNone(health, "the Start-menu entry started no gateway")
        self.assertEqual(health["ok"], True)

        status, out = prefix.wine(os.path.join(installed, "uninstall.exe"), "/S")
        self.assertEqual(status, 0, out)
        prefix.settle()
        files, registry = prefix.files(), prefix.ours_in_registry()
        self.assertEqual(sorted(files - before[0]), [])
        self.assertEqual(sorted(registry ^ before[1]), [])


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    RUNNER, INSTALLER_SCRIPT, BUILD = map(os.path.abspath, sys.argv[1:4])
    del sys.argv[1:]
    unittest.main(verbosity=2)
