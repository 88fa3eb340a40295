"""-support: after the troubleshoot report, one zip in the working directory with the report (text
and JSON), the tool's version and build, the system, the settings with their secrets replaced by
"<redacted>", and the run log; no secret of any run anywhere in it."""

import json
import os
import re
import stat
import zipfile
from pathlib import Path

import jsonschema
import pexpect
import pytest

from harness import vmware_conf
from lifecycle_support import ENCRYPTION_KEY

pytestmark = pytest.mark.netns  # vCenter and the download site on port 443 under their names

SCHEMA = json.loads((Path(__file__).resolve().parents[2] / "docs" / "troubleshoot-report.schema.json").read_text())
# Distinctive, so that any trace of them is found.
PASSWORD = "Bundle-Pässwörd-4417!"
KEYSTORE = "Bundle-Keystore-9053"
OWN_KEY = "Zr7UpV3mXc9QwL2b"  # an AES-128 key of the administrator's own
OWN_DEFAULT_KEYSTORE = "Bundle-Default-6218"
BUNDLE_LINE = re.compile(r"\[Local\] Support bundle: (brivane-support-\d{8}T\d{6}Z\.zip)\n")
ENTRIES = {"troubleshoot-report.txt", "troubleshoot-report.json", "version.txt", "system.txt", "settings.json",
           "vcenter-brivane.log"}


def support_by_prompts(tool, conf):
    """-support on a terminal, the password and keystore password typed at the prompts."""
    child = tool.spawn("-support", conf=conf, timeout=60)
    for prompt, answer in [("Enter your secret password", PASSWORD), ("Re-Enter your secret password", PASSWORD),
                           ("Enter your keystore password", KEYSTORE)]:
        child.expect_exact(prompt)
        assert child.waitnoecho(timeout=20)
        child.send(answer + "\r")
    child.expect(pexpect.EOF)
    output = child.before
    child.close()
    return child.exitstatus, output.replace("\r\n", "\n")


@pytest.mark.parametrize("source", ["file", "prompts"])
def test_the_bundle_holds_what_support_needs_and_no_secret(vcsim_factory, tool, source):
    sim = vcsim_factory(password=PASSWORD)
    conf = vmware_conf(sim, Keystore=KEYSTORE, encryptionKey=OWN_KEY, defaultKeystorePassword=OWN_DEFAULT_KEYSTORE)
    installed = tool.run("-install", conf=conf)
    assert installed.returncode == 0, installed

    if source == "file":
        result = tool.run("-support", conf=conf)
        status, console = result.returncode, result.stdout + result.stderr
    else:
        status, console = support_by_prompts(tool, {**conf, "Password": None, "Keystore": None})

    assert status == 0, console
    assert "  ✓ Logged in to vCenter" in console, console
    name = BUNDLE_LINE.search(console).group(1)
    bundle = tool.workdir / name
    assert stat.S_IMODE(os.stat(bundle).st_mode) == 0o600
    with zipfile.ZipFile(bundle) as archive:
        assert archive.testzip() is None
        files = {entry: archive.read(entry) for entry in archive.namelist()}

    assert ENTRIES <= set(files), sorted(files)
    jsonschema.validate(json.loads(files["troubleshoot-report.json"]), SCHEMA)
    assert "✓ Logged in to vCenter" in files["troubleshoot-report.txt"].decode()
    assert b"1.0.0" in files["version.txt"] and b"OpenSSL" in files["system.txt"]
    settings = json.loads(files["settings.json"])
    assert settings["username"] == sim.user and settings["uri"] == sim.uri, settings
    for member in ("password", "keystore", "encryptionKey", "defaultKeystorePassword"):
        assert settings[member] == "<redacted>", settings
    # The log holds both runs: the install's and this one's, up to the bundle.
    log = files["vcenter-brivane.log"].decode()
    assert "vCenter Brivane Plugin is going to be installed." in log and "[Local] Writing the support bundle..." in log

    secrets = [PASSWORD, KEYSTORE, OWN_KEY, OWN_DEFAULT_KEYSTORE, ENCRYPTION_KEY, *sim.rest_session_ids(issued=True)]
    for entry, data in files.items():
        for secret in secrets:
            assert secret.encode() not in data, f"a secret in {entry}"
    for path in tool.workdir.iterdir():
        if path.name != "vmware.json" and path.is_file():
            for secret in secrets:
                assert secret.encode() not in path.read_bytes(), f"a secret in {path.name}"
    for secret in secrets:
        assert secret not in console
