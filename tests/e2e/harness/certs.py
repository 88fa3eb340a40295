"""The test run's certificate authority and the server certificates signed by it.

Standard library only: the demo and the benchmarks import this file alone, on machines without
the test packages."""

import dataclasses
import hashlib
import os
import secrets
import ssl
import subprocess
from pathlib import Path

VCENTER_HOST = "vcenter.brivane.test"
# The download site the tool was built with (BRIVANE_DOWNLOAD_HOST, set by CTest).
DOWNLOAD_HOST = os.environ.get("BRIVANE_DOWNLOAD_HOST") or "downloads.brivane.example"
PACKAGES_HOST = "packages.brivane.test"
CATCHER_IP = "127.0.0.5"  # no name in the namespace's hosts file: redirects point at the address
CATCHER_HOST = "catcher.brivane.test"


def thumbprint_of_pem(pem_path, digest="sha1"):
    """The digest (SHA-1 by default) of the certificate's DER bytes, upper-case hex pairs joined by ':'."""
    der = ssl.PEM_cert_to_DER_cert(Path(pem_path).read_text())
    return ":".join(f"{b:02X}" for b in hashlib.new(digest, der).digest())


@dataclasses.dataclass(frozen=True)
class ServerCert:
    cert: Path
    key: Path
    thumbprint: str  # SHA-1, as vCenter keeps it: "AB:CD:..."
    sha256: str = ""  # SHA-256 in the same form
    subject: tuple = ()  # the subject's (attribute, value) pairs, e.g. (("O", "..."), ("CN", "..."))
    issuer: tuple = ()

    @property
    def common_name(self):
        return dict(self.subject).get("CN", "")

    @property
    def self_signed(self):
        return self.subject == self.issuer


@dataclasses.dataclass(frozen=True)
class Certs:
    ca: Path  # the CA certificate; also the bundle the tool trusts through SSL_CERT_FILE
    vcenter: ServerCert
    download: ServerCert
    packages: ServerCert
    untrusted: ServerCert  # self-signed, for vCenter's names: fails verification
    packages_alt: ServerCert  # signed by the CA for the package server's name, another key
    packages_self_signed: ServerCert  # self-signed for the package server's name
    download_self_signed: ServerCert  # self-signed for the download site's name
    catcher: ServerCert  # signed by the CA for the catcher's address

    @property
    def bundle(self):
        return self.ca


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def _new_key_args():
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _server_ext(names, ips):
    alt = ",".join([f"DNS:{n}" for n in names] + [f"IP:{ip}" for ip in ips])
    return (f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")


def _names(cert_path, which):
    """The subject or issuer of a PEM certificate as (attribute, value) pairs, in order."""
    out = subprocess.run(["openssl", "x509", "-in", str(cert_path), "-noout", f"-{which}", "-nameopt",
                          "sep_multiline,sname,utf8,-esc_msb"], check=True, capture_output=True, text=True).stdout
    pairs = []
    for line in out.splitlines()[1:]:
        attribute, _, value = line.strip().partition("=")
        pairs.append((attribute, value))
    return tuple(pairs)


def _server_cert(directory, name):
    cert = directory / f"{name}.crt"
    return ServerCert(cert, directory / f"{name}.key", thumbprint_of_pem(cert), thumbprint_of_pem(cert, "sha256"),
                      _names(cert, "subject"), _names(cert, "issuer"))


def _signed(directory, name, names, ips):
    ext = directory / f"{name}.ext"
    ext.write_text(_server_ext(names, ips))
    _openssl("req", *_new_key_args(), "-keyout", f"{name}.key", "-out", f"{name}.csr",
             "-subj", f"/CN={names[0]}", cwd=directory)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-set_serial", "0x" + secrets.token_hex(8), "-days", "825", "-sha256",
             "-extfile", ext.name, "-out", f"{name}.crt", cwd=directory)
    return _server_cert(directory, name)


def _self_signed(directory, name, subject, names, ips):
    config = directory / f"{name}.cnf"
    config.write_text("[req]\ndistinguished_name=dn\n[dn]\n[v3_server]\n" + _server_ext(names, ips))
    _openssl("req", "-x509", *_new_key_args(), "-keyout", f"{name}.key", "-out", f"{name}.crt",
             "-days", "825", "-subj", subject, "-extensions", "v3_server", "-config", config.name, cwd=directory)
    return _server_cert(directory, name)


def make_certs(directory):
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    _openssl("req", "-x509", *_new_key_args(), "-keyout", "ca.key", "-out", "ca.crt", "-days", "3650",
             "-subj", "/CN=Brivane Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    vcenter = _signed(directory, "vcenter", [VCENTER_HOST, "localhost"], ["127.0.0.1", "::1"])
    download = _signed(directory, "download", [DOWNLOAD_HOST], ["127.0.0.2"])
    packages = _signed(directory, "packages", [PACKAGES_HOST], ["127.0.0.3"])
    packages_alt = _signed(directory, "packages_alt", [PACKAGES_HOST], ["127.0.0.3"])
    catcher = _signed(directory, "catcher", [CATCHER_HOST, "localhost"], [CATCHER_IP])
    untrusted = _self_signed(directory, "untrusted", f"/CN={VCENTER_HOST}", [VCENTER_HOST, "localhost"],
                             ["127.0.0.1", "::1"])
    # An organisation besides the name, so a test can tell the subject's text from other output.
    packages_self_signed = _self_signed(directory, "packages_self_signed",
                                        f"/O=Brivane Self-Signed Packages/CN={PACKAGES_HOST}", [PACKAGES_HOST],
                                        ["127.0.0.3"])
    download_self_signed = _self_signed(directory, "download_self_signed",
                                        f"/O=Brivane Self-Signed Downloads/CN={DOWNLOAD_HOST}", [DOWNLOAD_HOST],
                                        ["127.0.0.2"])
    os.chmod(directory / "ca.key", 0o600)
    return Certs(directory / "ca.crt", vcenter, download, packages, untrusted, packages_alt, packages_self_signed,
                 download_self_signed, catcher)
