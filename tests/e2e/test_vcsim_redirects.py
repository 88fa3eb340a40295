"""The simulator's switches for redirects, the catcher, the second package server and the status
poll that never answers, checked with plain HTTP clients that follow nothing: the tool's tests
of those behaviours rely on them."""

import base64
import hashlib
import http.client
import json
import socket
import ssl
import time

import pytest

from harness import CATCHER_IP, CURRENT_KEY, PACKAGES2_PORT, PACKAGES_HOST, in_netns

SDK = "/sdk"
SESSION = "/rest/com/vmware/cis/session"
RESTART = "/rest/vcenter/services/vsphere-ui/restart"
STATUS = "/rest/vcenter/services/vsphere-ui"
SETTINGS = "/ui/brn/rest/services/upload_config"
INDEX = "/plugin/brn/server.json"


def soap_body(method, inner=""):
    return (f'<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv='
            f'"http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body><{method} xmlns="urn:vim25">'
            f'<_this type="SessionManager">SessionManager</_this>{inner}</{method}></soapenv:Body>'
            f'</soapenv:Envelope>').encode()


def login_body(user, password):
    return soap_body("Login", f"<userName>{user}</userName><password>{password}</password>")


def request(address, method, path, body=None, headers=None, context=None, timeout=10):
    """One request that follows nothing; (status, headers, body)."""
    host, port = address.rsplit(":", 1)
    if context is None:
        conn = http.client.HTTPConnection(host, int(port), timeout=timeout)
    else:
        conn = http.client.HTTPSConnection(host, int(port), context=context, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=dict(headers or {}))
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def vcenter(sim, method, path, body=None, headers=None, **kwargs):
    return request(sim.address, method, path, body, headers, sim.ssl_context(), **kwargs)


def basic(sim):
    return "Basic " + base64.b64encode(f"{sim.user}:{sim.password}".encode()).decode()


# --- redirects ---

@pytest.mark.vcsim(catcher=True)
@pytest.mark.parametrize("requests,redirected,served", [
    pytest.param(["soap:Login"], ["login"], ["soap-other", "session", "restart", "status", "settings"], id="login"),
    pytest.param(["soap"], ["login", "soap-other"], ["session", "status"], id="all-soap"),
    pytest.param(["rest_session"], ["session"], ["login", "soap-other"], id="rest-session"),
    pytest.param(["rest"], ["restart", "status", "settings"], ["session", "login"], id="rest-services"),
    pytest.param(["restart", "settings"], ["restart", "settings"], ["status", "session"], id="listed-services"),
])
def test_redirect_switch(vcsim, requests, redirected, served):
    _, session = vcsim.rest_session()
    location = vcsim.redirect(requests, status=307)
    assert location == f"https://{vcsim.addresses['catcher']}{SDK}"
    auth = {"vmware-api-session-id": session}
    calls = {
        "login": ("POST", SDK, login_body(vcsim.user, vcsim.password), {"Content-Type": "text/xml"}),
        "soap-other": ("POST", SDK, soap_body("RetrieveServiceContent").replace(b"SessionManager", b"ServiceInstance"),
                       {"Content-Type": "text/xml"}),
        "session": ("POST", SESSION, b"", {"Authorization": basic(vcsim), "vmware-use-header-authn": "true"}),
        "restart": ("POST", RESTART, b"", auth),
        "status": ("GET", STATUS, None, auth),
        "settings": ("PUT", SETTINGS, b"{}", auth),
    }
    for name in redirected + served:
        method, path, body, headers = calls[name]
        status, answer_headers, _ = vcenter(vcsim, method, path, body, headers)
        if name in redirected:
            assert (status, answer_headers.get("location")) == (307, location), name
        else:
            assert status != 307 and "location" not in answer_headers, (name, status)
    marked = [e for e in vcsim.log() if e.get("redirected")]
    assert len(marked) == len(redirected) and all(e["status"] == 307 for e in marked), marked
    assert vcsim.catches() == [] and vcsim.catcher_connections() == []

    vcsim.set_faults(redirect={"status": 0})
    assert vcenter(vcsim, "GET", STATUS, None, auth)[0] == 200


@pytest.mark.vcsim(catcher=True)
def test_catcher_records_what_arrives(vcsim, certs):
    _, session = vcsim.rest_session()
    secret_headers = {"Authorization": basic(vcsim), "vmware-api-session-id": session,
                      "Cookie": f"vmware_soap_session=abc; vmware-api-session-id={session}"}
    status, _, _ = request(vcsim.addresses["catcher"], "POST", SDK, login_body(vcsim.user, vcsim.password),
                           secret_headers, ssl.create_default_context(cafile=str(certs.ca)))
    assert status == 404
    status, _, _ = request(vcsim.addresses["catcher_http"], "GET", "/plain?x=1")
    assert status == 404
    tls_catch, plain_catch = vcsim.catches()
    assert (tls_catch["role"], tls_catch["method"], tls_catch["path"], tls_catch["soap_method"]) == (
        "catcher", "POST", SDK, "Login")
    assert tls_catch["password_seen"] and tls_catch["session_seen"] and tls_catch["session_header"]
    assert tls_catch["authorization"] and tls_catch["cookies"] == 2
    assert (plain_catch["role"], plain_catch["path"], plain_catch["query"]) == ("catcher_http", "/plain", "x=1")
    assert not any(plain_catch[k] for k in ("password_seen", "session_seen", "session_header", "authorization",
                                            "cookies", "body_length"))
    assert {c["role"] for c in vcsim.catcher_connections()} == {"catcher", "catcher_http"}
    logged = json.dumps(vcsim.log())
    assert vcsim.password not in logged and session not in logged
    assert vcsim.info()["thumbprints"]["catcher"] == certs.catcher.thumbprint


@pytest.mark.vcsim(catcher=True)
@pytest.mark.parametrize("carried", ["basic-only", "password-in-query", "session-in-body"])
def test_catcher_finds_secrets_wherever_they_are(vcsim, carried):
    _, session = vcsim.rest_session()
    path, body, headers = "/x", b"", {}
    if carried == "basic-only":
        headers["Authorization"] = basic(vcsim)
    elif carried == "password-in-query":
        path = "/x?p=" + vcsim.password.replace("!", "%21")
    else:
        body = json.dumps({"value": session}).encode()
    request(vcsim.addresses["catcher_http"], "POST", path, body, headers)
    [caught] = vcsim.catches()
    assert caught["password_seen"] == (carried != "session-in-body"), caught
    assert caught["session_seen"] == (carried == "session-in-body"), caught


def test_index_redirect_and_the_package_servers_index(vcsim):
    target = f"https://{vcsim.addresses['packages']}/plugin/brn/server.json"
    vcsim.redirect_index(target, status=301)
    status, headers, body = request(vcsim.addresses["download"], "GET", INDEX, context=vcsim.ssl_context())
    assert (status, headers["location"], body) == (301, target, b"")
    # The package server answers the valid index wherever server.json is asked for.
    status, _, body = request(vcsim.addresses["packages"], "GET", "/plugin/brn/server.json",
                              context=vcsim.ssl_context())
    assert status == 200
    assert json.loads(body) == {"server": {"latest": vcsim.index_latest,
                                           "url": vcsim.package_url(vcsim.index_latest)}}
    vcsim.set_faults(index_redirect_status=0)
    assert request(vcsim.addresses["download"], "GET", INDEX, context=vcsim.ssl_context())[0] == 302


# --- the second package server ---

def peer_certificate(address, context, server_name=PACKAGES_HOST):
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as raw:
        with context.wrap_socket(raw, server_hostname=server_name) as tls:
            return tls.getpeercert(binary_form=True)


def colon_hex(digest):
    return ":".join(f"{b:02X}" for b in digest)


@pytest.mark.parametrize("cert_name", ["packages_alt", "packages_self_signed"])
def test_second_package_server(vcsim_factory, certs, cert_name):
    sim = vcsim_factory(packages2=cert_name)
    cert = getattr(certs, cert_name)
    address = sim.addresses["packages2"]
    if in_netns():
        assert address == f"127.0.0.3:{PACKAGES2_PORT}"
        assert sim.packages2_server == f"https://{PACKAGES_HOST}:{PACKAGES2_PORT}/"
    context = ssl.create_default_context(cafile=str(certs.ca))
    context.check_hostname = False
    if cert.self_signed:
        with pytest.raises(ssl.SSLCertVerificationError):
            peer_certificate(address, context)
        context.verify_mode = ssl.CERT_NONE
    der = peer_certificate(address, context)
    assert colon_hex(hashlib.sha1(der).digest()) == cert.thumbprint != certs.packages.thumbprint
    assert colon_hex(hashlib.sha256(der).digest()) == cert.sha256
    info = sim.info()
    assert (info["thumbprints"]["packages2"], info["thumbprints_sha256"]["packages2"]) == (cert.thumbprint,
                                                                                           cert.sha256)
    name = f"plugin_{sim.index_latest}.zip"
    status, _, body = request(address, "GET", f"/{name}", context=context)
    assert status == 200 and body == sim.package_bytes[name]
    # Every handshake is logged, a failed one too; by address (the last one) no name is sent.
    hellos = sim.tls_handshakes("packages2")
    assert [h["sni"] for h in hellos] == [PACKAGES_HOST] * (2 if cert.self_signed else 1) + [""], hellos
    assert sim.tls_handshakes("packages") == []

    # The vSphere Client's fetch after a restart trusts the registered thumbprint only.
    url = f"https://{address}/{name}"
    for registered, result in [(certs.packages.thumbprint, "error"), (cert.thumbprint, "ok")]:
        sim.clear_log()
        sim.add_extension(CURRENT_KEY, "1", server_url=url, server_thumbprint=registered)
        _, session = sim.rest_session()
        assert vcenter(sim, "POST", RESTART, b"", {"vmware-api-session-id": session})[0] == 200
        [fetch] = sim.plugin_fetches()
        assert (fetch["result"], fetch["thumbprint_presented"]) == (result, cert.thumbprint), fetch


@pytest.mark.netns
def test_second_package_server_by_name(vcsim_factory, certs):
    """Inside the namespace the package server's name and port reach it, and so does the fetch."""
    sim = vcsim_factory(packages2="packages_alt")
    url = f"{sim.packages2_server}plugin_{sim.index_latest}.zip"
    sim.add_extension(CURRENT_KEY, "1", server_url=url, server_thumbprint=certs.packages_alt.thumbprint)
    _, session = sim.rest_session()
    assert vcenter(sim, "POST", RESTART, b"", {"vmware-api-session-id": session})[0] == 200
    [fetch] = sim.plugin_fetches()
    assert fetch["result"] == "ok" and fetch["sha256"] == sim.package_sha256(sim.index_latest), fetch
    assert [h["sni"] for h in sim.tls_handshakes("packages2")] == [PACKAGES_HOST]


@pytest.mark.parametrize("site,cert_name", [("download", "download_self_signed"),
                                            ("packages", "packages_self_signed")])
def test_sites_with_other_certificates(vcsim_factory, certs, site, cert_name):
    sim = vcsim_factory(**{f"{site}_cert": cert_name})
    assert sim.info()["thumbprints"][site] == getattr(certs, cert_name).thumbprint
    with pytest.raises(ssl.SSLCertVerificationError):
        request(sim.addresses[site], "GET", "/x", context=ssl.create_default_context(cafile=str(certs.ca)))


# --- the status poll that never answers ---

@pytest.mark.vcsim(faults={"status_hang": True})
def test_status_hang_holds_until_the_caller_gives_up(vcsim):
    _, session = vcsim.rest_session()
    start = time.monotonic()
    with pytest.raises((socket.timeout, TimeoutError)):
        vcenter(vcsim, "GET", STATUS, None, {"vmware-api-session-id": session}, timeout=1)
    assert time.monotonic() - start < 3
    poll = vcsim.wait_for("rest", path=STATUS, error="client went away", timeout=5)
    assert poll["held"] is True and poll["status"] == 0
    vcsim.set_faults(status_hang=False)
    assert vcenter(vcsim, "GET", STATUS, None, {"vmware-api-session-id": session})[0] == 200


def test_held_status_poll_does_not_delay_the_stop(vcsim_factory):
    sim = vcsim_factory(faults={"status_hang": True})
    _, session = sim.rest_session()
    host, port = sim.address.rsplit(":", 1)
    conn = http.client.HTTPSConnection(host, int(port), context=sim.ssl_context(), timeout=30)
    conn.request("GET", STATUS, headers={"vmware-api-session-id": session})
    sim.wait_for("rest", path=STATUS, held=True, timeout=5)
    start = time.monotonic()
    sim.stop()
    assert sim.proc.returncode == 0 and time.monotonic() - start < 3, sim.stderr_text()
    conn.close()


def test_catcher_address_is_loopback(vcsim_factory):
    sim = vcsim_factory(catcher=True, download=False, packages=False)
    assert sim.addresses["catcher"].startswith(CATCHER_IP + ":")
    assert sim.addresses["catcher_http"].startswith(CATCHER_IP + ":")
