"""An unpacked test extension for Chromium and the native messaging host it may talk to."""
import base64
import hashlib
import json
import os
import subprocess


def extension_key(workdir):
    """A fresh key for an extension's manifest, and the extension id that follows from it."""
    pem = os.path.join(workdir, "key.pem")
    subprocess.run(["openssl", "genrsa", "-out", pem, "2048"], check=True, capture_output=True)
    der = subprocess.run(["openssl", "rsa", "-in", pem, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    digest = hashlib.sha256(der).hexdigest()[:32]
    ext_id = "".join(chr(ord("a") + int(c, 16)) for c in digest)
    return base64.b64encode(der).decode(), ext_id


def install_native_host(profile, name, program, ext_id):
    """Registers program as the native messaging host name for the extension, in the profile
    folder that Chromium is started with (--user-data-dir)."""
    hosts = os.path.join(profile, "NativeMessagingHosts")
    os.makedirs(hosts, exist_ok=True)
    with open(os.path.join(hosts, name + ".json"), "w") as f:
        json.dump({"name": name, "description": "tamrinet test host", "path": program,
                   "type": "stdio", "allowed_origins": [f"chrome-extension://{ext_id}/"]}, f)
