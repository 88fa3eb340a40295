"""The test run's certificate authority and the server certificates signed by it."""

import dataclasses
import hashlib
import os
import secrets
import ssl
import subprocess
from pathlib import Path

VCENTER_HOST = "vcenter.brivane.test"
DOWNLOAD_HOST = "downloads.brivane.example"
PACKAGES_HOST = "packages.brivane.test"


def thumbprint_of_pem(pem_path):
    """SHA-1 of the certificate's DER bytes, upper-case hex pairs joined by ':'."""
    der = ssl.PEM_cert_to_DER_cert(Path(pem_path).read_text())
    return ":".join(f"{b:02X}" for b in hashlib.sha1(der).digest())


@dataclasses.dataclass(frozen=True)
class ServerCert:
    cert: Path
    key: Path
    thumbprint: str


@dataclasses.dataclass(frozen=True)
class Certs:
    ca: Path  # the CA certificate; also the bundle the tool trusts through SSL_CERT_FILE
    vcenter: ServerCert
    download: ServerCert
    packages: ServerCert
    untrusted: ServerCert  # self-signed, for vCenter's names: fails verification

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


def _signed(directory, name, names, ips):
    ext = directory / f"{name}.ext"
    ext.write_text(_server_ext(names, ips))
    _openssl("req", *_new_key_args(), "-keyout", f"{name}.key", "-out", f"{name}.csr",
             "-subj", f"/CN={names[0]}", cwd=directory)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-set_serial", "0x" + secrets.token_hex(8), "-days", "825", "-sha256",
             "-extfile", ext.name, "-out", f"{name}.crt", cwd=directory)
    cert = directory / f"{name}.crt"
    return ServerCert(cert, directory / f"{name}.key", thumbprint_of_pem(cert))


def make_certs(directory):
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    _openssl("req", "-x509", *_new_key_args(), "-keyout", "ca.key", "-out", "ca.crt", "-days", "3650",
             "-subj", "/CN=Brivane Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    vcenter = _signed(directory, "vcenter", [VCENTER_HOST, "localhost"], ["127.0.0.1", "::1"])
    download = _signed(directory, "download", [DOWNLOAD_HOST], ["127.0.0.2"])
    packages = _signed(directory, "packages", [PACKAGES_HOST], ["127.0.0.3"])
    _openssl("req", "-x509", *_new_key_args(), "-keyout", "untrusted.key", "-out", "untrusted.crt",
             "-days", "825", "-subj", f"/CN={VCENTER_HOST}", "-extensions", "v3_server",
             "-config", _self_signed_config(directory), cwd=directory)
    untrusted = ServerCert(directory / "untrusted.crt", directory / "untrusted.key",
                           thumbprint_of_pem(directory / "untrusted.crt"))
    os.chmod(directory / "ca.key", 0o600)
    return Certs(directory / "ca.crt", vcenter, download, packages, untrusted)


def _self_signed_config(directory):
    config = directory / "untrusted.cnf"
    config.write_text(
        "[req]\ndistinguished_name=dn\n[dn]\n[v3_server]\n"
        + _server_ext([VCENTER_HOST, "localhost"], ["127.0.0.1", "::1"]))
    return config.name
