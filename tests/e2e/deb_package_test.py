#!/usr/bin/env python3
"""The Debian package of scripts/package-deb.sh: named after the version built, its control
data (dependencies as dpkg-shlibdeps reads them), its files, a stripped program, no lintian
error or warning, and, unpacked by dpkg into a throwaway root, a program that answers -h and a
helper whose manifests lead a browser to a host that answers "open". Nothing is installed on
this machine and no unit is enabled.

Usage: deb_package_test.py PATH_TO_package-deb.sh BUILD_DIR
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

PACKAGE_SCRIPT = BUILD = None
RUN_TIMEOUT = 120
EXTENSION = "abcdefghijklmnopabcdefghijklmnop"
FIREFOX_ADDON = "vm@example.org"
HOST = "com.tamrinet.gateway"
FILES = {
    "usr/bin/tamrinet-gateway", "usr/bin/tamrinet-register-native-host",
    "usr/lib/tamrinet/tamrinet-native-host",
    "usr/lib/systemd/system/tamrinet-gateway.service",
    "usr/lib/systemd/system/tamrinet-gateway@.service",
    "usr/share/doc/tamrinet-gateway/README.md", "usr/share/doc/tamrinet-gateway/copyright",
    "usr/share/doc/tamrinet-gateway/changelog.gz",
    "usr/share/man/man1/tamrinet-gateway.1.gz", "usr/share/man/man1/tamrinet-register-native-host.1.gz",
    "usr/share/tamrinet/clients/web/tamrinet-client.js", "usr/share/tamrinet/clients/web/tamrinet-native.js",
    "usr/share/tamrinet/examples/vm/index.html", "usr/share/tamrinet/examples/vm/vm.js",
    "usr/share/tamrinet/examples/vm/package.json", "usr/share/tamrinet/examples/vm/package-lock.json",
    "usr/share/tamrinet/examples/python/native_host_driver.py",
    "usr/share/tamrinet/examples/python/ws_origin_check.py",
    "usr/share/tamrinet/scripts/vm/page_server.py",
}


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, timeout=RUN_TIMEOUT, **kwargs)


def open_host(program, *args):
    """Sends "open" to a native messaging host as a browser starts it; its first answer."""
    proc = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    body = b'{"type":"open"}'
    try:
        out, _ = proc.communicate(struct.pack("<I", len(body)) + body, timeout=RUN_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert len(out) >= 4, out
    return out[4:4 + struct.unpack("<I", out[:4])[0]]


class DebPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        done = run(PACKAGE_SCRIPT, BUILD)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        cls.deb = done.stdout.decode().strip().splitlines()[-1]
        with open(os.path.join(BUILD, "generated", "version.txt")) as f:
            cls.version = f.read().strip()
        cls.arch = run("dpkg", "--print-architecture").stdout.decode().strip()
        cls.scratch = tempfile.mkdtemp(prefix="tamrinet-deb-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def field(self, name):
        done = run("dpkg-deb", "--field", self.deb, name)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.decode().strip()

    def test_name_and_control(self):
        self.assertEqual(os.path.basename(self.deb),
                         "tamrinet-gateway_%s_%s.deb" % (self.version, self.arch))
        self.assertEqual(self.field("Package"), "tamrinet-gateway")
        self.assertEqual(self.field("Version"), self.version)
        self.assertEqual(self.field("Architecture"), self.arch)
        depends = self.field("Depends")
        for library in ("libc6", "libssl3", "libnghttp2-14", "libboost-json1.81.0", "libstdc++6"):
            self.assertIn(library, depends)
        info = run("dpkg-deb", "--info", self.deb).stdout.decode()
        self.assertIn("md5sums", info)
        # No maintainer script: nothing is enabled or started at installation.
        for script in ("postinst", "preinst", "prerm", "postrm"):
            self.assertNotIn(" " + script, info)

    def test_contents_and_a_stripped_program(self):
        listing = run("dpkg-deb", "--contents", self.deb).stdout.decode().splitlines()
        files = {line.split()[5][2:] for line in listing if not line.startswith("d")}
        self.assertEqual(files, FILES)
        link = [line for line in listing if "tamrinet-native-host ->" in line]
        self.assertEqual(len(link), 1)
        self.assertTrue(link[0].endswith("-> ../../bin/tamrinet-gateway"), link)
        unpacked = os.path.join(self.scratch, "contents")
        self.assertEqual(run("dpkg-deb", "-x", self.deb, unpacked).returncode, 0)
        sections = run("readelf", "-S", os.path.join(unpacked, "usr/bin/tamrinet-gateway")).stdout
        self.assertNotIn(b".debug_info", sections)
        self.assertNotIn(b".symtab", sections)
        for unit in ("tamrinet-gateway.service", "tamrinet-gateway@.service"):
            with self.subTest(unit=unit), open(os.path.join(unpacked, "usr/lib/systemd/system", unit)) as f:
                self.assertIn('ExecStart="/usr/bin/tamrinet-gateway" ', f.read())

    def test_lintian_finds_no_error_or_warning(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        done = run("lintian", "--tag-display-limit", "0", self.deb)
        findings = [line for line in done.stdout.decode().splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(findings, [])
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_unpacked_into_a_throwaway_root(self):
        root = os.path.join(self.scratch, "root")
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
            os.makedirs(os.path.join(root, folder))
        for name in ("status", "available"):
            open(os.path.join(root, "var/lib/dpkg", name), "w").close()
        done = run("dpkg", "--root=" + root, "--force-depends", "--force-not-root", "--install", self.deb)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        status = run("dpkg", "--root=" + root, "--status", "tamrinet-gateway").stdout.decode()
        self.assertIn("Status: install ok installed", status)
        self.assertFalse(os.path.exists(os.path.join(root, "etc/systemd/system/multi-user.target.wants")))

        program = os.path.join(root, "usr/bin/tamrinet-gateway")
        done = run(program, "-h")
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stderr.startswith(b"Usage of %s:\n" % program.encode()), done.stderr[:200])
        self.assertIn(b"  -listen string\n", done.stderr)

        home = os.path.join(self.scratch, "home")
        os.makedirs(home)
        env = {"HOME": home, "PATH": os.environ["PATH"]}
        host = os.path.join(root, "usr/lib/tamrinet/tamrinet-native-host")
        helper = os.path.join(root, "usr/bin/tamrinet-register-native-host")
        done = run(helper, "--program", host, "--chrome-extension", EXTENSION,
                   "--firefox-extension", FIREFOX_ADDON, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        manifests = {
            ".config/chromium/NativeMessagingHosts": ("allowed_origins", "chrome-extension://%s/" % EXTENSION),
            ".config/google-chrome/NativeMessagingHosts": ("allowed_origins", "chrome-extension://%s/" % EXTENSION),
            ".mozilla/native-messaging-hosts": ("allowed_extensions", FIREFOX_ADDON),
        }
        for folder, (key, allowed) in manifests.items():
            with self.subTest(folder=folder):
                with open(os.path.join(home, folder, HOST + ".json")) as f:
                    manifest = json.load(f)
                self.assertEqual((manifest["name"], manifest["type"], manifest[key]), (HOST, "stdio", [allowed]))
                # Chrome passes the caller's origin, Firefox the manifest's path and the add-on id.
                args = [allowed] if key == "allowed_origins" else [os.path.join(home, folder, HOST + ".json"), allowed]
                self.assertEqual(open_host(manifest["path"], *args), b'{"type":"ready"}')

        for bad in (["--chrome-extension", 'x", "y'], ["--firefox-extension", 'a"b'],
                    ["--name", "Not A Name", "--chrome-extension", EXTENSION],
                    ["--program", program, "--chrome-extension", EXTENSION]):
            with self.subTest(refused=bad):
                self.assertEqual(run(helper, *bad, env=env).returncode, 2)
        done = run(helper, "--remove", env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        for folder in manifests:
            self.assertFalse(os.path.exists(os.path.join(home, folder, HOST + ".json")))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    PACKAGE_SCRIPT, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    del sys.argv[1:]
    unittest.main(verbosity=2)
