"""The restart of vsphere-ui, the wait for it and the settings hand-off, as vCenter answers each
step in its own way. The runs are installs (uninstalls where said); the registration before the
restart is the one of test_install.py and is not looked at again here."""

import datetime
import re

import pytest

from cli_support import plain
from harness import CURRENT_KEY, LEGACY_KEY, VCENTER_HOST, vmware_conf
from lifecycle_support import (LOGIN, LOGOUT, NOT_HANDED_OVER, NOT_RESTARTED, REMOVED_NOT_HANDED_OVER, RESTART_PATH, RESTARTING, SENDING, SETTINGS_PATH, STATUS_PATH, WAITING,
                               assert_stdout, check_rest_sessions, check_settings_body, install_lines, install_trace,
                               answered_at, installed_summary, logged_at, opening, reaching, registration_lines, trace,
                               uninstalling)

pytestmark = pytest.mark.netns  # vCenter and the download site on port 443 under their names

RESTART_URL = f"https://{VCENTER_HOST}{RESTART_PATH}"
SETTINGS_URL = f"https://{VCENTER_HOST}{SETTINGS_PATH}"
SESSION_URL = f"https://{VCENTER_HOST}/rest/com/vmware/cis/session"
SERVICE_UNAVAILABLE = '{"type":"com.vmware.vapi.std.errors.service_unavailable"}'  # the REST answer's body
# The fast build's settle time and pause between polls.
SETTLE = datetime.timedelta(milliseconds=300)
POLL_PAUSE = datetime.timedelta(milliseconds=100)


def until_restart(sim):
    return (opening(sim.uri, sim.user, "installed")
            + registration_lines(sim.uri, sim.download_server, sim.package_url(sim.index_latest)) + RESTARTING)


@pytest.mark.parametrize("faults", [
    pytest.param({"restart_status": 204}, id="204"),
    pytest.param({"restart_status": 200}, id="200-empty"),
    pytest.param({"restart_status": 202, "restart_body": '{"value":{"state":"STARTING"}}'}, id="202-json"),
    # vsphere-ui going down may take the connection with it before it answers.
    pytest.param({"restart_close": True}, id="connection-closed"),
])
def test_restart_answers_that_lead_on(vcsim_factory, tool, faults):
    sim = vcsim_factory(faults=faults)
    conf = vmware_conf(sim)
    result = tool.run("-install", conf=conf)

    assert result.returncode == 0, result
    assert_stdout(result, opening(sim.uri, sim.user, "installed")
                  + install_lines(sim.uri, sim.download_server, sim.package_url(sim.index_latest))
                  + installed_summary(sim.uri, sim.index_latest))
    assert trace(sim) == LOGIN + install_trace() + LOGOUT, sim.log()
    [restart] = sim.rest_requests(RESTART_PATH)
    assert (restart["method"], restart["body"], restart["headers"].get("content-length")) == ("POST", "", "0")
    assert restart.get("closed", False) == bool(faults.get("restart_close")), restart
    check_rest_sessions(sim)
    [hand_off] = sim.settings_requests()
    check_settings_body(hand_off, sim.user, sim.password, conf["Keystore"], conf["Version"], sim.uri)


@pytest.mark.parametrize("faults,line,error,fatal", [
    pytest.param({"restart_status": 200, "restart_body": "restarting now"}, "Failed to restart vsphere-ui service",
                 None, None, id="200-not-json"),
    pytest.param({"restart_status": 500}, "Failed to restart vsphere-ui service",
                 f"POST {RESTART_URL}: 500 Internal Server Error",
                 f"POST {RESTART_URL}: 500 Internal Server Error: {NOT_RESTARTED}", id="500"),
    pytest.param({"restart_status": 400, "restart_body": '  {"type":"invalid_argument"}\n'},
                 "Failed to restart vsphere-ui service", '400 Bad Request: {"type":"invalid_argument"}',
                 f'400 Bad Request: {{"type":"invalid_argument"}}; {NOT_RESTARTED}', id="400"),
    pytest.param({"rest_session_status": 503}, "Failed to get vmware session",
                 f'POST {SESSION_URL}: 503 Service Unavailable: {SERVICE_UNAVAILABLE}',
                 f'POST {SESSION_URL}: 503 Service Unavailable: {SERVICE_UNAVAILABLE}; {NOT_RESTARTED}',
                 id="session-refused"),
])
def test_restart_refused(vcsim_factory, tool, faults, line, error, fatal):
    sim = vcsim_factory(faults=faults)
    result = tool.run("-install", conf=vmware_conf(sim))

    assert result.returncode == 1, result
    head = until_restart(sim) + f"<ERROR> {line}: "
    out = plain(result.stdout)
    assert out.startswith(head), result
    if error is None:  # the JSON reader's own text
        assert re.fullmatch(r"(.+)\n<FATAL> \1: " + re.escape(NOT_RESTARTED) + "\n", out[len(head):]), result
    else:
        assert out[len(head):] == f"{error}\n<FATAL> {fatal}\n", result
    # No wait and no hand-off after a refused restart (a 200 not read still restarted vsphere-ui).
    assert sim.rest_requests(STATUS_PATH) == [] and sim.settings_requests() == []
    assert [e["key"] for e in sim.read_extensions()] == [CURRENT_KEY]  # nothing undone


@pytest.mark.vcsim(faults={"status_failures": 3})
def test_failed_status_polls(vcsim, tool):
    """Each failed poll is a warning line and a pause; the first success ends the wait."""
    result = tool.run("-install", conf=vmware_conf(vcsim))

    assert result.returncode == 0, result
    assert_stdout(result, opening(vcsim.uri, vcsim.user, "installed")
                  + install_lines(vcsim.uri, vcsim.download_server, vcsim.package_url(vcsim.index_latest),
                                  failed_polls=3)
                  + installed_summary(vcsim.uri, vcsim.index_latest))
    assert trace(vcsim) == LOGIN + install_trace(failed_polls=3) + LOGOUT, vcsim.log()
    polls = vcsim.rest_requests(STATUS_PATH)
    assert [(p["method"], p["status"]) for p in polls] == [("GET", 503)] * 3 + [("GET", 200)]
    [restart] = vcsim.rest_requests(RESTART_PATH)
    # Each wait starts when the answer before it went out.
    waits = [logged_at(b) - answered_at(a) for a, b in zip([restart] + polls, polls)]
    assert waits[0] >= SETTLE and all(w >= POLL_PAUSE for w in waits[1:]), waits
    assert logged_at(vcsim.settings_requests()[0]) >= answered_at(polls[-1])


@pytest.mark.parametrize("action,status,body,error,fatal", [
    pytest.param("install", 400, "  invalid keystore \n", "400 Bad Request: invalid keystore",
                 f"400 Bad Request: invalid keystore; {NOT_HANDED_OVER}", id="install-400"),
    pytest.param("install", 500, "", f"PUT {SETTINGS_URL}: 500 Internal Server Error",
                 f"PUT {SETTINGS_URL}: 500 Internal Server Error: {NOT_HANDED_OVER}", id="install-500"),
    pytest.param("uninstall", 500, "", f"PUT {SETTINGS_URL}: 500 Internal Server Error",
                 f"PUT {SETTINGS_URL}: 500 Internal Server Error: {REMOVED_NOT_HANDED_OVER}", id="uninstall-500"),
])
def test_settings_refused(vcsim_factory, tool, action, status, body, error, fatal):
    extensions = (f"{CURRENT_KEY}=2.3.0", f"{LEGACY_KEY}=1.0") if action == "uninstall" else ()
    sim = vcsim_factory(extensions=extensions, faults={"settings_status": status, "settings_body": body})
    conf = vmware_conf(sim)
    result = tool.run(f"-{action}", conf=conf)

    if action == "install":
        head = until_restart(sim)
        left = [CURRENT_KEY]  # the registration stays
    else:
        head = (opening(sim.uri, sim.user, "uninstalled") + reaching(sim.uri) + "OK\n"
                + uninstalling("2.3.0", CURRENT_KEY) + uninstalling("1.0", LEGACY_KEY) + RESTARTING)
        left = []
    assert result.returncode == 1, result
    assert_stdout(result, head + WAITING + "OK\n" + SENDING + f"<ERROR> Failed to send config to plugin: {error}\n"
                  + f"<FATAL> {fatal}\n")
    [hand_off] = sim.settings_requests()
    assert hand_off["status"] == status
    check_settings_body(hand_off, sim.user, sim.password, conf["Keystore"], conf["Version"], sim.uri)
    assert len(sim.log("restart")) == 1
    assert [e["key"] for e in sim.read_extensions()] == left
