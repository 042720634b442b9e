#!/usr/bin/env python3
"""Makes the browser VM page into an unpacked Chromium extension that reaches the network
through this program as its native messaging host, and registers the host for it.

Usage: make_extension.py OUT_DIR [--program build/tamrinet-gateway] [--guest DIR]
                         [--host-name com.tamrinet.vm] [--profile ~/.config/chromium]

Writes OUT_DIR/extension (the example page, the clients, the v86 emulator and the guest's
files), OUT_DIR/key.pem (the extension's key, kept across runs so its id stays the same) and
OUT_DIR/tamrinet-native-host (a link to the program: the name selects the host mode), and puts
the host's manifest into PROFILE/NativeMessagingHosts, allowing only this extension. Prints the
extension's id and the page's URL. Load OUT_DIR/extension with "Load unpacked" on
chrome://extensions (developer mode), or start Chromium with --load-extension=OUT_DIR/extension.
"""
import argparse
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
V86_DIR = os.path.join(REPO, "examples", "vm", "node_modules", "v86", "build")
PAGE_FILES = ("examples/vm/index.html", "examples/vm/vm.js",
              "clients/web/tamrinet-client.js", "clients/web/tamrinet-native.js")
GUEST_FILES = ("bzImage", "initrd.cpio", "bios.bin", "vgabios.bin")
# The emulator compiles WebAssembly, which an extension's pages may do only when they say so.
PAGE_POLICY = "script-src 'self' 'wasm-unsafe-eval'; object-src 'self'"
# Cross-origin isolated pages get the finer clock the emulator needs (page_server.py's ISOLATION).
ISOLATION = {"cross_origin_opener_policy": {"value": "same-origin"},
             "cross_origin_embedder_policy": {"value": "require-corp"}}


def extension_key(pem):
    """The public key for an extension's manifest from the RSA key in pem (made when missing),
    and the extension id that follows from it."""
    if not os.path.exists(pem):
        subprocess.run(["openssl", "genrsa", "-out", pem, "2048"], check=True, capture_output=True)
        os.chmod(pem, 0o600)
    der = subprocess.run(["openssl", "rsa", "-in", pem, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    digest = hashlib.sha256(der).hexdigest()[:32]
    ext_id = "".join(chr(ord("a") + int(c, 16)) for c in digest)
    return base64.b64encode(der).decode(), ext_id


def install_native_host(profile, name, program, ext_id):
    """Registers program as the native messaging host name for the extension ext_id in the
    Chromium profile folder (the one given to --user-data-dir, or ~/.config/chromium)."""
    hosts = os.path.join(profile, "NativeMessagingHosts")
    os.makedirs(hosts, exist_ok=True)
    with open(os.path.join(hosts, name + ".json"), "w") as f:
        json.dump({"name": name, "description": "tamrinet network for a browser VM",
                   "path": program, "type": "stdio",
                   "allowed_origins": [f"chrome-extension://{ext_id}/"]}, f, indent=2)


def make_extension(out, program, guest, host_name, profile):
    """Writes the extension into out and registers its host; gives (extension folder, id)."""
    ext = os.path.join(out, "extension")
    files = {name: os.path.join(REPO, name) for name in PAGE_FILES}
    for name in ("libv86.js", "v86.wasm"):
        files["examples/vm/node_modules/v86/build/" + name] = os.path.join(V86_DIR, name)
    for name in GUEST_FILES:
        files["guest/" + name] = os.path.join(guest, name)
    for inside, source in files.items():
        if not os.path.isfile(source):
            raise FileNotFoundError(f"{source} is missing (scripts/install-deps.sh test and "
                                    "scripts/vm/build-guest.sh make it)")
        os.makedirs(os.path.dirname(os.path.join(ext, inside)), exist_ok=True)
        shutil.copyfile(source, os.path.join(ext, inside))
    key, ext_id = extension_key(os.path.join(out, "key.pem"))
    with open(os.path.join(ext, "manifest.json"), "w") as f:
        json.dump({"manifest_version": 3, "name": "tamrinet browser VM", "version": "1.0",
                   "key": key, "permissions": ["nativeMessaging"],
                   "content_security_policy": {"extension_pages": PAGE_POLICY}, **ISOLATION}, f, indent=2)
    host = os.path.join(out, "tamrinet-native-host")
    if os.path.lexists(host):
        os.remove(host)
    os.symlink(os.path.abspath(program), host)
    install_native_host(profile, host_name, host, ext_id)
    return ext, ext_id


def page_url(ext_id, host_name, nic="ne2k"):
    return f"chrome-extension://{ext_id}/examples/vm/index.html?nic={nic}&host={host_name}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--program", default=os.path.join(REPO, "build", "tamrinet-gateway"))
    parser.add_argument("--guest", default=os.environ.get("TAMRINET_VM_CACHE",
                                                          "/var/cache/tamrinet/vm-guest"))
    parser.add_argument("--host-name", default="com.tamrinet.vm")
    parser.add_argument("--profile", default=os.path.expanduser("~/.config/chromium"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    try:
        ext, ext_id = make_extension(os.path.abspath(args.out), args.program, args.guest,
                                     args.host_name, args.profile)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"make_extension.py: {e}", file=sys.stderr)
        return 1
    print(f"extension {ext}")
    print(f"id {ext_id}")
    print(f"page {page_url(ext_id, args.host_name)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
