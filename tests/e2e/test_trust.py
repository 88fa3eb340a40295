"""Whom an install trusts and for how long it waits: vCenter's SOAP and REST answers are never
followed to another place, the download index only to https; the package server's certificate
is read from the host and port that vCenter will fetch from, checked against the trust store and
an optional serverThumbprint before anything is registered; the status poll after the restart
gives up, and Ctrl-C ends the wait at once."""

import signal
import time

import pexpect
import pytest

from cli_support import as_shown, plain
from harness import CATCHER_IP, CURRENT_KEY, PACKAGES2_PORT, PACKAGES_HOST, vmware_conf
from lifecycle_support import (INDEX_PATH, NOT_STARTED_AGAIN, RESTART_PATH, SESSION_PATH, SETTINGS_PATH, STATUS_PATH,
                               WAITING,
                               assert_stdout, install_lines, installed_summary, opening, run_time_aside)

pytestmark = pytest.mark.netns  # vCenter, the download site and the package servers under their names


def last_line(result):
    lines = plain(result.stdout).splitlines()
    return lines[-1] if lines else ""


def registered_thumbprint(sim):
    [record] = sim.read_extensions()
    assert record["key"] == CURRENT_KEY
    [server] = record["server"]
    return server["serverThumbprint"]


def assert_nothing_registered(result, sim):
    """The run failed before RegisterExtension: no record, no restart, no REST call."""
    assert result.returncode == 1, result
    assert last_line(result).startswith("<FATAL> "), result
    assert sim.soap_calls("RegisterExtension") == [], sim.log()
    assert sim.read_extensions() == []
    assert sim.log("restart") == [] and sim.rest_requests() == []


def assert_nothing_caught(sim):
    """No connection reached the place a redirect pointed to; on failure, what each request carried."""
    caught = [(c["role"], c["method"], c["path"], {k: c[k] for k in ("password_seen", "session_seen",
                                                                       "session_header", "authorization")})
              for c in sim.catches()]
    assert caught == [] and sim.catcher_connections() == [], caught


def assert_fetched(sim, thumbprint):
    """The simulated vSphere Client fetched the package after the restart, trusting the thumbprint."""
    [fetch] = sim.plugin_fetches()
    assert fetch["result"] == "ok", fetch
    assert fetch["thumbprint_registered"] == fetch["thumbprint_presented"] == thumbprint, fetch


# --- redirects from vCenter ---

@pytest.mark.parametrize("requests,path,status", [
    pytest.param(["soap:Login"], "/sdk", 307, id="login-307"),
    pytest.param(["soap:Login"], "/sdk", 308, id="login-308"),
    pytest.param(["soap"], "/sdk", 302, id="every-soap-call-302"),
    pytest.param(["rest_session"], SESSION_PATH, 307, id="rest-session-307"),
    pytest.param(["restart"], RESTART_PATH, 307, id="restart-307"),
    pytest.param(["settings"], SETTINGS_PATH, 307, id="settings-307"),
])
def test_vcenter_redirect_is_an_error(vcsim_factory, tool, requests, path, status):
    """A redirect from vCenter is never followed: the password, the Basic credential, the session
    id and the settings would all go to the other place."""
    sim = vcsim_factory(catcher=True)
    location = sim.redirect(requests, location=sim.catcher_url(path), status=status)
    conf = vmware_conf(sim)

    result = tool.run("-install", conf=conf, timeout=30)

    assert_nothing_caught(sim)
    redirected = [e for e in sim.log() if e.get("redirected") == location]
    assert len(redirected) == 1, sim.log()
    assert result.returncode == 1, result
    out = plain(result.stdout)
    assert last_line(result).startswith("<FATAL> "), result
    # The message says what came back and where it pointed.
    assert str(status) in out and CATCHER_IP in out, result
    assert conf["Password"] not in result.output
    sim.reset_faults()  # the redirect would meet the test's own reading of vCenter too
    if path == "/sdk":
        assert sim.read_extensions() == []
    if path in ("/sdk", SESSION_PATH, RESTART_PATH):
        assert sim.log("restart") == [] and sim.rest_requests(STATUS_PATH) == []


# --- redirects of the download index ---

def test_index_redirect_to_https_is_followed(vcsim_factory, tool, certs):
    sim = vcsim_factory(catcher=True)
    sim.redirect_index(f"https://{PACKAGES_HOST}{INDEX_PATH}", status=302)
    result = tool.run("-install", conf=vmware_conf(sim, Server=None), timeout=30)

    assert result.returncode == 0, result
    assert sim.log("http", role="packages", path=INDEX_PATH), sim.log()
    assert registered_thumbprint(sim) == certs.download.thumbprint
    assert_fetched(sim, certs.download.thumbprint)


@pytest.mark.parametrize("status", [301, 302, 307])
def test_index_redirect_to_plain_http_is_refused(vcsim_factory, tool, status):
    sim = vcsim_factory(catcher=True)
    sim.redirect_index(sim.catcher_url(INDEX_PATH, scheme="http"), status=status)
    result = tool.run("-install", conf=vmware_conf(sim, Server=None), timeout=30)

    assert_nothing_caught(sim)
    assert_nothing_registered(result, sim)


# --- the wait after the restart ---

def test_status_poll_gives_up(vcsim_factory, tool):
    """vsphere-ui that never answers: the run ends on its own, saying where the extension stands."""
    sim = vcsim_factory(faults={"status_hang": True})
    result = tool.run("-install", conf=vmware_conf(sim), timeout=45)

    assert result.returncode == 1, result
    line = last_line(result)
    assert line.startswith("<FATAL> ") and "vsphere-ui" in line and "registered" in line, result
    assert [e["key"] for e in sim.read_extensions()] == [CURRENT_KEY]  # the registration stays
    assert len(sim.log("restart")) == 1
    assert sim.rest_requests(STATUS_PATH) and sim.settings_requests() == []


@pytest.mark.parametrize("moment", ["settling", "poll-held"])
def test_ctrl_c_ends_the_wait(vcsim_factory, tool, moment):
    sim = vcsim_factory(faults={"status_hang": True})
    child = tool.spawn("-install", conf=vmware_conf(sim), timeout=30)
    try:
        child.expect_exact(WAITING)
        child.expect(r" 0:0\d of 0:00 \(settling; vsphere-ui restarts\)")
        if moment == "poll-held":
            sim.wait_for("rest", path=STATUS_PATH, held=True, timeout=10)
        start = time.monotonic()
        child.kill(signal.SIGINT)
        child.expect(pexpect.EOF, timeout=10)
        elapsed = time.monotonic() - start
    finally:
        child.close(force=True)
    assert elapsed < 2.0, f"{elapsed:.1f} s after SIGINT\n{child.before}"
    assert child.signalstatus == signal.SIGINT, (child.exitstatus, child.signalstatus)
    assert sim.settings_requests() == []
    # The terminal showed the wait's progress; the interrupt took it off, and the run completed the
    # line and said what is left to finish, as without a terminal.
    shown = plain(as_shown(child.before.replace("\r\n", "\n")))
    assert shown.endswith(WAITING + "INTERRUPTED\n<FATAL> Interrupted: " + NOT_STARTED_AGAIN + "\n"), \
        repr(shown[-400:])
    assert [e["key"] for e in sim.read_extensions()] == [CURRENT_KEY]


# --- the custom package server's certificate ---

def custom_server_conf(sim, version, **members):
    return vmware_conf(sim, Server=f"https://{PACKAGES_HOST}:{PACKAGES2_PORT}/", Version=version, **members)


def custom_server(vcsim_factory, cert_name, version="3.1.0"):
    sim = vcsim_factory(packages2=cert_name)
    sim.add_package(version)
    return sim, version, f"https://{PACKAGES_HOST}:{PACKAGES2_PORT}/plugin_{version}.zip"


def probed_before_registering(sim):
    """The TLS handshakes with the package servers before RegisterExtension."""
    [register] = sim.soap_calls("RegisterExtension")
    return [(h["role"], h["sni"]) for h in sim.tls_handshakes() if h["seq"] < register["seq"]]


def test_custom_server_on_a_port_with_a_trusted_certificate(vcsim_factory, tool, certs):
    sim, version, url = custom_server(vcsim_factory, "packages_alt")
    conf = custom_server_conf(sim, version)
    result = tool.run("-install", conf=conf, timeout=30)

    assert result.returncode == 0, result
    assert_stdout(result, opening(sim.uri, sim.user, "installed")
                  + install_lines(sim.uri, conf["Server"], url, index=False) + installed_summary(sim.uri, version))
    # The certificate read is the one on that host and port, not the one on port 443.
    probes = probed_before_registering(sim)
    assert probes and set(probes) == {("packages2", PACKAGES_HOST)}, sim.tls_handshakes()
    assert registered_thumbprint(sim) == certs.packages_alt.thumbprint
    assert_fetched(sim, certs.packages_alt.thumbprint)


def test_custom_server_with_a_self_signed_certificate_warns(vcsim_factory, tool, certs):
    cert = certs.packages_self_signed
    sim, version, url = custom_server(vcsim_factory, "packages_self_signed")
    conf = custom_server_conf(sim, version)
    result = tool.run("-install", conf=conf, timeout=30)

    assert result.returncode == 0, result
    lines = run_time_aside(plain(result.stdout)).splitlines(keepends=True)
    warnings = [line for line in lines if line.startswith("<WARN> ")]
    assert len(warnings) == 1, result
    [warning] = warnings
    organisation = dict(cert.subject)["O"]
    # Subject and issuer (the same, self-signed) each name the organisation.
    assert warning.count(organisation) >= 2 and cert.common_name in warning, warning
    assert cert.sha256 in warning and cert.thumbprint in warning, warning
    assert "".join(line for line in lines if line not in warnings) == (
        opening(sim.uri, sim.user, "installed") + install_lines(sim.uri, conf["Server"], url, index=False)
        + installed_summary(sim.uri, version)), result
    assert registered_thumbprint(sim) == cert.thumbprint
    assert_fetched(sim, cert.thumbprint)


@pytest.mark.parametrize("cert_name", ["packages_alt", "packages_self_signed"])
def test_server_thumbprint_that_does_not_match_stops_the_install(vcsim_factory, tool, certs, cert_name):
    presented = getattr(certs, cert_name).thumbprint
    pinned = certs.packages.thumbprint  # another certificate's
    sim, version, _ = custom_server(vcsim_factory, cert_name)
    result = tool.run("-install", conf=custom_server_conf(sim, version, serverThumbprint=pinned), timeout=30)

    assert_nothing_registered(result, sim)
    out = plain(result.stdout)
    assert presented in out and pinned in out, result


@pytest.mark.parametrize("form", [
    pytest.param(lambda t: t, id="upper-case-colons"),
    pytest.param(str.lower, id="lower-case-colons"),
    pytest.param(lambda t: t.replace(":", ""), id="upper-case-bare"),
    pytest.param(lambda t: t.replace(":", "").lower(), id="lower-case-bare"),
])
def test_matching_server_thumbprint_is_accepted(vcsim_factory, tool, certs, form):
    cert = certs.packages_self_signed
    sim, version, _ = custom_server(vcsim_factory, "packages_self_signed")
    result = tool.run("-install", conf=custom_server_conf(sim, version, serverThumbprint=form(cert.thumbprint)),
                      timeout=30)

    assert result.returncode == 0, result
    # vCenter keeps the one form it compares with, whatever form the settings used.
    assert registered_thumbprint(sim) == cert.thumbprint
    assert_fetched(sim, cert.thumbprint)


# --- the download site and its index ---

def test_download_site_certificate_that_does_not_verify(vcsim_factory, tool):
    sim = vcsim_factory(download_cert="download_self_signed")
    result = tool.run("-install", conf=vmware_conf(sim, Server=None), timeout=30)
    assert_nothing_registered(result, sim)


@pytest.mark.parametrize("port,cert_name", [(443, "packages"), (PACKAGES2_PORT, "packages_alt")])
def test_index_naming_another_host_pins_that_host(vcsim_factory, tool, certs, port, cert_name):
    host = PACKAGES_HOST if port == 443 else f"{PACKAGES_HOST}:{port}"
    url = f"https://{host}/brn/plugin_2.4.1.zip"
    sim = vcsim_factory(index_url=url, index_latest="2.4.1", packages2="packages_alt")
    result = tool.run("-install", conf=vmware_conf(sim, Server=None), timeout=30)

    expected = getattr(certs, cert_name).thumbprint
    assert result.returncode == 0, result
    assert registered_thumbprint(sim) == expected != certs.download.thumbprint
    assert_fetched(sim, expected)
