#!/usr/bin/env python3
"""cmake --install into a scratch prefix: the files land where they should, the program stripped,
the systemd units name the installed program, and the units' own command lines make a token and
start a gateway that accepts it, the template's instance naming its port and its token file.
Nothing is enabled or started through systemd.

Usage: install_test.py PATH_TO_cmake BUILD_DIR SOURCE_DIR
"""

import json
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from harness.gateway_server import Gateway, free_loopback_port

CMAKE = BUILD = SOURCE = None  # set from the command line
RUN_TIMEOUT = 120
UNIT = "lib/systemd/system/tamrinet-gateway.service"
TEMPLATE = "lib/systemd/system/tamrinet-gateway@.service"
EXPECTED_FILES = {
    "bin/tamrinet-gateway",
    "share/doc/tamrinet-gateway/README.md",
    "share/doc/tamrinet-gateway/LICENSE",
    UNIT,
    TEMPLATE,
}


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], capture_output=True,
                          env=env, timeout=RUN_TIMEOUT)
    assert done.returncode == 0, done.stderr.decode("utf-8", "replace")


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        found.update(os.path.relpath(os.path.join(folder, name), root) for name in names)
    return found


def unit_values(text, key):
    return [line.split("=", 1)[1] for line in text.splitlines() if line.startswith(key + "=")]


def unit_command(line, state_dir, instance=None):
    """A command line of the unit as systemd would run it, with %S (the state root) and %i (the
    instance) given."""
    if instance is not None:
        line = line.replace("%i", instance)
    assert "%" not in line.replace("%S", ""), line
    return shlex.split(line.replace("%S", state_dir).replace("$$", "$"))


def service_lines(text):
    """The [Service] section's settings but the commands and the state folder, which the
    template's instance names."""
    section = text.split("[Service]\n", 1)[1].split("\n[", 1)[0]
    return [line for line in section.splitlines()
            if not line.startswith(("#", "ExecStart", "StateDirectory="))]


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tamrinet-install-")

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def test_prefixes_place_files_and_unit_names_installed_program(self):
        # A staged install (DESTDIR) writes under the stage but names the final prefix.
        for stage in ("", "stage"):
            with self.subTest(destdir=bool(stage)):
                prefix = os.path.join(self.scratch, "prefix-" + (stage or "plain"))
                root = os.path.join(self.scratch, stage) + prefix if stage else prefix
                install(prefix, os.path.join(self.scratch, stage) if stage else None)
                self.assertEqual(files_under(root), EXPECTED_FILES)
                program = os.path.join(root, "bin/tamrinet-gateway")
                self.assertTrue(os.stat(program).st_mode & stat.S_IXUSR)
                sections = subprocess.run(["readelf", "-S", program], capture_output=True,
                                          timeout=RUN_TIMEOUT).stdout
                self.assertNotIn(b".debug_info", sections, "not stripped")
                for name in ("README.md", "LICENSE"):
                    with open(os.path.join(SOURCE, name), "rb") as source, \
                         open(os.path.join(root, "share/doc/tamrinet-gateway", name), "rb") as copy:
                        self.assertEqual(copy.read(), source.read(), name)
                for name in (UNIT, TEMPLATE):
                    with open(os.path.join(root, name)) as f:
                        unit = f.read()
                    self.assertNotIn("@", unit.replace("tamrinet-gateway@", ""))
                    [start] = unit_values(unit, "ExecStart")
                    self.assertEqual(shlex.split(start)[0], os.path.join(prefix, "bin/tamrinet-gateway"))
                    self.assertEqual(unit_values(unit, "Documentation"),
                                     ["file://" + os.path.join(prefix, "share/doc/tamrinet-gateway/README.md")])

    def test_unit_passes_systemd_analyze_verify(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        prefix = os.path.join(self.scratch, "prefix")
        install(prefix)
        # A template is verified through an instance of it.
        instance = os.path.join(self.scratch, "tamrinet-gateway@9086.service")
        shutil.copyfile(os.path.join(prefix, TEMPLATE), instance)
        for unit in (os.path.join(prefix, UNIT), instance):
            with self.subTest(unit=os.path.basename(unit)):
                done = subprocess.run([analyze, "verify", unit], capture_output=True, timeout=RUN_TIMEOUT)
                report = (done.stdout + done.stderr).decode("utf-8", "replace")
                self.assertEqual(done.returncode, 0, report)
                # Unknown keys and bad values are only warnings, named by the unit's file.
                self.assertNotIn(os.path.basename(unit), report)

    def test_template_hardens_as_the_unit_does(self):
        prefix = os.path.join(self.scratch, "prefix")
        install(prefix)
        with open(os.path.join(prefix, UNIT)) as f, open(os.path.join(prefix, TEMPLATE)) as g:
            self.assertEqual(service_lines(g.read()), service_lines(f.read()))

    def test_template_instances_serve_their_ports_with_tokens_of_their_own(self):
        prefix = os.path.join(self.scratch, "prefix")
        install(prefix)
        with open(os.path.join(prefix, TEMPLATE)) as f:
            unit = f.read()
        state_root = os.path.join(self.scratch, "var-lib")
        [prepare] = unit_values(unit, "ExecStartPre")
        [start] = unit_values(unit, "ExecStart")
        [state] = unit_values(unit, "StateDirectory")
        gateways, tokens = [], {}
        try:
            for port in (free_loopback_port(), free_loopback_port()):
                instance = str(port)
                os.makedirs(os.path.join(state_root, state.replace("%i", instance)))
                subprocess.run(unit_command(prepare, state_root, instance), check=True, timeout=RUN_TIMEOUT)
                with open(os.path.join(state_root, state.replace("%i", instance), "admin-token")) as f:
                    tokens[port] = f.read()
                program, *args = unit_command(start, state_root, instance)
                self.assertIn("127.0.0.1:%d" % port, args)
                gateway = Gateway(program, *args, port=port, listen="")
                gateways.append(gateway)
                gateway.wait_ready()
            self.assertNotEqual(*tokens.values())
            for gateway in gateways:
                for port, token in tokens.items():
                    status, _, _ = gateway.request("POST", "/v1/sessions", b"{}",
                                                   {"Authorization": "Bearer " + token})
                    self.assertEqual(status, 201 if port == gateway.port else 401)
        finally:
            for gateway in gateways:
                gateway.close()

    def test_unit_commands_make_token_once_and_start_gateway_with_it(self):
        prefix = os.path.join(self.scratch, "prefix")
        install(prefix)
        with open(os.path.join(prefix, UNIT)) as f:
            unit = f.read()
        self.assertIn("DynamicUser=yes", unit.splitlines())
        [state] = unit_values(unit, "StateDirectory")
        state_root = os.path.join(self.scratch, "var-lib")
        os.makedirs(os.path.join(state_root, state))  # systemd makes it before any command runs
        [prepare] = unit_values(unit, "ExecStartPre")
        token_file = os.path.join(state_root, state, "admin-token")
        tokens = []
        for _ in range(2):
            subprocess.run(unit_command(prepare, state_root), check=True, timeout=RUN_TIMEOUT)
            self.assertEqual(stat.S_IMODE(os.stat(token_file).st_mode), 0o600)
            with open(token_file) as f:
                tokens.append(f.read())
        self.assertEqual(tokens[0], tokens[1], "a second start must keep the token")
        self.assertRegex(tokens[0], r"^[A-Za-z0-9_-]{43}$")

        [start] = unit_values(unit, "ExecStart")
        program, *args = unit_command(start, state_root)
        with Gateway(program, *args) as gateway:
            gateway.wait_ready()
            status, _, body = gateway.request(
                "POST", "/v1/sessions", b'{"origin": "http://localhost:3000"}',
                {"Authorization": "Bearer " + tokens[0]})
            self.assertEqual(status, 201, body)
            self.assertEqual(json.loads(body)["origin"], "http://localhost:3000")
            status, _, _ = gateway.request("POST", "/v1/sessions", b"{}", {"Authorization": "Bearer wrong"})
            self.assertEqual(status, 401)


if __name__ == "__main__":
    CMAKE, BUILD, SOURCE = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
