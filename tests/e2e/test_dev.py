"""Development mode from end to end: the tool serves its own package over HTTPS on port 443,
installs it into the simulator, whose vSphere Client then downloads it trusting the registered
thumbprint; alone, the tool serves for the (shortened) wait and stops.

The simulator's vCenter listens on port 8443, since the development server takes port 443 on
every address. Nothing here offers an address beginning "10.246", so the tool always asks for
the host address, and the test types it on a terminal."""

import hashlib
import http.client
import io
import os
import shlex
import signal
import socket
import ssl
import stat
import subprocess
import time

import pexpect
import pytest

from cli_support import BANNER, as_shown, plain
from harness import CURRENT_KEY, fast_tool_bin, make_package, thumbprint_of_pem, tool_bin, vmware_conf, write_conf
from harness.tool import tool_env
from lifecycle_support import (check_extension_record, check_restart_and_fetch, install_lines, installed_summary,
                               opening, run_time_aside)

pytestmark = pytest.mark.netns

VERSION = "3.0.7"
PACKAGE = f"plugin_{VERSION}.zip"
ROUTE = f"/{PACKAGE}"
CERT_FILE = "brn_server.crt"
KEY_FILE = "brn_server.key"

ADDRESS_PROMPT = ("Failed to find ipv4 address, enter desired host address or hostname "
                  "(e.g. 192.168.0.153 or devbox.example.com): ")
LOADED = "[Local] Load configurations...OK\n"
STARTING = "[DEBUG] Starting dev server...\nOK\n"
WAITING = "[Server] Wait for installation vCenter Brivane Plugin...\n"
REGISTERING = f"Registering plugin route: {ROUTE} for file: {PACKAGE}\n"
SERVER_CLOSED = "<INFO> Server closed\n"


class DevRun:
    """The fast tool on a terminal (standard output and the typed answers), with its standard
    error kept apart in a file, as the development lines go there."""

    def __init__(self, tool, args, conf, stderr_path, timeout=60, binary=None):
        tool.workdir.mkdir(parents=True, exist_ok=True)
        write_conf(tool.workdir, conf)
        self.stderr_path = stderr_path
        self.transcript = io.StringIO()
        command = " ".join(shlex.quote(str(a)) for a in [binary or fast_tool_bin(), *args])
        self.child = pexpect.spawn("/bin/sh", ["-c", f"exec {command} 2>{shlex.quote(str(stderr_path))}"],
                                   cwd=str(tool.workdir), env=tool_env(tool.certs), encoding="utf-8",
                                   codec_errors="replace", timeout=timeout, dimensions=(50, 250))
        self.child.logfile_read = self.transcript

    def type_address(self, answer):
        self.child.expect_exact(ADDRESS_PROMPT)
        self.child.send(answer + "\n")

    def stderr(self):
        return self.stderr_path.read_text() if self.stderr_path.exists() else ""

    def wait_for_stderr(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while text not in self.stderr():
            assert self.child.isalive(), f"the tool ended early\n{self.stdout()}\n--- stderr ---\n{self.stderr()}"
            assert time.monotonic() < deadline, f"no {text!r} on standard error\n{self.stdout()}"
            self.child.expect([pexpect.TIMEOUT, pexpect.EOF], timeout=0.05)

    def finish(self):
        """Waits for the end: exit status, standard output (leveled lines reduced), standard error."""
        self.child.expect(pexpect.EOF)
        self.child.close()
        status = self.child.exitstatus if self.child.exitstatus is not None else 128 + self.child.signalstatus
        return status, self.stdout(), self.stderr()

    def stdout(self):
        """What the terminal finally shows: the wait's progress, redrawn in place, is gone."""
        return plain(as_shown(self.transcript.getvalue().replace("\r\n", "\n")))


def without_async_lines(stdout):
    """Standard output without the lines of the server task whose place depends on timing: the
    route line (exactly once, somewhere after the typed address) and "Server closed" (at the end,
    or before the summary that ends a run, when the task got to it before the process ended)."""
    assert stdout.count(REGISTERING) == 1, stdout
    lines = stdout.replace(REGISTERING, "", 1).splitlines(keepends=True)
    for at in (len(lines) - 1, len(lines) - 2):
        if at >= 0 and lines[at] == SERVER_CLOSED:
            del lines[at]
            break
    return "".join(lines)


def with_address_prompt(text, typed):
    """The expected transcript with the address prompt and the echoed answer after the settings load."""
    return text.replace(LOADED, LOADED + ADDRESS_PROMPT + typed + "\n", 1)


def listening_on_443(host="127.0.0.1"):
    try:
        socket.create_connection((host, 443), timeout=2).close()
        return True
    except ConnectionRefusedError:
        return False


def trust_by_thumbprint():
    """The self-signed certificate names no alternative name: like vCenter, the caller checks the
    thumbprint instead of the chain."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def fetch(host, path):
    """A GET to the development server. Returns (status, headers, body, SHA-1 thumbprint of the certificate presented)."""
    conn = http.client.HTTPSConnection(host, 443, context=trust_by_thumbprint(), timeout=10)
    try:
        conn.request("GET", path)
        der = conn.sock.getpeercert(binary_form=True)
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body, thumbprint(der)
    finally:
        conn.close()


def begin_download(host):
    """A GET of the package from the development server that has taken its first MiB and holds
    the rest back. Returns (connection, response, the bytes so far); the caller closes."""
    conn = http.client.HTTPSConnection(host, 443, context=trust_by_thumbprint(), timeout=10)
    try:
        conn.request("GET", ROUTE)
        resp = conn.getresponse()
        assert resp.status == 200
        return conn, resp, resp.read(1 << 20)
    except BaseException:
        conn.close()
        raise


def thumbprint(der):
    return ":".join(f"{b:02X}" for b in hashlib.sha1(der).digest())


def certificate_subject(path):
    out = subprocess.run(["openssl", "x509", "-in", str(path), "-noout", "-subject", "-nameopt", "RFC2253"],
                         capture_output=True, text=True, check=True).stdout
    return out.strip().removeprefix("subject=")


@pytest.fixture
def dev_sim(vcsim_factory):
    """The simulator with port 443 left to the tool."""
    return vcsim_factory(vcenter_port=8443, download=False, packages=False)


@pytest.fixture
def stderr_path(tmp_path):
    return tmp_path / "stderr.txt"


# --- install from the development server ---

@pytest.mark.parametrize("typed, address", [("  127.0.0.5  ", "127.0.0.5"), ("localhost", "localhost")])
def test_install_from_the_development_server(tool, dev_sim, stderr_path, typed, address):
    package = make_package(VERSION)
    tool.workdir.mkdir(parents=True)
    (tool.workdir / PACKAGE).write_bytes(package)
    # The settings name the download site: development mode replaces it with its own address.
    conf = vmware_conf(dev_sim, Version=VERSION)

    run = DevRun(tool, ["-dev", "-install"], conf, stderr_path)
    run.type_address(typed)
    status, stdout, stderr = run.finish()
    report = f"{stdout}\n--- stderr ---\n{stderr}"

    assert status == 0, report
    assert stderr == STARTING, report
    base = f"https://{address}"
    package_url = f"{base}{ROUTE}"
    expected = with_address_prompt(opening(dev_sim.uri, dev_sim.user, "installed"), typed) + install_lines(
        dev_sim.uri, base, package_url, index=False).replace(
        "[Server] Restarting the vCenter UI service (vsphere-ui)\n",
        "[Server] Restarting the vCenter UI service (vsphere-ui)\n"  # vCenter downloads while restarting
        f"Plugin file request: {ROUTE}\n") + installed_summary(dev_sim.uri, VERSION)
    assert run_time_aside(without_async_lines(stdout)) == expected, report

    # The certificate the tool made names the chosen address; its thumbprint is the registered
    # one, and vCenter's download trusted the server by it and got the package byte for byte.
    cert = tool.workdir / CERT_FILE
    assert certificate_subject(cert).split(",")[0] == f"CN={address}"
    cert_thumbprint = thumbprint_of_pem(cert)
    ext = next(e for e in dev_sim.read_extensions() if e["key"] == CURRENT_KEY)
    check_extension_record(ext, VERSION, package_url, cert_thumbprint)
    check_restart_and_fetch(dev_sim, package_url, cert_thumbprint, hashlib.sha256(package).hexdigest())
    assert dev_sim.plugin_fetches()[0]["size"] == len(package)

    assert stat.S_IMODE(os.stat(tool.workdir / KEY_FILE).st_mode) == 0o600
    assert not listening_on_443(), "the development server outlived the run"


# --- development mode alone ---

def serve_alone(tool, dev_sim, stderr_path, typed):
    """One `-dev` run: during the wait, fetches the package and the index. Returns the exit
    status, the outputs, the two answers and how long the run went on after the wait began."""
    conf = vmware_conf(dev_sim, Version=VERSION)
    run = DevRun(tool, ["-dev"], conf, stderr_path)
    run.type_address(typed)
    run.wait_for_stderr(WAITING)
    waiting_since = time.monotonic()
    package_answer = fetch(typed, ROUTE)
    index_answer = fetch(typed, "/server.json")
    status, stdout, stderr = run.finish()
    return status, stdout, stderr, package_answer, index_answer, time.monotonic() - waiting_since


def test_development_mode_alone_serves_for_the_wait_and_keeps_its_certificate(tool, dev_sim, stderr_path):
    package = make_package(VERSION)
    index = b'{"server":{"latest":"3.0.7","url":"https://127.0.0.6/plugin_3.0.7.zip"}}\n'
    tool.workdir.mkdir(parents=True)
    (tool.workdir / PACKAGE).write_bytes(package)
    (tool.workdir / "server.json").write_bytes(index)

    status, stdout, stderr, (p_status, p_headers, p_body, first_thumbprint), (i_status, i_headers, i_body, _), \
        after_wait = serve_alone(tool, dev_sim, stderr_path, "127.0.0.6")
    report = f"{stdout}\n--- stderr ---\n{stderr}"
    assert status == 0, report
    assert stderr == STARTING + WAITING, report
    expected = with_address_prompt(opening(dev_sim.uri, dev_sim.user), "127.0.0.6") + (
        f"Plugin file request: {ROUTE}\nOK\n")
    assert without_async_lines(stdout) == expected, report
    # The wait is the fast build's 2 s, and the server was there all along.
    assert 1.8 <= after_wait < 10, after_wait
    assert not listening_on_443(), "the development server outlived the run"
    # The deployment object was still built: the tool logged in to vCenter.
    assert [c["user"] for c in dev_sim.soap_calls("Login")] == [dev_sim.user]

    assert (p_status, p_body) == (200, package)
    assert p_headers["content-type"] == "application/zip"
    assert p_headers["content-disposition"] == f"attachment; filename={PACKAGE}"
    assert (i_status, i_body) == (200, index)
    assert i_headers["content-type"] == "application/json"
    assert i_headers["content-disposition"] == "attachment; filename=server.json"

    cert_bytes = (tool.workdir / CERT_FILE).read_bytes()
    key_bytes = (tool.workdir / KEY_FILE).read_bytes()
    assert first_thumbprint == thumbprint_of_pem(tool.workdir / CERT_FILE)

    # A second run, under another address, loads the stored pair: same certificate (still naming
    # the first address), same thumbprint, and neither file rewritten.
    status, stdout, stderr, (p_status, _, p_body, second_thumbprint), _, _ = serve_alone(
        tool, dev_sim, stderr_path, "127.0.0.7")
    assert status == 0, f"{stdout}\n--- stderr ---\n{stderr}"
    assert (p_status, p_body) == (200, package)
    assert second_thumbprint == first_thumbprint
    assert (tool.workdir / CERT_FILE).read_bytes() == cert_bytes
    assert (tool.workdir / KEY_FILE).read_bytes() == key_bytes
    assert certificate_subject(tool.workdir / CERT_FILE).split(",")[0] == "CN=127.0.0.6"


def test_the_end_of_the_wait_lets_a_download_in_progress_finish(tool, dev_sim, stderr_path):
    # Larger than what the socket buffers hold, so that the server is still sending while the
    # client holds back.
    package = os.urandom(32 << 20)
    tool.workdir.mkdir(parents=True)
    (tool.workdir / PACKAGE).write_bytes(package)
    run = DevRun(tool, ["-dev"], vmware_conf(dev_sim, Version=VERSION), stderr_path)
    run.type_address("127.0.0.10")
    run.wait_for_stderr(WAITING)

    conn, resp, body = begin_download("127.0.0.10")
    try:
        # The wait ends while the download stalls; the run must not end under it.
        run.child.expect_exact(f"Plugin file request: {ROUTE}\r\nOK\r\n", timeout=15)
        run.child.expect([pexpect.TIMEOUT, pexpect.EOF], timeout=0.5)
        assert run.child.isalive(), "the run ended during a download"
        body += resp.read()
    finally:
        conn.close()
    assert len(body) == len(package) and body == package
    status, stdout, stderr = run.finish()
    assert status == 0, f"{stdout}\n--- stderr ---\n{stderr}"


# --- interrupted ---

def serving_until_interrupted(tool, dev_sim, stderr_path, address, package):
    """A `-dev` run of the real build, which would wait an hour for an installation: only a
    signal ends it. Returns the run once it waits."""
    tool.workdir.mkdir(parents=True, exist_ok=True)
    (tool.workdir / PACKAGE).write_bytes(package)
    run = DevRun(tool, ["-dev"], vmware_conf(dev_sim, Version=VERSION), stderr_path, binary=tool_bin())
    run.type_address(address)
    run.wait_for_stderr(WAITING)
    return run


def wait_until_not_listening(timeout=10):
    deadline = time.monotonic() + timeout
    for _ in range(1000):
        try:
            if not listening_on_443():
                return
        except ConnectionResetError:
            return  # taken into the backlog just as the listener shut down
        assert time.monotonic() < deadline, "port 443 still listens"
        time.sleep(0.01)
    raise AssertionError("port 443 still listens")


def test_a_termination_signal_shuts_the_server_down_at_once_when_idle(tool, dev_sim, stderr_path):
    package = make_package(VERSION)
    run = serving_until_interrupted(tool, dev_sim, stderr_path, "127.0.0.12", package)
    # A connection kept open after its answer is idle: it must not hold the shutdown.
    conn = http.client.HTTPSConnection("127.0.0.12", 443, context=trust_by_thumbprint(), timeout=10)
    try:
        conn.request("GET", ROUTE)
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (200, package)
        assert not resp.will_close, "the server closed the connection itself"
        sent = time.monotonic()
        os.kill(run.child.pid, signal.SIGTERM)
        run.child.expect(pexpect.EOF)
        took = time.monotonic() - sent
        status, stdout, stderr = run.finish()
    finally:
        conn.close()
    report = f"{stdout}\n--- stderr ---\n{stderr}"
    assert status == 128 + signal.SIGTERM, report
    assert took < 2, f"{took:.2f} s from the signal to the end\n{report}"
    assert not listening_on_443(), "the development server outlived the run"
    assert stderr == STARTING + WAITING, report


def test_a_termination_signal_lets_a_download_in_progress_finish(tool, dev_sim, stderr_path):
    # Larger than what the socket buffers hold, so that the server is still sending when the
    # signal comes.
    package = os.urandom(32 << 20)
    run = serving_until_interrupted(tool, dev_sim, stderr_path, "127.0.0.13", package)
    conn, resp, body = begin_download("127.0.0.13")
    try:
        os.kill(run.child.pid, signal.SIGTERM)
        # The server stops taking connections at once, but the run waits for the download.
        wait_until_not_listening()
        assert run.child.isalive(), "the run ended during a download"
        body += resp.read()
    finally:
        conn.close()
    assert len(body) == len(package) and body == package
    status, stdout, stderr = run.finish()
    assert status == 128 + signal.SIGTERM, f"{stdout}\n--- stderr ---\n{stderr}"


@pytest.mark.parametrize("typed, error_line", [("", "<ERROR> Failed to read host\n"), ("   \n", "")])
def test_no_host_address_ends_the_run(tool, typed, error_line):
    conf = {"Username": "administrator@vsphere.local", "Password": "Pass-1", "Uri": "vcenter.brivane.test:8443",
            "Keystore": "Keystore-Pass-7", "Version": VERSION}
    result = tool.run("-dev", conf=conf, input=typed, timeout=30)
    assert result.returncode == 1, result
    assert plain(result.stdout) == (BANNER + LOADED + ADDRESS_PROMPT + error_line
                                    + "<FATAL> Failed to start dev server\n"), result
    assert result.stderr == "", result


# --- refusals ---

@pytest.mark.parametrize("source, version, shown", [
    ("option", "3.0/7", '"3.0/7"'),
    ("option", "..\\evil", '"..\\\\evil"'),
    ("option", "..", '".."'),
    ("option", "3.0\x1b[2J", '"3.0\\x1b[2J"'),
    ("settings", "3.0.7\n", '"3.0.7\\n"'),
])
def test_a_version_that_cannot_name_a_package_file_is_refused(tool, source, version, shown):
    conf = {"Username": "administrator@vsphere.local", "Password": "Pass-1", "Uri": "vcenter.brivane.test:8443",
            "Keystore": "Keystore-Pass-7", "Version": VERSION if source == "option" else version}
    args = ["-dev", "-version", version] if source == "option" else ["-dev"]
    result = tool.run(*args, conf=conf, timeout=30)

    assert result.returncode == 1, result
    # Refused before the host address is asked for and before anything listens.
    assert plain(result.stdout) == (BANNER + LOADED + f"<ERROR> Invalid plugin version: {shown}\n"
                                    + "<FATAL> Failed to start dev server\n"), result
    assert result.stderr == "", result
    assert not (tool.workdir / CERT_FILE).exists() and not (tool.workdir / KEY_FILE).exists()
    assert not listening_on_443()


@pytest.mark.parametrize("family, address", [
    (socket.AF_INET, "0.0.0.0"), (socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::")])
def test_port_443_taken_ends_the_run(tool, stderr_path, family, address):
    # No vCenter setting: the main task stops at the vCenter host prompt, so the server task's
    # failure alone ends the run.
    conf = {"Username": "administrator@vsphere.local", "Password": "Pass-1", "Version": VERSION}
    with socket.socket(family, socket.SOCK_STREAM) as taken:
        # Connections of earlier tests to port 443 may still be in TIME_WAIT.
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        taken.bind((address, 443))
        taken.listen()
        run = DevRun(tool, ["-dev"], conf, stderr_path, timeout=20)
        run.type_address("127.0.0.8")
        status, stdout, stderr = run.finish()

    report = f"{stdout}\n--- stderr ---\n{stderr}"
    assert status == 1, report
    # The run waits for the server to listen before it goes on, so the failure ends it before
    # the start is reported as done.
    assert stderr == "[DEBUG] Starting dev server...\n", report
    assert stdout.startswith(BANNER + LOADED + ADDRESS_PROMPT + "127.0.0.8\n"), report
    assert stdout.endswith("<FATAL> listen tcp :443: Address already in use\n"), report
    assert stdout.count(REGISTERING) == 1, report
    assert "Server closed" not in stdout, report
