"""Settings that would send a secret the wrong way, or hand the plug-in unusable passwords, are
refused before any connection; the vCenter address reaches vCenter over https whatever scheme it
is written with; a settings or CA file that another user could have written, or one that does not
decode, stops the run before any connection; the settings may come from a file named by -config
and the password from a file; a CA file trusts vCenter's certificate; and the process keeps its
memory to itself."""

import json
import os
import subprocess
import time
from pathlib import Path

import pexpect
import pytest

from cli_support import plain
from harness import VCENTER_HOST, ToolResult, paths, vmware_conf, write_conf
from harness.tool import tool_env
from lifecycle_support import action_result_document, assert_no_secrets, check_settings_body, trace

pytestmark = pytest.mark.netns  # vCenter on port 443 under its name

SYSTEM_TRUST = "/etc/ssl/certs/ca-certificates.crt"  # no test CA in it


def fatal_line(result):
    lines = plain(result.stdout).splitlines()
    return lines[-1] if lines else ""


@pytest.mark.parametrize("uri", ["HTTPS://vcenter.brivane.test/sdk", "Http://vcenter.brivane.test",
                                 "https://HTTP://vcenter.brivane.test/sdk"])
def test_any_letter_case_of_a_web_scheme_still_reaches_vcenter_over_https(vcsim, tool, uri):
    """The simulator listens for https alone: a run that logs in went over https."""
    result = tool.run("-install", conf=vmware_conf(vcsim, Uri=uri))

    assert result.returncode == 0, result
    assert f"\n vCenter URL: {VCENTER_HOST}\n" in result.stdout, result
    assert vcsim.soap_calls("Login"), vcsim.log()


@pytest.mark.parametrize("conf_overrides,named,not_shown", [
    pytest.param({"Uri": "ftp://vcenter.brivane.test"}, 'names the scheme "ftp"', None, id="other-scheme"),
    pytest.param({"Uri": "https://root:Leak-Me-9@vcenter.brivane.test/sdk"}, "holds a user name or password",
                 "Leak-Me-9", id="user-info"),
    pytest.param({"Server": "https://deploy:Leak-Me-9@packages.brivane.test/"}, "The setting server in",
                 "Leak-Me-9", id="user-info-in-server"),
    pytest.param({"encryptionKey": "Short-Key-1"}, "encryptionKey in vmware.json must be exactly 16 bytes",
                 "Short-Key-1", id="encryption-key-length"),
    pytest.param({"serverThumbprint": "AB:CD"}, "serverThumbprint in vmware.json is not a SHA-1", None,
                 id="thumbprint-form"),
    pytest.param({"caFile": "/nonexistent/vcenter-ca.pem"}, "The setting caFile in vmware.json names a file that "
                 "cannot be used: /nonexistent/vcenter-ca.pem: No such file or directory", None, id="ca-file-missing"),
])
def test_settings_refused_before_any_connection(vcsim, tool, conf_overrides, named, not_shown):
    result = tool.run("-install", conf=vmware_conf(vcsim, **conf_overrides))

    assert result.returncode == 1, result
    assert fatal_line(result).startswith("<FATAL> ") and named in fatal_line(result), result
    assert "vCenter Settings to be used" not in result.stdout, "refused before the echo"
    if not_shown:
        assert not_shown not in result.output, result
    assert trace(vcsim) == [], "nothing reached vCenter"


ADDRESS_WITH_PASSWORD = "https://administrator:Url-Only-Secret-77@vc.example.test"


@pytest.mark.parametrize("args,env", [
    pytest.param(["-install", "-json"], {"BRIVANE_URI": ADDRESS_WITH_PASSWORD}, id="variable"),
    pytest.param(["-install", "-json", "-url", ADDRESS_WITH_PASSWORD], {}, id="option"),
    pytest.param(["-upgrade", "-dry-run", "-json"], {"BRIVANE_URI": ADDRESS_WITH_PASSWORD}, id="dry-run"),
])
def test_a_refused_address_reaches_neither_the_result_nor_the_run_log(tool, args, env):
    """No vCenter at all: the address is refused before any connection, and its password is shown
    nowhere, the result's document (which the run log copies) included."""
    result = tool.run(*args, conf=None, env={"BRIVANE_USERNAME": "a", "BRIVANE_PASSWORD": "Other-Password-1", **env})

    document = action_result_document(result)
    assert document["error"]["kind"] == "settings" and "holds a user name or password" in document["error"]["message"]
    assert document["vcenter"]["address"] == "", document
    run_log = (tool.workdir / "vcenter-brivane.log").read_text()
    for shown in (result.stdout, result.stderr, run_log):
        assert "Url-Only-Secret-77" not in shown and "vc.example.test" not in shown, shown


def run_with_settings_file(tool, make, timeout=60):
    """Runs -install with whatever make(path) puts at vmware.json (the harness writes only
    regular files there); a run that waits on what it found fails the test at the time-out."""
    tool.workdir.mkdir(parents=True, exist_ok=True)
    make(tool.workdir / "vmware.json")
    cmd = [str(paths.fast_tool_bin()), "-install"]
    proc = subprocess.run(cmd, cwd=tool.workdir, env=tool_env(tool.certs), capture_output=True, text=True,
                          errors="replace", stdin=subprocess.DEVNULL, timeout=timeout)
    return ToolResult(cmd, proc.returncode, proc.stdout, proc.stderr, tool.workdir, 0.0)


def give_away(path):
    os.chown(path, 65534, 65534)


OTHERS = ", who may have put anything in it: check it, then "


@pytest.mark.parametrize("make,fatal", [
    pytest.param(lambda vcsim, path: os.mkfifo(path, 0o600),
                 "vmware.json is a FIFO, not a regular file: remove it or replace it with the settings file",
                 id="fifo"),
    pytest.param(lambda vcsim, path: path.symlink_to("/dev/zero"),
                 "vmware.json (a link to /dev/zero) is a character device, not a regular file: remove it or replace "
                 "it with the settings file", id="link-to-dev-zero"),
    pytest.param(lambda vcsim, path: (write_conf(path.parent, vmware_conf(vcsim), 0o646)),
                 "vmware.json can be written by other users (mode 0646)" + OTHERS + "run chmod go-w vmware.json",
                 id="writable-by-others"),
    pytest.param(lambda vcsim, path: (write_conf(path.parent, vmware_conf(vcsim)), give_away(path)),
                 "vmware.json belongs to another user (uid 65534)" + OTHERS + "make it yours (chown) or replace it "
                 "with the settings file", id="another-users"),
])
def test_settings_file_others_could_have_written_stops_the_run_before_any_connection(vcsim, tool, make, fatal):
    """In a directory that others may write to, what sits at vmware.json may be anyone's: it is
    neither used (its server would be registered in vCenter) nor passed over for the prompts."""
    before = vcsim.last_seq()
    result = run_with_settings_file(tool, lambda path: make(vcsim, path))

    assert result.returncode == 1, result
    assert fatal_line(result) == "<FATAL> " + fatal, result
    assert "Asking for configuration" not in result.stdout, result
    assert vcsim.log(since=before) == [], "no request reached the simulator"


def test_a_version_written_as_a_number_stops_the_run_before_any_connection(vcsim, tool):
    """2.10 without quotes is the number 2.1: rather than go on without it, and install the index's
    latest version, the run stops on it, saying where it is and what it must be."""
    text = json.dumps(vmware_conf(vcsim, Version="@version@"), indent=2).replace('"@version@"', "2.10")
    before = vcsim.last_seq()
    result = tool.run("-install", "-dry-run", "-json", conf=text)

    why = 'vmware.json line 7, column 14: "Version" must be text in double quotes, such as "2.10"; found the number 2.10'
    document = action_result_document(result)
    assert document["result"] == "failed" and result.returncode == 1, result
    assert document["error"]["kind"] == "settings" and document["error"]["message"] == why, document
    err = plain(result.stderr)
    assert ("[Local] Load configurations...Failed to read config file. Asking for configuration.\n"
            f"<ERROR> Failed to read config file: {why}\n<FATAL> {why}\n") in err, result
    assert "Please enter" not in err, "nothing asked"
    assert vcsim.log(since=before) == [], "no request reached the simulator"


def test_settings_named_by_config_and_the_password_read_from_a_file_install(vcsim_factory, tool, tmp_path):
    """Both kept out of the working folder, as a deployment keeps them; the vmware.json there, broken,
    is not read. The password file ends with a line end, as an editor leaves it."""
    password = "File-P\u00e4sswort-5521"
    sim = vcsim_factory(password=password)
    folder = tmp_path / "etc-brivane"
    folder.mkdir()
    settings = folder / "settings.json"
    settings.write_text(json.dumps(vmware_conf(sim, Password=None)))
    password_file = folder / "password"
    password_file.write_text(password + "\n", encoding="utf-8")
    for path in (settings, password_file):
        os.chmod(path, 0o600)

    result = tool.run("-install", "-config", settings, conf="{ not read",
                      env={"BRIVANE_PASSWORD_FILE": str(password_file)})

    assert result.returncode == 0, result
    [hand_off] = sim.settings_requests()
    check_settings_body(hand_off, sim.user, password, "Keystore-Pass-7", sim.index_latest, sim.uri)
    assert "<WARN>" not in plain(result.stdout), "neither the settings nor the test's own variables are warned of"
    [sources] = [line for line in (tool.workdir / "vcenter-brivane.log").read_text().splitlines()
                 if line.startswith("[Local] Settings from: ")]
    assert "password=environment, uri=file, " in sources and sources.endswith(f"; settings file: {settings}"), sources
    assert_no_secrets(result, sim, {"Password": password, "Keystore": "Keystore-Pass-7"})


def test_ca_file_others_could_have_written_stops_the_run_before_any_connection(vcsim, tool, certs, tmp_path):
    ca = tmp_path / "vcenter-ca.pem"
    ca.write_bytes(Path(certs.ca).read_bytes())
    os.chmod(ca, 0o664)
    before = vcsim.last_seq()
    result = tool.run("-install", conf=vmware_conf(vcsim, caFile=str(ca)))

    assert result.returncode == 1, result
    assert fatal_line(result) == (f"<FATAL> The setting caFile in vmware.json names a file that cannot be used: {ca} "
                                  f"can be written by other users (mode 0664){OTHERS}run chmod go-w {ca}"), result
    assert vcsim.log(since=before) == [], "no request reached the simulator"


def test_typed_address_with_a_password_is_refused_before_the_password_prompt(vcsim, tool):
    child = tool.spawn("-install", conf=vmware_conf(vcsim, Uri=None, Password=None))
    child.expect_exact("or IP address: ")
    child.sendline("root:Leak-Me-9@vcenter.brivane.test")
    child.expect_exact("holds a user name or password")
    child.expect_exact(pexpect.EOF)
    out = child.before or ""
    child.close()
    assert child.exitstatus == 1
    assert "Leak-Me-9" not in out and "Enter your secret password" not in out
    assert trace(vcsim) == []


def test_ca_file_trusts_vcenter_beside_the_system_store(vcsim, tool, certs):
    conf = vmware_conf(vcsim, caFile=str(certs.ca))
    result = tool.run("-install", conf=conf, env={"SSL_CERT_FILE": SYSTEM_TRUST})

    assert result.returncode == 0, result
    assert_no_secrets(result, vcsim, conf)


def test_untrusted_vcenter_certificate_is_shown_with_how_to_trust_it(vcsim, tool, certs):
    result = tool.run("-install", conf=vmware_conf(vcsim), env={"SSL_CERT_FILE": SYSTEM_TRUST})

    assert result.returncode == 1, result
    out = plain(result.stdout)
    [why] = [line for line in out.splitlines() if line.startswith("<ERROR> Failed to create vim client: ")]
    for part in ("not trusted", f"SHA-256 {certs.vcenter.sha256}", "caFile", "README", "CN=" + certs.vcenter.common_name):
        assert part in why, why
    assert fatal_line(result) == "<FATAL> No client found: " + why[len("<ERROR> "):], result


@pytest.mark.parametrize("mode,warned", [(0o644, True), (0o640, True), (0o600, False)])
def test_settings_file_with_a_password_that_others_can_read_gets_a_warning(vcsim, tool, mode, warned):
    result = tool.run("-install", conf=vmware_conf(vcsim), conf_mode=mode)

    assert result.returncode == 0, result
    warning = "<WARN> vmware.json holds a password and other users can read it: run chmod 600 vmware.json\n"
    assert plain(result.stdout).count(warning) == (1 if warned else 0), result


def test_the_process_is_not_dumpable_and_writes_no_core(tool, certs, tmp_path):
    """Run as another user (root may read any process): its /proc files then belong to root, as
    they do for a process that is not dumpable; and its core size limit is zero."""
    binary = paths.fast_tool_bin()
    workdir = tmp_path / "nobody"
    workdir.mkdir()
    os.chmod(tmp_path, 0o755)
    os.chmod(workdir, 0o777)
    proc = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", str(binary), "-install"],
                            cwd=workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    def core_limits():
        limits = Path(f"/proc/{proc.pid}/limits").read_text()
        return [line.split()[4:6] for line in limits.splitlines() if line.startswith("Max core file size")], limits

    try:
        # The file shows the inherited limits until the tool has started (slowly under the
        # sanitizers): wait for the tool's own, within a bound.
        deadline = time.monotonic() + 10
        core, limits = core_limits()
        while time.monotonic() < deadline and core != [["0", "0"]]:
            time.sleep(0.1)
            core, limits = core_limits()
        assert core == [["0", "0"]], limits
        # Waiting at the host prompt by now, well after the start.
        time.sleep(0.3)
        assert os.stat(f"/proc/{proc.pid}/environ").st_uid == 0, "the process is still dumpable"
    finally:
        proc.kill()
        proc.wait()
