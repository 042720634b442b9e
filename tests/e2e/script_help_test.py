#!/usr/bin/env python3
"""Every script of the project (scripts/, the examples, the packaged helper) answers -h and --help
with exit status 0 and its usage, naming itself, and changes nothing when asked for help: it calls
no package tool, builder or emulator (each is replaced by a stand-in that records its call) and
leaves the checkout as it was.

Usage: script_help_test.py SOURCE_DIR
"""

import glob
import os
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
RUN_TIMEOUT = 60
# What a script must not call to answer -h.
STAND_INS = ("apt-get", "apt-cache", "dpkg", "dpkg-query", "dpkg-deb", "npm", "cmake", "ninja",
             "ctest", "wine", "wineserver", "makensis", "fakeroot", "ip", "curl", "chromium",
             "mktemp")


def scripts():
    found = []
    for pattern in ("scripts/*.sh", "scripts/*/*.sh", "scripts/*/*.py", "examples/python/*.py",
                    "packaging/tamrinet-register-native-host"):
        found += sorted(glob.glob(os.path.join(SOURCE, pattern)))
    return [os.path.relpath(p, SOURCE) for p in found]


def checkout_state():
    return subprocess.run(["git", "-C", SOURCE, "status", "--porcelain"], capture_output=True,
                          timeout=RUN_TIMEOUT).stdout


class ScriptHelpTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tamrinet-help-")
        self.calls = os.path.join(self.folder, "calls")
        for name in STAND_INS:
            path = os.path.join(self.folder, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' % (name, self.calls))
            os.chmod(path, stat.S_IRWXU)
        python = os.path.dirname(sys.executable)
        self.env = {"PATH": ":".join([self.folder, python, "/usr/bin", "/bin"]),
                    "HOME": self.folder, "LANG": "C.UTF-8"}

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.folder], timeout=RUN_TIMEOUT)

    def test_every_script_answers_help_and_changes_nothing(self):
        found = scripts()
        self.assertIn("scripts/vm/build-guest.sh", found)
        before = checkout_state()
        for script in found:
            for flag in ("-h", "--help"):
                with self.subTest(script=script, flag=flag):
                    command = [os.path.join(SOURCE, script), flag]
                    if script.endswith(".py"):
                        command.insert(0, sys.executable)
                    done = subprocess.run(command, cwd=self.folder, env=self.env, capture_output=True,
                                          stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
                    text = (done.stdout + done.stderr).decode(errors="replace")
                    self.assertEqual(done.returncode, 0, text[-2000:])
                    self.assertIn(os.path.basename(script), text)
                    calls = open(self.calls).read() if os.path.exists(self.calls) else ""
                    self.assertEqual(calls, "")
        self.assertEqual(checkout_state(), before)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    SOURCE = os.path.abspath(sys.argv[1])
    del sys.argv[1:]
    unittest.main(verbosity=2)
