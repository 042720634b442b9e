#!/usr/bin/env python3
"""The Windows program reads no OpenSSL configuration file: not one planted in the folders that
its OpenSSL was built with (mapped onto the drive it runs from, as Windows resolves a path such as
\\var\\cache\\... that names no drive), and not one that OPENSSL_CONF names. Each planted
configuration names a provider DLL that leaves a mark when it is loaded; the program serves
HTTPS (curl on loopback), which sets TLS up, and the mark must not appear. The folders compiled
into it are names no Windows user can create.

Usage: openssl_config_test.py WINE_RUNNER WINE_PREFIX PATH_TO_tamrinet-gateway.exe PLANTED_DLL
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness.certificates import self_signed_certificate  # noqa: E402
from harness.gateway_server import clean_env, free_loopback_port  # noqa: E402

RUN_TIMEOUT = 60
RUNNER = PREFIX = EXE = PLANTED_DLL = None
# Characters Windows does not allow in a file name: a folder named with one cannot be created.
NOT_IN_NAMES = set('<>"|?*')


def program_texts(exe):
    with open(exe, "rb") as f:
        return [t.decode("latin-1") for t in re.findall(rb"[\x20-\x7e]{4,}(?=\0)", f.read())]


def compiled_openssl_dir(exe):
    """OpenSSL's compiled-in folder, read back from its default certificate file, <dir>/cert.pem
    (the configuration file would be <dir>/openssl.cnf)."""
    found = {t[:-len("/cert.pem")] for t in program_texts(exe) if t.endswith("/cert.pem")}
    assert len(found) == 1, found
    return found.pop()


def on_drive_c(folder):
    """The Unix path of a Windows folder as a program whose current folder is on C: resolves it,
    or None for a name Windows cannot hold."""
    if set(folder.replace(":", "", 1) if re.match(r"^[A-Za-z]:", folder) else folder) & NOT_IN_NAMES:
        return None
    rest = folder[2:] if re.match(r"^[Cc]:", folder) else folder
    if re.match(r"^[A-Za-z]:", rest):
        return None  # another drive: not planted here
    return os.path.join(PREFIX, "drive_c", rest.replace("\\", "/").lstrip("/"))


class PlantedConfigurationTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="w11r-openssl-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.planted_root = os.path.join(PREFIX, "drive_c", "w11r-planted")
        shutil.rmtree(self.planted_root, ignore_errors=True)
        os.makedirs(self.planted_root)
        self.addCleanup(shutil.rmtree, self.planted_root, True)
        self.dll = os.path.join(self.planted_root, "planted.dll")
        shutil.copyfile(PLANTED_DLL, self.dll)
        self.mark = self.dll + ".loaded"
        self.config = ("openssl_conf = planted_init\n[planted_init]\nproviders = planted_providers\n"
                       "[planted_providers]\nplanted = planted_section\n[planted_section]\n"
                       "module = C:/w11r-planted/planted.dll\nactivate = 1\n")

    def plant(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(self.config)
        self.addCleanup(os.remove, path)

    def test_compiled_folders_cannot_exist_on_windows(self):
        folder = compiled_openssl_dir(EXE)
        self.assertTrue(set(folder) & NOT_IN_NAMES, "OPENSSLDIR is %r" % folder)
        # The default folders of providers and engines end in these names.
        self.assertEqual([t for t in program_texts(EXE) if t.endswith(("ossl-modules", "engines-3"))],
                         [])

    def test_planted_configurations_are_not_read(self):
        planted = []
        target = on_drive_c(compiled_openssl_dir(EXE))
        if target is not None:
            # What an unprivileged user could create on the drive the program runs from.
            planted.append(os.path.join(target, "openssl.cnf"))
            self.plant(planted[-1])
        named = os.path.join(self.planted_root, "named.cnf")
        self.plant(named)
        self.assertFalse(os.path.exists(self.mark))

        cert, key = self_signed_certificate(self.work)
        port = free_loopback_port()
        cwd = os.path.join(PREFIX, "drive_c", "w11r-planted", "cwd")
        os.makedirs(cwd)
        env = clean_env(OPENSSL_CONF="C:\\w11r-planted\\named.cnf",
                        OPENSSL_MODULES="C:\\w11r-planted")
        log = open(os.path.join(self.work, "log"), "w+b")
        self.addCleanup(log.close)
        proc = subprocess.Popen([RUNNER, PREFIX, EXE, "-listen", "127.0.0.1:%d" % port,
                                 "-admin-token", "admin-token-for-windows-tests",
                                 "-tls-cert", "Z:" + cert, "-tls-key", "Z:" + key],
                                cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=log)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait(RUN_TIMEOUT)))
        answer = None
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline and proc.poll() is None:
            done = subprocess.run(["curl", "-sS", "--max-time", "10", "--cacert", cert,
                                   "https://127.0.0.1:%d/health" % port],
                                  capture_output=True, timeout=RUN_TIMEOUT)
            if done.returncode == 0:
                answer = done.stdout
                break
            time.sleep(0.5)
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        status = proc.wait(RUN_TIMEOUT)
        log.seek(0)
        # A configuration whose provider does not load stops TLS: the mark says why first.
        self.assertFalse(os.path.exists(self.mark),
                         "the program loaded the DLL of a configuration it was not given "
                         "(planted: %s)" % ", ".join(planted + [named]))
        self.assertIsNotNone(answer, "no HTTPS answer: " + log.read().decode(errors="replace"))
        self.assertIn(b'"ok":true', answer)
        self.assertEqual(status, 0)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    RUNNER, PREFIX, EXE, PLANTED_DLL = map(os.path.abspath, sys.argv[1:5])
    del sys.argv[1:]
    unittest.main(verbosity=2)
