#!/usr/bin/env python3
"""The Windows release zip: scripts/windows/package.sh packs exactly the exe that was built, the
Windows notes with CR LF line ends, and the licence texts of what the exe links statically.

Usage: package_test.py PATH_TO_package.sh BUILD_FOLDER
"""

import os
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


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        done = subprocess.run([PACKAGE, BUILD], capture_output=True, timeout=300)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        cls.path = done.stdout.decode().strip().splitlines()[-1]

    def test_the_zip_holds_exactly_the_release_files(self):
        self.assertEqual(self.path, os.path.join(BUILD, "tamrinet-gateway-windows-x86_64.zip"))
        with zipfile.ZipFile(self.path) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(sorted(z.namelist()),
                             sorted(["tamrinet-gateway.exe", "README-windows.txt", *LICENCES]))
            with open(os.path.join(BUILD, "tamrinet-gateway.exe"), "rb") as f:
                self.assertEqual(z.read("tamrinet-gateway.exe"), f.read())
            readme = z.read("README-windows.txt")
            for line in readme.split(b"\n")[:-1]:
                self.assertTrue(line.endswith(b"\r"), line)
            for needed in (b"wintun.dll", b"HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts",
                           b"tamrinet-native-host.exe", b"Invoke-RestMethod"):
                self.assertIn(needed, readme)
            for name, phrase in LICENCES.items():
                with self.subTest(licence=name):
                    self.assertIn(phrase, z.read(name))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: package_test.py PATH_TO_package.sh BUILD_FOLDER")
    PACKAGE, BUILD = sys.argv[1], os.path.abspath(sys.argv[2])
    del sys.argv[1:]
    unittest.main(verbosity=2)
