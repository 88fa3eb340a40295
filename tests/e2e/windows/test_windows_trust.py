"""The Windows program trusts the CAs of the Windows certificate store, where administrators put
their own (vCenter's VMCA root). Run under Wine by scripts/test-windows.sh, which names the
program in BRIVANE_BIN and BRIVANE_FAST_BIN."""

import contextlib
import subprocess
from pathlib import Path

import pytest

from cli_support import plain
from harness import vmware_conf
from lifecycle_support import NOTHING_TO_UNINSTALL, assert_stdout, nothing_uninstalled_summary, opening, reaching

pytestmark = pytest.mark.netns

# Wine makes Windows' trusted roots of the system's CA bundle.
SYSTEM_CA_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")


@contextlib.contextmanager
def among_windows_trusted_roots(ca, tmp_path):
    """The CA among Windows' trusted roots for as long as the block runs: the system bundle that
    Wine reads them from is replaced, in the tests' own mount namespace, by one that adds it."""
    bundle = tmp_path / "ca-certificates.crt"
    bundle.write_bytes(SYSTEM_CA_BUNDLE.read_bytes() + Path(ca).read_bytes())
    subprocess.run(["mount", "--bind", str(bundle), str(SYSTEM_CA_BUNDLE)], check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", str(SYSTEM_CA_BUNDLE)], check=True)


def test_vcenter_is_trusted_through_the_windows_certificate_store(vcsim, tool, certs, tmp_path):
    conf = vmware_conf(vcsim)
    # No CA from OpenSSL's variables: only the Windows store can make vCenter's certificate trusted.
    without_openssl_ca = {"SSL_CERT_FILE": str(tmp_path / "no-such-bundle.pem")}

    untrusted = tool.run("-uninstall", conf=conf, env=without_openssl_ca)
    assert untrusted.returncode == 1, untrusted
    assert "certificate" in plain(untrusted.stdout) and "Brivane Test CA" in plain(untrusted.stdout), untrusted

    with among_windows_trusted_roots(certs.ca, tmp_path):
        trusted = tool.run("-uninstall", conf=conf, env=without_openssl_ca)

    assert trusted.returncode == 0, trusted
    assert_stdout(trusted, opening(vcsim.uri, vcsim.user, "uninstalled") + reaching(vcsim.uri) + "OK\n"
                  + NOTHING_TO_UNINSTALL + nothing_uninstalled_summary(vcsim.uri))
