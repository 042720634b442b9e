"""Test certificates, made for each run with openssl: nothing secret is kept in the tree."""

import os
import subprocess


def self_signed_certificate(folder):
    """A P-256 certificate for 127.0.0.1 and its key, made in folder: (cert path, key path)."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


def other_key(folder):
    """A second P-256 key in folder, which belongs to no certificate: its path."""
    path = os.path.join(folder, "other-key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-out", path], check=True, capture_output=True, timeout=60)
    return path
