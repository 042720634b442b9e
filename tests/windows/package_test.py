#!/usr/bin/env python3
"""The Windows release zip: scripts/windows/package.sh packs exactly the exe that was built, into a
zip named after its version, with the Windows notes and the start script with CR LF line ends,
the licence texts of what the exe links statically (OpenSSL's and nghttp2's naming the versions
built), and the repository's files a user needs beside the exe (the README, the page clients,
the example page's files that need no build and its session helper, the Python examples),
unchanged at their paths.

Usage: package_test.py PATH_TO_package.sh BUILD_FOLDER
"""

import glob
import os
import re
import subprocess
import sys
import unittest
import zipfile

PACKAGE = BUILD = None

# Each licence file and a phrase that shows it is that licence's text and not an empty stand-in.
LICENCES = {
    "licences/openssl.txt": b"Apache License",
    "licences/nghttp2.txt": b"Tatsuhiro Tsujikawa",
    "licences/boost.txt": b"Boost Software License",
    "licences/mingw-w64-runtime-and-winpthreads.txt": b"winpthreads",
    "licences/gcc-runtime-library-exception.txt": b"GCC RUNTIME LIBRARY EXCEPTION",
}


# Repository files the zip carries as they are; each pattern must match at least one file.
REPO_FILES = ("README.md", "clients/web/*.js", "examples/vm/index.html", "examples/vm/vm.js",
              "examples/vm/package.json", "examples/vm/package-lock.json", "examples/python/*.py",
              "scripts/vm/page_server.py")


def repo_files(root):
    found = []
    for pattern in REPO_FILES:
        matches = sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, pattern)))
        assert matches, f"{pattern} matches nothing in {root}"
        found += matches
    return found


def build_version():
    with open(os.path.join(BUILD, "generated", "version.txt")) as f:
        return f.read().strip()


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        done = subprocess.run([PACKAGE, BUILD], capture_output=True, timeout=300)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        cls.path = done.stdout.decode().strip().splitlines()[-1]
        cls.root = os.path.abspath(os.path.join(os.path.dirname(PACKAGE), "..", ".."))

    def test_the_zip_holds_exactly_the_release_files(self):
        self.assertEqual(self.path, os.path.join(BUILD, "tamrinet-gateway-%s-windows-x86_64.zip"
                                                 % build_version()))
        carried = repo_files(self.root)
        licences = dict(LICENCES)
        if os.path.exists(os.path.join(self.root, "LICENSE")):
            licences["licences/tamrinet-gateway.txt"] = b"Permission is hereby granted"
        with zipfile.ZipFile(self.path) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(sorted(z.namelist()),
                             sorted(["tamrinet-gateway.exe", "README-windows.txt", "start-gateway.cmd",
                                     *licences,
                                     *carried]))
            with open(os.path.join(BUILD, "tamrinet-gateway.exe"), "rb") as f:
                self.assertEqual(z.read("tamrinet-gateway.exe"), f.read())
            for name in carried:
                with self.subTest(file=name), open(os.path.join(self.root, name), "rb") as f:
                    self.assertEqual(z.read(name), f.read())
            for name, phrase in licences.items():
                with self.subTest(licence=name):
                    self.assertIn(phrase, z.read(name))

    def test_built_libraries_named_by_the_versions_built(self):
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            deps = re.search(r"^TAMRINET_WINDOWS_DEPS_PREFIX:STRING=(.*)$", f.read(), re.M).group(1)
        with zipfile.ZipFile(self.path) as z:
            for folder, name in zip(deps.split(";"), ("openssl.txt", "nghttp2.txt")):
                with self.subTest(licence=name), open(os.path.join(folder, ".built")) as f:
                    built = f.read().strip()
                    self.assertIn(built, os.path.basename(folder))
                    first = z.read("licences/" + name).split(b"\n")[0].decode()
                    self.assertIn("version %s," % built, first)

    def test_start_script(self):
        with zipfile.ZipFile(self.path) as z:
            script = z.read("start-gateway.cmd")
        for line in script.split(b"\n")[:-1]:
            self.assertTrue(line.endswith(b"\r"), line)
        self.assertIn(b"tamrinet gateway %s;" % build_version().encode(), script)
        self.assertIn(b'set "TAMRINET_LISTEN=127.0.0.1:8086"', script)
        self.assertIn(b'"%~dp0tamrinet-gateway.exe" -listen "%TAMRINET_LISTEN%" -admin-token-file '
                      b'"%TOKEN_FILE%"', script)

    def test_the_windows_notes(self):
        with zipfile.ZipFile(self.path) as z:
            readme = z.read("README-windows.txt")
        for line in readme.split(b"\n")[:-1]:
            self.assertTrue(line.endswith(b"\r"), line)
        needed = (b"wintun.dll", b"HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts",
                  b"tamrinet-native-host.exe", b"Invoke-RestMethod", b"New-NetIPAddress",
                  b"New-NetNat", b"README.md", b"examples\\python\\ws_origin_check.py",
                  b"examples\\python\\native_host_driver.py", b"scripts\\vm\\page_server.py")
        self.assertEqual([n for n in needed if n not in readme], [])
        # A gateway started in a window of its own takes its start-up error with it when it ends.
        self.assertNotIn(b"Start-Process", readme)
        # The gateway's port in every example is the one the main README starts it on.
        with open(os.path.join(self.root, "README.md"), "rb") as f:
            main_port = re.search(rb"start the gateway on 127\.0\.0\.1:(\d+)", f.read()).group(1)
        ports = re.findall(rb"(?:(?<!-)-listen |--gateway http://|Uri http://|RestMethod http://)"
                           rb"127\.0\.0\.1:(\d+)", readme)
        self.assertGreaterEqual(len(ports), 4)
        self.assertEqual(set(ports), {main_port})


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: package_test.py PATH_TO_package.sh BUILD_FOLDER")
    PACKAGE, BUILD = sys.argv[1], os.path.abspath(sys.argv[2])
    del sys.argv[1:]
    unittest.main(verbosity=2)
