"""The vCenter session of a run: the login through the simulator and every way it can fail.

The install action follows the session; these tests look at the session's lines and at how
the action reports a missing client, not at the rest of the install."""

import socket

import pytest

from cli_support import plain
from harness import vmware_conf

SESSION_FAILURES = ("Failed to parse URL", "Failed to create vim client", "Failed to login")
NO_CLIENT_END = ("[Server] Trying to communicate with server {uri}...<ERROR> There is a problem while trying to "
                 "communicate with vCenter: No client found: {why}\nERROR\n[Abort] There is a problem while trying to "
                 "communicate with vCenter\n<FATAL> No client found: {why}\n")
SYSTEM_TRUST = "/etc/ssl/certs/ca-certificates.crt"  # the operator's usual trust store: no test CA in it


def check_secrets(result, user, password):
    """The password never shows; the user name only in the settings echo of the front end."""
    assert password not in result.output, result
    assert result.output.count(user) == 1, result
    assert f"  vCenter Username: {user}\n" in result.stdout, result


def session_failure(result, line, uri, why=()):
    """The run's output after the echo: the one session line, which ends with its reason (holding
    the parts in why), then the install's abort, whose lines end with that same reason."""
    out = plain(result.stdout)
    assert result.returncode == 1, result
    start = out.index(f"<ERROR> {line}: ")
    session_line, rest = out[start:].split("\n", 1)
    assert all(part in session_line for part in why), result
    assert rest.startswith("vCenter Brivane Plugin is going to be installed.\n"), result
    reason = session_line[len("<ERROR> "):]
    assert out.endswith(NO_CLIENT_END.format(uri=uri, why=reason)), result
    assert [f for f in SESSION_FAILURES if f in out] == [line], result
    return reason


def test_login_gets_past_the_session(vcsim, tool):
    result = tool.run("-install", conf=vmware_conf(vcsim))
    out = plain(result.stdout)
    assert not [f for f in SESSION_FAILURES if f in out], result
    assert "No client found" not in out, result
    assert f"[Server] Trying to communicate with server {vcsim.uri}...OK\n" in out, result
    logins = vcsim.soap_calls("Login")
    assert [c["user"] for c in logins] == [vcsim.user]
    # The calls after the login run in its session.
    assert vcsim.soap_calls("FindExtension"), vcsim.log()
    check_secrets(result, vcsim.user, vcsim.password)


def test_line_breaks_in_the_address_are_dropped(vcsim, tool):
    uri = vcsim.uri
    broken = uri[:3] + "\n" + uri[3:] + "\r\n"
    result = tool.run("-install", conf=vmware_conf(vcsim, Uri=broken))
    out = plain(result.stdout)
    assert f"[Server] Trying to communicate with server {uri}...OK\n" in out, result
    assert len(vcsim.soap_calls("Login")) == 1


@pytest.mark.parametrize("password", ['p<&>"\']]>', "&amp; ]]> <!-- x -->", "ünïcødé €"])
def test_passwords_with_xml_special_characters_log_in(vcsim_factory, tool, password):
    sim = vcsim_factory(password=password)
    result = tool.run("-install", conf=vmware_conf(sim))
    out = plain(result.stdout)
    assert "Failed to login" not in out, result
    assert f"[Server] Trying to communicate with server {sim.uri}...OK\n" in out, result
    check_secrets(result, sim.user, password)


def test_wrong_password(vcsim, tool):
    password = "Wrong-Pass-<&>"
    result = tool.run("-install", conf=vmware_conf(vcsim, Password=password))
    session_failure(result, "Failed to login", vcsim.uri,
                    why=(": Login failure: vCenter fault InvalidLogin",))
    assert [c["user"] for c in vcsim.soap_calls("Login")] == [vcsim.user]
    check_secrets(result, vcsim.user, password)


@pytest.mark.netns  # the uninstall's reachability test needs port 80 of a host name
def test_refused_login_seen_by_the_uninstall(vcsim, tool):
    vcsim.set_faults(login_refused=True)
    result = tool.run("-uninstall", conf=vmware_conf(vcsim))
    out = plain(result.stdout)
    assert result.returncode == 1, result
    why = "Failed to login: Cannot complete login due to an incorrect user name or password.: vCenter fault InvalidLogin"
    assert f"<ERROR> {why}\n" in out, result
    assert out.endswith(f"[Server] Trying to communicate with server {vcsim.uri}...OK\n"
                        f"<FATAL> No client found: {why}\n"), result


def test_unreachable_vcenter(tool, certs):
    result = tool.run("-install", conf=vmware_conf(None, Uri="127.0.0.1:1", Username="administrator@vsphere.local",
                                                   Password="Unused-Pass-9", Server=None))
    session_failure(result, "Failed to create vim client", "127.0.0.1:1", why=("connection refused by 127.0.0.1:1",))
    check_secrets(result, "administrator@vsphere.local", "Unused-Pass-9")


def test_certificate_not_trusted(vcsim, tool):
    result = tool.run("-install", conf=vmware_conf(vcsim), env={"SSL_CERT_FILE": SYSTEM_TRUST})
    session_failure(result, "Failed to create vim client", vcsim.uri,
                    why=("is not trusted", "SHA-256 " + vcsim.certs.vcenter.sha256, "caFile", "README"))
    assert vcsim.soap_calls() == []
    check_secrets(result, vcsim.user, vcsim.password)


@pytest.mark.vcsim(vcenter_cert="untrusted")
def test_self_signed_vcenter_certificate(vcsim, tool):
    result = tool.run("-install", conf=vmware_conf(vcsim))
    session_failure(result, "Failed to create vim client", vcsim.uri,
                    why=("is not trusted", "SHA-256 " + vcsim.certs.untrusted.sha256, "caFile"))
    assert vcsim.soap_calls() == []


def simulator_now(sim):
    """The simulator's clock now, as its log entries give it: a connection to its port-80
    listener, which logs at once when it is accepted."""
    since = sim.last_seq()
    host, port = sim.addresses["vcenter_http"].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5):
        pass
    return sim.wait_for("tcp", role="vcenter-http", since=since)["elapsed"]


@pytest.mark.vcsim(faults={"soap_delay": 6, "soap_delay_methods": ["RetrieveServiceContent"]})
def test_answer_slower_than_five_seconds(vcsim, tool):
    result = tool.run("-install", conf=vmware_conf(vcsim))
    ended = simulator_now(vcsim)
    session_failure(result, "Failed to create vim client", vcsim.uri,
                    why=(f"no complete answer from {vcsim.uri}:443 within 5 s",))
    # From the request's arrival to the run's end, on the simulator's clock: the tool's start-up,
    # slower under the sanitizers, is not part of the limit.
    [request] = vcsim.soap_calls("RetrieveServiceContent")
    assert 4.5 <= ended - request["elapsed"] < 6.0, (ended - request["elapsed"], result)
    assert vcsim.soap_calls("Login") == []


@pytest.mark.vcsim(faults={"soap_delay": 3, "soap_delay_methods": ["RetrieveServiceContent", "Login"]})
def test_the_limit_holds_per_request(vcsim, tool):
    """Two answers of 3 s each: each request is within its own 5 s."""
    result = tool.run("-install", conf=vmware_conf(vcsim))
    out = plain(result.stdout)
    assert not [f for f in SESSION_FAILURES if f in out], result
    assert f"[Server] Trying to communicate with server {vcsim.uri}...OK\n" in out, result


@pytest.mark.vcsim(faults={"no_extension_manager": True})
def test_no_extension_manager(vcsim, tool):
    result = tool.run("-install", conf=vmware_conf(vcsim))
    out = plain(result.stdout)
    assert result.returncode == 1, result
    assert not [f for f in SESSION_FAILURES if f in out], result
    assert len(vcsim.soap_calls("Login")) == 1
    assert out.endswith("<FATAL> product/version specific feature not supported by target\n"), result
