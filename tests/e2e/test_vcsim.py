"""The vCenter simulator itself, checked through pyvmomi and plain HTTP: what the tool's
tests rely on must behave like vCenter and its peers, faults included."""

import base64
import datetime
import hashlib
import http.client
import json
import socket
import ssl
import subprocess
import time

import pytest
from pyVmomi import vim, vmodl

from harness import (CURRENT_KEY, DOWNLOAD_HOST, LEGACY_KEY, PACKAGES_HOST, VCENTER_HOST, Vcsim, find_extension,
                     https_request, to_plain, vcsim_bin)
from harness.vcsim import restart_timeline

RESTART = "/rest/vcenter/services/vsphere-ui/restart"
STATUS = "/rest/vcenter/services/vsphere-ui"
SETTINGS = "/ui/brn/rest/services/upload_config"


def full_extension(url=f"https://{DOWNLOAD_HOST}/plugin/brn/plugin_2.4.1.zip", thumbprint="AB:CD"):
    """An extension with every part the tool fills in, built by VMware's own SDK."""
    def description():
        return vim.Description(label="vCenter Brivane Plugin", summary="Manage Brivane")
    return vim.Extension(
        description=description(), key=CURRENT_KEY, company="Marlowick.Brivane", version="2.4.1",
        server=[vim.Extension.ServerInfo(url=url, description=description(), company="Marlowick, Inc",
                                         type="vsphere-client-serenity", adminEmail=["string"],
                                         serverThumbprint=thumbprint)],
        client=[vim.Extension.ClientInfo(version="2.4.1", description=description(), company="Marlowick, Inc",
                                         type="vsphere-client-serenity", url=url)],
        taskList=[vim.Extension.TaskTypeInfo(taskID=t) for t in ("BrivaneCreateDatastoreTask", "BrivaneRemoveTask")],
        eventList=[vim.Extension.EventTypeInfo(eventID="brivane-alert")],
        privilegeList=[vim.Extension.PrivilegeInfo(privID=p, privGroupName="Marlowick")
                       for p in ("Marlowick.Discovery", "Marlowick.Clones")],
        resourceList=[vim.Extension.ResourceInfo(locale="en", module="auth", data=[
            vim.KeyValue(key="privilege.Marlowick.label", value="Brivane"),
            vim.KeyValue(key="privilege.Marlowick.summary", value="RBAC privileges"),
            vim.KeyValue(key="b.first", value="order is kept")])],
        lastHeartbeatTime=datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc))


def rest(sim, method, path, session=None, body=b"", headers=None):
    h = {"Accept": "application/json", **(headers or {})}
    if session:
        h["vmware-api-session-id"] = session
    return sim.https(method, path, body if method in ("POST", "PUT") else None, h)


# --- SOAP ---

def test_login_checks_the_credentials(vcsim):
    with vcsim.vsphere() as content:
        assert content.sessionManager.currentSession.userName == vcsim.user
    for user, password in [(vcsim.user, "wrong"), ("someone", vcsim.password)]:
        with pytest.raises(vim.fault.InvalidLogin):
            with vcsim.vsphere(user=user, password=password):
                pass
    login = vcsim.soap_calls("Login")[0]
    assert login["user"] == vcsim.user
    assert vcsim.password not in json.dumps(vcsim.log())


def test_refused_login_switch(vcsim):
    vcsim.set_faults(login_refused=True)
    with pytest.raises(vim.fault.InvalidLogin):
        with vcsim.vsphere():
            pass
    vcsim.reset_faults()
    with vcsim.vsphere():
        pass


def test_extension_round_trip(vcsim):
    with vcsim.vsphere() as content:
        em = content.extensionManager
        assert em.FindExtension(CURRENT_KEY) is None
        em.RegisterExtension(full_extension())
        with pytest.raises(vmodl.fault.InvalidArgument):
            em.RegisterExtension(full_extension())  # the key is taken
        found = to_plain(em.FindExtension(CURRENT_KEY))
        listed = [to_plain(e) for e in em.extensionList]
        assert listed == [found]
        assert found == to_plain(full_extension())
        assert [kv["key"] for kv in found["resourceList"][0]["data"]] == [
            "privilege.Marlowick.label", "privilege.Marlowick.summary", "b.first"]
        em.UnregisterExtension(CURRENT_KEY)
        assert em.FindExtension(CURRENT_KEY) is None
        assert em.extensionList == []
        with pytest.raises(vim.fault.NotFound):
            em.UnregisterExtension(CURRENT_KEY)
    register = vcsim.soap_calls("RegisterExtension")[0]
    assert "<serverThumbprint>AB:CD</serverThumbprint>" in register["body"]
    assert [c["key"] for c in vcsim.soap_calls("UnregisterExtension")] == [CURRENT_KEY, CURRENT_KEY]


def test_extension_calls_need_a_session(vcsim):
    status, _, body = vcsim.https("POST", "/sdk", (
        '<?xml version="1.0"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/">'
        '<soapenv:Body><FindExtension xmlns="urn:vim25"><_this type="ExtensionManager">ExtensionManager</_this>'
        f'<extensionKey>{CURRENT_KEY}</extensionKey></FindExtension></soapenv:Body></soapenv:Envelope>').encode(),
        {"Content-Type": "text/xml"})
    assert status == 500 and b"NotAuthenticated" in body


@pytest.mark.vcsim(extensions=[f"{CURRENT_KEY}=1.0.0", f"{LEGACY_KEY}=0.9", "org.acme.BriVANE.tools"])
def test_pre_registered_extensions(vcsim):
    extensions = vcsim.read_extensions()
    assert [(e["key"], e["version"]) for e in extensions] == [
        (CURRENT_KEY, "1.0.0"), (LEGACY_KEY, "0.9"), ("org.acme.BriVANE.tools", "")]
    vcsim.remove_extension(LEGACY_KEY)
    vcsim.add_extension("com.other", "3", server_url="https://x.test/p.zip", server_thumbprint="00:11")
    extensions = vcsim.read_extensions()
    assert [e["key"] for e in extensions] == [CURRENT_KEY, "org.acme.BriVANE.tools", "com.other"]
    assert find_extension(extensions, "com.other")["server"][0]["serverThumbprint"] == "00:11"


@pytest.mark.vcsim(faults={"no_extension_manager": True})
def test_service_content_without_extension_manager(vcsim):
    with vcsim.vsphere() as content:
        assert content.extensionManager is None
    vcsim.set_faults(no_extension_manager=False)
    with vcsim.vsphere() as content:
        assert content.extensionManager is not None


def test_extension_fault_switches(vcsim):
    vcsim.add_extension(CURRENT_KEY, "1.0")
    vcsim.add_extension(LEGACY_KEY, "0.9")
    vcsim.set_faults(find_fault_keys=[LEGACY_KEY], unregister_fault_keys=[CURRENT_KEY], register_fault=True,
                     list_fault=True)
    with vcsim.vsphere() as content:
        em = content.extensionManager
        assert em.FindExtension(CURRENT_KEY).version == "1.0"
        with pytest.raises(vmodl.fault.SystemError):
            em.FindExtension(LEGACY_KEY)
        with pytest.raises(vmodl.fault.SystemError):
            em.UnregisterExtension(CURRENT_KEY)
        with pytest.raises(vmodl.fault.SystemError):
            em.RegisterExtension(full_extension())
        with pytest.raises(vmodl.fault.SystemError):
            em.extensionList
        em.UnregisterExtension(LEGACY_KEY)
        vcsim.reset_faults()
        assert [e.key for e in em.extensionList] == [CURRENT_KEY]


def test_slow_answers(vcsim):
    with vcsim.vsphere() as content:
        em = content.extensionManager
        vcsim.set_faults(soap_delay=1.0, soap_delay_methods=["FindExtension"])
        start = time.monotonic()
        em.FindExtension(CURRENT_KEY)
        assert time.monotonic() - start >= 1.0
        assert em.extensionList == []
        assert "delayed" not in vcsim.soap_calls("RetrievePropertiesEx")[-1]
        assert vcsim.soap_calls("FindExtension")[-1]["delayed"] == 1.0
    vcsim.set_faults(soap_delay=1.0, soap_delay_methods=[])
    start = time.monotonic()
    with vcsim.vsphere():
        pass
    assert time.monotonic() - start >= 2.0  # service content and login both waited


# --- REST ---

def test_rest_session_checks_credentials(vcsim):
    assert vcsim.rest_session(password="wrong") == (401, None)
    assert vcsim.rest_session(user="nobody")[0] == 401
    status, _, _ = vcsim.https("POST", "/rest/com/vmware/cis/session", b"", {"vmware-use-header-authn": "true"})
    assert status == 401
    status, session = vcsim.rest_session()
    assert status == 200 and session
    attempts = vcsim.rest_requests("/rest/com/vmware/cis/session")
    assert [(a["auth_ok"], a["status"]) for a in attempts] == [(False, 401), (False, 401), (False, 401), (True, 200)]
    assert attempts[-1]["use_header_authn"] == "true"
    assert "(hidden)" == attempts[-1]["headers"]["authorization"]

    vcsim.set_faults(rest_session_status=503)
    assert vcsim.rest_session()[0] == 503


def test_services_need_the_session_header(vcsim):
    _, session = vcsim.rest_session()
    for method, path in [("POST", RESTART), ("GET", STATUS), ("PUT", SETTINGS)]:
        assert rest(vcsim, method, path)[0] == 401
        assert rest(vcsim, method, path, session="not-a-session")[0] == 401
    assert [r["session"] for r in vcsim.rest_requests()[1:]] == ["absent", "unknown"] * 3
    assert rest(vcsim, "GET", STATUS, session=session)[0] == 200
    assert vcsim.rest_requests(STATUS)[-1]["session"] == "valid"


@pytest.mark.parametrize("switches, status, body", [
    ({}, 200, b""),
    ({"restart_status": 204}, 204, b""),
    ({"restart_body": '{"value":null}'}, 200, b'{"value":null}'),
    ({"restart_body": "restarting"}, 200, b"restarting"),
    ({"restart_status": 500, "restart_body": '{"type":"error"}'}, 500, b'{"type":"error"}'),
])
def test_restart_answers(vcsim, switches, status, body):
    _, session = vcsim.rest_session()
    vcsim.set_faults(**switches)
    got = rest(vcsim, "POST", RESTART, session=session)
    assert (got[0], got[2]) == (status, body)
    assert len(vcsim.log("restart")) == (1 if status < 300 else 0)


def test_restart_can_end_the_connection(vcsim):
    _, session = vcsim.rest_session()
    vcsim.set_faults(restart_close=True)
    conn = http.client.HTTPSConnection(vcsim.host, vcsim.port, context=vcsim.ssl_context(), timeout=10)
    conn.request("POST", RESTART, body=b"", headers={"vmware-api-session-id": session})
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        conn.getresponse()
    assert vcsim.wait_for("rest", path=RESTART)["closed"] is True


def test_status_polls_fail_before_success(vcsim):
    _, session = vcsim.rest_session()
    vcsim.set_faults(status_failures=3)
    assert [rest(vcsim, "GET", STATUS, session=session)[0] for _ in range(5)] == [503, 503, 503, 200, 200]
    vcsim.set_faults(status_failures=1, status_fail_status=500)
    status, _, body = rest(vcsim, "GET", STATUS, session=session)
    assert status == 500
    status, _, body = rest(vcsim, "GET", STATUS, session=session)
    assert status == 200 and json.loads(body)["value"]["state"] == "STARTED"
    vcsim.set_faults(status_without_state=True)
    status, _, body = rest(vcsim, "GET", STATUS, session=session)
    assert status == 200 and json.loads(body)["value"] == {"name_key": "cis.vsphere-ui.ServiceName",
                                                           "startup_type": "AUTOMATIC", "health": "HEALTHY"}


def test_settings_endpoint_records_body_and_framing(vcsim):
    _, session = vcsim.rest_session()
    body = b'{"username":"a<b&c","password":"x"}\n'
    assert rest(vcsim, "PUT", SETTINGS, session=session, body=body,
                headers={"Content-Type": "application/json"})[0] == 200
    conn = http.client.HTTPSConnection(vcsim.host, vcsim.port, context=vcsim.ssl_context(), timeout=10)
    conn.request("PUT", SETTINGS, body=iter([body[:10], body[10:]]), encode_chunked=True,
                 headers={"vmware-api-session-id": session, "Transfer-Encoding": "chunked"})
    assert conn.getresponse().status == 200
    declared, chunked = vcsim.settings_requests()
    assert declared["body"] == chunked["body"] == body.decode()
    assert declared["headers"]["content-length"] == str(len(body))
    assert "transfer-encoding" not in declared["headers"]
    assert chunked["headers"]["transfer-encoding"] == "chunked"
    assert "content-length" not in chunked["headers"]
    assert declared["session"] == "valid" and declared["headers"]["content-type"] == "application/json"


@pytest.mark.parametrize("status, answer", [(400, "Invalid configuration: keystore"), (500, "")])
def test_settings_endpoint_refusals(vcsim, status, answer):
    _, session = vcsim.rest_session()
    vcsim.set_faults(settings_status=status, settings_body=answer)
    got = rest(vcsim, "PUT", SETTINGS, session=session, body=b"{}\n")
    assert (got[0], got[2].decode()) == (status, answer)


# --- download site, package server, vSphere Client fetch, port 80 ---

def site_get(vcsim, site, path):
    """GET on the download site or package server, checking its certificate against the test CA."""
    host, port = vcsim.addresses[site].rsplit(":", 1)
    conn = http.client.HTTPSConnection(host, int(port), context=vcsim.ssl_context(), timeout=10)
    conn.request("GET", path)
    resp = conn.getresponse()
    body = resp.read()
    der = conn.sock.getpeercert(binary_form=True) if conn.sock else None
    return resp, body, der


def test_download_index_modes(vcsim):
    index = "/plugin/brn/server.json"
    resp, body, _ = site_get(vcsim, "download", index)
    assert resp.status == 200 and resp.getheader("Content-Length") == str(len(body))
    assert json.loads(body) == {"server": {"latest": vcsim.index_latest,
                                           "url": vcsim.package_url(vcsim.index_latest)}}

    vcsim.set_faults(index_mode="not-found")
    assert site_get(vcsim, "download", index)[0].status == 404

    vcsim.set_faults(index_mode="empty")
    resp, body, _ = site_get(vcsim, "download", index)
    assert (resp.status, resp.getheader("Content-Length"), body) == (200, "0", b"")

    vcsim.set_faults(index_mode="chunked", index_latest="3.0", index_url="https://p.test/3.zip")
    resp, body, _ = site_get(vcsim, "download", index)
    assert resp.status == 200 and resp.getheader("Content-Length") is None
    assert resp.getheader("Transfer-Encoding") == "chunked"
    assert json.loads(body) == {"server": {"latest": "3.0", "url": "https://p.test/3.zip"}}

    vcsim.set_faults(index_mode="text-member")
    members = json.loads(site_get(vcsim, "download", index)[1])
    assert isinstance(members.pop("notice"), str) and members == {"server": {"latest": "3.0",
                                                                              "url": "https://p.test/3.zip"}}

    vcsim.set_faults(index_mode="raw", index_body='{"server":{"latest":7}}')
    assert site_get(vcsim, "download", index)[1] == b'{"server":{"latest":7}}'


def test_package_files_and_certificates(vcsim, certs):
    name = f"plugin_{vcsim.index_latest}.zip"
    for site, cert in [("download", certs.download), ("packages", certs.packages)]:
        resp, body, der = site_get(vcsim, site, f"/any/path/{name}")
        assert resp.status == 200 and body == vcsim.package_bytes[name]
        presented = ":".join(f"{b:02X}" for b in hashlib.sha1(der).digest())
        assert presented == cert.thumbprint == vcsim.control("GET", "/info")["thumbprints"][site]
        assert site_get(vcsim, site, "/plugin_0.0.0.zip")[0].status == 404
    assert {e["role"] for e in vcsim.log("http", path=f"/any/path/{name}")} == {"download", "packages"}


def restart(vcsim):
    _, session = vcsim.rest_session()
    assert rest(vcsim, "POST", RESTART, session=session)[0] == 200
    fetches = vcsim.plugin_fetches()
    assert len(fetches) == 1
    return fetches[0]


def test_restart_fetches_the_registered_package(vcsim, certs):
    url = vcsim.package_url(vcsim.index_latest)
    vcsim.add_extension(CURRENT_KEY, "1", server_url=url, server_thumbprint=certs.download.thumbprint)
    fetch = restart(vcsim)
    assert fetch["result"] == "ok", fetch
    assert fetch["url"] == url and fetch["thumbprint_presented"] == certs.download.thumbprint
    assert (fetch["sha256"], fetch["size"]) == (vcsim.package_sha256(vcsim.index_latest),
                                                len(vcsim.package_bytes[f"plugin_{vcsim.index_latest}.zip"]))


@pytest.mark.parametrize("case", ["wrong thumbprint", "lower-case thumbprint", "missing file", "no extension",
                                  "outside loopback"])
def test_restart_fetch_failures(vcsim, certs, case):
    url, thumb = vcsim.package_url(vcsim.index_latest, site="packages"), certs.packages.thumbprint
    if case == "wrong thumbprint":
        thumb = certs.download.thumbprint
    elif case == "lower-case thumbprint":
        thumb = thumb.lower()
    elif case == "missing file":
        url = vcsim.package_url("9.9.9", site="packages")
    elif case == "outside loopback":
        url = "https://192.0.2.1/plugin.zip"  # TEST-NET-1: never contacted
    if case != "no extension":
        vcsim.add_extension(CURRENT_KEY, "1", server_url=url, server_thumbprint=thumb)
    vcsim.add_extension(LEGACY_KEY, "1", server_url=url, server_thumbprint=thumb)
    fetch = restart(vcsim)
    assert fetch["result"] == ("no-extension" if case == "no extension" else "error"), fetch
    if case == "outside loopback":
        assert "loopback" in fetch["error"]
    if case == "missing file":
        assert fetch["status"] == 404


# --- vsphere-ui's restart over time, the vSphere Client's deployment of the plug-in ---

ORDER = ["STOPPING", "STOPPED", "STARTING", "STARTED"]


def register_package(vcsim, certs, thumbprint=None):
    vcsim.add_extension(CURRENT_KEY, "1", server_url=vcsim.package_url(vcsim.index_latest),
                        server_thumbprint=thumbprint or certs.download.thumbprint)


def timed_restart(vcsim, session):
    """A restart; returns its log entry, which the timeline counts from."""
    assert rest(vcsim, "POST", RESTART, session=session)[0] == 200
    return vcsim.log("restart")[-1]


def poll(vcsim, session):
    """A status poll and a settings request: (state, health, settings status)."""
    status, _, body = rest(vcsim, "GET", STATUS, session=session)
    assert status == 200, body
    value = json.loads(body)["value"]
    return value["state"], value["health"], rest(vcsim, "PUT", SETTINGS, session=session, body=b"{}")[0]


def poll_until(vcsim, session, done, timeout=10):
    """Polls until done(answers so far) holds; returns the answers."""
    answers = []
    deadline = time.monotonic() + timeout
    while not answers or not done(answers):
        assert time.monotonic() < deadline, answers
        answers.append(poll(vcsim, session))
    return answers


def past(vcsim, elapsed):
    """A poll_until condition: the simulator's clock has passed elapsed."""
    return lambda _: vcsim.settings_requests()[-1]["elapsed"] > elapsed


def phases_during(events, request):
    """The (state, deployed) pairs that the logged steps put in force while the request was
    handled, from its arrival to its answer: the simulator decided at one moment in between."""
    def at(t):
        state, deployed = None, False
        for e in events:
            if e["elapsed"] > t:
                break
            if e["kind"] == "ui_state":
                state = e["state"]
            elif e["kind"] == "plugin_deployed":
                deployed = True
        return state, deployed
    start, end = request["elapsed"], request["answered_elapsed"]
    return {at(t) for t in [start] + [e["elapsed"] for e in events if start < e["elapsed"] <= end]}


def test_timed_restart_walks_the_states_then_deploys(vcsim, certs):
    register_package(vcsim, certs)
    vcsim.set_faults(restart_timeline=restart_timeline(0.3, 0.6, 1.0, 0.5), settings_status=204)
    _, session = vcsim.rest_session()
    restart = timed_restart(vcsim, session)
    assert vcsim.plugin_fetches() == []  # the answer does not wait for the vSphere Client
    answers = poll_until(vcsim, session, lambda a: a[-1][2] == 204)

    steps = vcsim.ui_states()
    [fetch], [deployed] = vcsim.plugin_fetches(), vcsim.deployments()
    assert [s["state"] for s in steps] == ORDER
    assert {e["restart_seq"] for e in steps + [fetch, deployed]} == {restart["seq"]}
    offsets = [e["elapsed"] - restart["elapsed"] for e in steps + [deployed]]
    for offset, nominal in zip(offsets, [0, 0.3, 0.6, 1.0, 1.5]):
        assert nominal - 0.001 <= offset < nominal + 0.2, offsets
    assert (fetch["result"], fetch["cause"]) == ("ok", "restart"), fetch
    assert steps[-1]["seq"] < fetch["seq"] < deployed["seq"]
    assert restart["elapsed"] <= vcsim.rest_requests(RESTART)[0]["answered_elapsed"]

    # Every answer is the one of a moment the log puts within the request's handling.
    events = [e for e in vcsim.log() if e["kind"] in ("ui_state", "plugin_deployed")]
    polls = zip(answers, vcsim.rest_requests(STATUS), vcsim.settings_requests(), strict=True)
    for (state, health, settings), status_request, settings_request in polls:
        assert (state, health) in {(s, "HEALTHY" if s == "STARTED" else "DEGRADED")
                                   for s, _ in phases_during(events, status_request)}, status_request
        assert settings in {503 if s != "STARTED" else 204 if deployed else 404
                            for s, deployed in phases_during(events, settings_request)}, settings_request
    seen = [a[2] for i, a in enumerate(answers) if i == 0 or a[2] != answers[i - 1][2]]
    assert seen == [503, 404, 204]


@pytest.mark.parametrize("case, state, settings, fetch_result", [
    ("never starts", "STARTING", 503, None),
    ("wrong thumbprint", "STARTED", 404, "error"),
    ("no extension", "STARTED", 404, "no-extension"),
    ("registration, wrong thumbprint", "STARTED", 404, "error"),
])
def test_plug_in_that_never_gets_deployed(vcsim, certs, case, state, settings, fetch_result):
    _, session = vcsim.rest_session()
    vcsim.set_faults(settings_status=204)
    if case.startswith("registration"):
        vcsim.set_faults(auto_deploy_after=0.1)
        with vcsim.vsphere() as content:
            content.extensionManager.RegisterExtension(full_extension(url=vcsim.package_url(vcsim.index_latest),
                                                                      thumbprint=certs.packages.thumbprint))
    else:
        if case != "no extension":
            register_package(vcsim, certs, certs.packages.thumbprint if case == "wrong thumbprint" else None)
        vcsim.set_faults(restart_timeline=restart_timeline(0.1, 0.2, -1 if case == "never starts" else 0.3))
        timed_restart(vcsim, session)
    settled = vcsim.wait_for("ui_state", state=state) if fetch_result is None else vcsim.wait_for("plugin_fetch")

    answers = poll_until(vcsim, session, past(vcsim, settled["elapsed"] + 0.5))
    assert set(answers) == {(state, "HEALTHY" if state == "STARTED" else "DEGRADED", settings)}
    assert [f["result"] for f in vcsim.plugin_fetches()] == ([fetch_result] if fetch_result else [])
    assert vcsim.deployments() == []
    if not case.startswith("registration"):
        assert [s["state"] for s in vcsim.ui_states()] == ORDER[:ORDER.index(state) + 1]


def test_a_new_restart_or_a_reset_replaces_a_timed_restart(vcsim, certs):
    register_package(vcsim, certs)
    _, session = vcsim.rest_session()
    vcsim.set_faults(restart_timeline=restart_timeline(0.4, 0.5, 0.6, 0.1), settings_status=204)
    first = timed_restart(vcsim, session)
    vcsim.set_faults(restart_timeline=restart_timeline(0.1, 0.2, 0.3, 0.1))  # the first keeps its own
    second = timed_restart(vcsim, session)
    assert vcsim.wait_for("plugin_deployed")["restart_seq"] == second["seq"]
    answers = poll_until(vcsim, session, past(vcsim, first["elapsed"] + 1.0))
    assert set(answers) == {("STARTED", "HEALTHY", 204)}
    assert [s["state"] for s in vcsim.ui_states(restart_seq=second["seq"])] == ORDER
    assert len(vcsim.plugin_fetches(restart_seq=second["seq"])) == 1
    assert all(e["seq"] < second["seq"] for e in vcsim.log(restart_seq=first["seq"]))

    # The next restart takes the plug-in away again; a reset brings back vsphere-ui as it was.
    vcsim.set_faults(restart_timeline=restart_timeline(0.2, 0.3, -1))
    third = timed_restart(vcsim, session)
    assert poll(vcsim, session)[2] == 503
    vcsim.reset_faults()
    [reset] = vcsim.log("reset")
    answers = poll_until(vcsim, session, past(vcsim, third["elapsed"] + 0.6))
    assert set(answers) == {("STARTED", "HEALTHY", 200)}
    assert all(e["seq"] < reset["seq"] for e in vcsim.log(restart_seq=third["seq"]))


@pytest.mark.vcsim(faults={"about_version": "7.0.3", "settings_status": 204})
def test_registration_deploys_in_the_background(vcsim, certs):
    _, session = vcsim.rest_session()
    package = full_extension(url=vcsim.package_url(vcsim.index_latest), thumbprint=certs.download.thumbprint)
    with vcsim.vsphere() as content:
        em = content.extensionManager
        # A deployment still pending for a record unregistered since does nothing.
        vcsim.set_faults(auto_deploy_after=0.5)
        em.RegisterExtension(package)
        em.UnregisterExtension(CURRENT_KEY)
        unregistered = vcsim.soap_calls("UnregisterExtension")[-1]
        vcsim.set_faults(auto_deploy_after=30)
        em.RegisterExtension(package)
        first = vcsim.soap_calls("RegisterExtension")[0]
        answers = poll_until(vcsim, session, past(vcsim, first["elapsed"] + 0.8))
        assert {a[2] for a in answers} == {404}
        assert all(e["elapsed"] < unregistered["answered_elapsed"]
                   for e in vcsim.plugin_fetches() + vcsim.deployments())

        # A restart without a timeline deploys at once what its fetch got.
        assert rest(vcsim, "POST", RESTART, session=session)[0] == 200
        assert [d["cause"] for d in vcsim.deployments()] == ["restart"]
        assert poll(vcsim, session) == ("STARTED", "HEALTHY", 204)
        em.UnregisterExtension(CURRENT_KEY)
        assert poll(vcsim, session)[2] == 404

        vcsim.set_faults(auto_deploy_after=0.3)
        em.RegisterExtension(package)
        registered = vcsim.soap_calls("RegisterExtension")[-1]
        deployed = vcsim.wait_for("plugin_deployed", cause="registration")
        [fetch] = vcsim.plugin_fetches(cause="registration")
        assert fetch["result"] == "ok" and fetch["thumbprint_presented"] == certs.download.thumbprint, fetch
        assert 0.3 <= deployed["elapsed"] - registered["elapsed"] < 0.5
        assert poll(vcsim, session)[2] == 204
        em.UnregisterExtension(CURRENT_KEY)
        assert poll(vcsim, session)[2] == 404


@pytest.mark.vcsim(faults={"auto_deploy_after": 0.1, "settings_status": 204}, extensions=[f"{CURRENT_KEY}=1.0"])
def test_records_a_test_arranges_count_as_deployed(vcsim):
    _, session = vcsim.rest_session()
    assert poll(vcsim, session)[2] == 204
    vcsim.remove_extension(CURRENT_KEY)
    assert poll(vcsim, session)[2] == 404
    vcsim.reset_faults()  # nothing registered: nothing deployed
    assert poll(vcsim, session)[2] == 404
    vcsim.add_extension(CURRENT_KEY, "2")
    assert poll(vcsim, session)[2] == 204
    assert vcsim.plugin_fetches() == []


@pytest.mark.vcsim(faults={"restart_timeline": restart_timeline(1, 2, 3, 4), "auto_deploy_after": 0.5,
                           "soap_delay_methods": ["FindExtension"]})
def test_timing_switches_patch_in_part_and_reset(vcsim):
    vcsim.set_faults(restart_timeline={"deploy_after": 0}, soap_delay_methods=["Login"])
    assert vcsim.faults()["restart_timeline"] == restart_timeline(1, 2, 3, 0)
    vcsim.set_faults(restart_timeline=None, auto_deploy_after=0)
    switches = vcsim.faults()
    assert switches["restart_timeline"] is None and switches["auto_deploy_after"] == 0
    vcsim.set_faults(auto_deploy_after=None)
    assert vcsim.faults()["auto_deploy_after"] is None
    switches = vcsim.reset_faults()  # the start-up switches, untouched by the patches
    assert switches["restart_timeline"] == restart_timeline(1, 2, 3, 4)
    assert (switches["auto_deploy_after"], switches["soap_delay_methods"]) == (0.5, ["FindExtension"])


@pytest.mark.parametrize("version, api_version", [
    ("6.7.0", "6.7"), ("7.0.3", "7.0.3.0"), ("8.0.2", "8.0.2.0"), ("9.0.0", "9.0.0.0")])
def test_about_version(vcsim, version, api_version):
    vcsim.set_faults(about_version=version)
    with vcsim.vsphere() as content:
        about = content.about
        assert (about.version, about.apiVersion) == (version, api_version)
        assert about.fullName == f"VMware vCenter Server {version} build-{about.build}"


def test_port_80_accepts_and_holds(vcsim):
    host, port = vcsim.addresses["vcenter_http"].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as s:
        vcsim.wait_for("tcp", role="vcenter-http")
        s.settimeout(0.5)
        with pytest.raises(socket.timeout):
            s.recv(1)  # neither an answer nor a close


def test_listeners_stay_on_loopback(tmp_path, certs):
    proc = subprocess.run([str(vcsim_bin()), "-listen", "0.0.0.0:0", "-password", "p", "-cert", str(certs.vcenter.cert),
                           "-key", str(certs.vcenter.key)], capture_output=True, text=True, timeout=30)
    assert proc.returncode != 0 and "not a loopback address" in proc.stderr


@pytest.mark.netns
def test_namespace_addresses(vcsim, certs):
    assert vcsim.addresses["vcenter"] == "127.0.0.1:443"
    assert vcsim.addresses["vcenter_http"] == "127.0.0.1:80"
    assert vcsim.addresses["download"] == "127.0.0.2:443"
    assert vcsim.addresses["packages"] == "127.0.0.3:443"
    for name, ip in [(VCENTER_HOST, "127.0.0.1"), (DOWNLOAD_HOST, "127.0.0.2"), (PACKAGES_HOST, "127.0.0.3")]:
        assert socket.gethostbyname(name) == ip
    status, _, body = https_request(f"https://{DOWNLOAD_HOST}/plugin/brn/server.json", context=vcsim.ssl_context())
    assert status == 200
    assert json.loads(body)["server"]["url"] == f"https://{DOWNLOAD_HOST}/plugin/brn/plugin_{vcsim.index_latest}.zip"
    vcsim.add_extension(CURRENT_KEY, "1", server_url=json.loads(body)["server"]["url"],
                        server_thumbprint=certs.download.thumbprint)
    assert restart(vcsim)["result"] == "ok"


@pytest.mark.netns
def test_vcenter_on_another_port_leaves_443_free(vcsim_factory):
    sim = vcsim_factory(vcenter_port=8443, download=False, packages=False)
    assert sim.uri == f"{VCENTER_HOST}:8443"
    with sim.vsphere():
        pass
    with socket.socket() as s:  # what the tool's development server does
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("", 443))
        s.listen()




@pytest.mark.vcsim(vcenter_cert="untrusted")
def test_untrusted_certificate_fails_verification(vcsim, certs):
    context = ssl.create_default_context(cafile=str(certs.ca))
    with socket.create_connection((vcsim.host, vcsim.port), timeout=5) as raw:
        with pytest.raises(ssl.SSLCertVerificationError):
            context.wrap_socket(raw, server_hostname=vcsim.host)
