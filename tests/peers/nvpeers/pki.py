"""Certificates for the test peers, made with the openssl command line.

The build generates a throw-away test CA (<build>/test-pki/ca.crt and ca.key)
and embeds it in the agent's CA bundle. Everything here is signed with that CA
at test time, into a directory of the test's own; nothing is ever committed.
"""

import ipaddress
import os
import subprocess
import tempfile

OPENSSL = "openssl"


def _run(args):
    subprocess.run([OPENSSL] + args, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=60)


def _san(names):
    parts = []
    for name in names:
        try:
            ipaddress.ip_address(name)
            parts.append("IP:" + name)
        except ValueError:
            parts.append("DNS:" + name)
    return ",".join(parts)


def make_ca(out_dir, cn="Norvane Other CA"):
    """A separate CA, for tests that need a chain the agent does not trust."""
    os.makedirs(out_dir, exist_ok=True)
    crt = os.path.join(out_dir, "ca.crt")
    key = os.path.join(out_dir, "ca.key")
    _run(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
          "-subj", "/CN=" + cn, "-keyout", key, "-out", crt])
    return crt, key


def sign(ca_dir, out_dir, stem, cn, names=(), client=False, traditional=False):
    """Signs a new key pair with the CA in ca_dir; returns (cert, key) paths.

    names become the subjectAltName (DNS names and IP addresses). With
    traditional the key is written as PKCS#1 ("BEGIN RSA PRIVATE KEY")."""
    os.makedirs(out_dir, exist_ok=True)
    key = os.path.join(out_dir, stem + ".key")
    crt = os.path.join(out_dir, stem + ".crt")
    csr = os.path.join(out_dir, stem + ".csr")
    genrsa = ["genrsa", "-out", key]
    if traditional:
        genrsa.insert(1, "-traditional")
    _run(genrsa + ["2048"])
    _run(["req", "-new", "-key", key, "-subj", "/CN=" + cn, "-out", csr])
    with tempfile.NamedTemporaryFile("w", suffix=".ext", dir=out_dir, delete=False) as ext:
        usage = "clientAuth" if client else "serverAuth"
        ext.write("basicConstraints=CA:FALSE\n")
        ext.write("extendedKeyUsage=%s\n" % usage)
        if names:
            ext.write("subjectAltName=%s\n" % _san(names))
        ext_path = ext.name
    try:
        _run(["x509", "-req", "-in", csr, "-CA", os.path.join(ca_dir, "ca.crt"),
              "-CAkey", os.path.join(ca_dir, "ca.key"), "-CAcreateserial",
              "-CAserial", os.path.join(out_dir, "ca.srl"), "-days", "30",
              "-sha256", "-extfile", ext_path, "-out", crt])
    finally:
        os.unlink(ext_path)
        os.unlink(csr)
    os.chmod(key, 0o600)
    return crt, key


def server_cert(ca_dir, out_dir, controller_name, stem="server"):
    """The server certificate of the test controller: valid for the build's
    default controller name and the loopback addresses."""
    return sign(ca_dir, out_dir, stem, controller_name,
                names=(controller_name, "127.0.0.1", "::1"))


def client_cert(ca_dir, out_dir, cn="test-host", stem="client", traditional=True):
    return sign(ca_dir, out_dir, stem, cn, client=True, traditional=traditional)
