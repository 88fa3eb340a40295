"""What an install, uninstall or upgrade run must print and leave behind in the simulator.

The console texts here are exactly what the operator must see; leveled log lines are compared
through cli_support.plain, which reduces each to "<LEVEL> message"."""

import base64
import datetime
import json
import re
import subprocess
from pathlib import Path

import jsonschema

from cli_support import BANNER, plain
from harness import CURRENT_KEY, DOWNLOAD_HOST

ENCRYPTION_KEY = "Tq4WnR8bYe2JdK6s"
ACTION_RESULT_SCHEMA = json.loads(
    (Path(__file__).resolve().parents[2] / "docs" / "action-result.schema.json").read_text())
DOWNLOAD_DOMAIN = DOWNLOAD_HOST.split(".", 1)[1]

SESSION_PATH = "/rest/com/vmware/cis/session"
RESTART_PATH = "/rest/vcenter/services/vsphere-ui/restart"
STATUS_PATH = "/rest/vcenter/services/vsphere-ui"
SETTINGS_PATH = "/ui/brn/rest/services/upload_config"

ABORT = "ERROR\n[Abort] There is a problem while trying to communicate with vCenter\n"
WRONG_URL_ABORT = "ERROR\n[Abort] There is a problem while trying to communicate with vCenter - wrong URL\n"
def no_connectivity(why):
    """The connectivity failure's line, which ends with why the package source failed."""
    return f"<ERROR> [Server failure]: there is no connectivity with: {why}\n"


MANAGED_KEYS = ("com.brivane.brn", "com.marlowick.brivane")

LABEL = "vCenter Brivane Plugin"
SUMMARY = ("vCenter Brivane plugin allows to manage Brivane with capability to supply automatic provisioning, "
           "snapshots, replicas and many more funcionalities.")
TASKS = ["BrivaneCreateDatastoreTask", "BrivaneExpandDatastoreTask", "BrivaneRemoveDatastoreTask"]
# The privileges and their labels, kept once for the C++ and the Python tests.
_PRIVILEGES = json.loads((Path(__file__).resolve().parent.parent / "support" / "extension_privileges.json")
                         .read_text())
PRIVILEGE_GROUP = _PRIVILEGES["group"]
PRIVILEGES = _PRIVILEGES["privileges"]
RESOURCES = [tuple(pair) for pair in _PRIVILEGES["labels"]]


# --- console texts ---

def opening(uri, user, action=None):
    """Banner, settings load, settings echo and the action's announcement."""
    text = (BANNER + "[Local] Load configurations...OK\n"
            + f"\nvCenter Settings to be used:\n vCenter URL: {uri}\n  vCenter Username: {user}\n")
    if action:
        text += f"vCenter Brivane Plugin is going to be {action}.\n"
    return text


def reaching(uri):
    return f"[Server] Trying to communicate with server {uri}..."


def check_online(server, index=True):
    """CheckOnline's success: the index read (download site only), then the OK line."""
    return ("Loading plugin index...OK\n" if index else "") + (
        f"[Server] {DOWNLOAD_DOMAIN} - check connectivity {server} ...OK\n")


RESTARTING = (f"[Server] IMPORTANT: you should be sure that the vCenter server has an Internet connection to the "
              f"following address: https://{DOWNLOAD_HOST}\n"
              "[Server] Restarting the vCenter UI service (vsphere-ui)\n")
WAITING = "[Server] Wait for installation vCenter Brivane Plugin..."
SENDING = "Sending config to Brivane vCenter plugin..."


def restart_and_hand_off(failed_polls=0):
    return (RESTARTING + WAITING + "<WARN> Failed to get service status\n" * failed_polls
            + "OK\n" + SENDING + "OK\n")


def registration_lines(uri, server, package_url, index=True):
    """Install on success up to the registration: the lines before the restart."""
    return (reaching(uri) + "OK\n"
            + check_online(server, index)
            + "[Server] Communication with vCenter...OK\n"
            + ("Loading plugin index...OK\n" if index else "")
            + f"Downloading for URL... {package_url}\n"
            + "Created extension\nRegistered extension\n")


def install_lines(uri, server, package_url, index=True, failed_polls=0):
    """Everything Install prints on success, from the reachability line to the last check."""
    return (registration_lines(uri, server, package_url, index)
            + restart_and_hand_off(failed_polls)
            + check_online(server, index))


def already_registered(key, version):
    """The fatal line of an install that finds an extension of the product: the exception's name for
    scripts, then in words which one and what to run."""
    what = f"vCenter Brivane Plugin version {version} is already registered as {key}"
    if key in MANAGED_KEYS:
        what += ": vcenter-brivane -upgrade reinstalls it and vcenter-brivane -uninstall removes it"
    else:
        what += ", a key this tool does not remove: unregister it in vCenter, then install again"
    return f"<FATAL> MultipleVCenterBrivanePluginFoundException: {what}\n"


def registration_refused(uri, server, key, version, index=True):
    """Install up to the refusal of a second registration."""
    return (reaching(uri) + "OK\n" + check_online(server, index) + "[Server] Communication with vCenter...OK\n"
            + already_registered(key, version))


# What a failure after the registration or removal leaves undone, and what finishes the job.
NOT_RESTARTED = ("the extension com.brivane.brn is registered, but vsphere-ui was not restarted and the plug-in did "
                 "not receive its settings: run vcenter-brivane -upgrade to finish")
NOT_STARTED_AGAIN = ("the extension com.brivane.brn is registered and vsphere-ui was told to restart, but it did not "
                     "start again and the plug-in did not receive its settings: once vsphere-ui runs, run "
                     "vcenter-brivane -upgrade to finish")
NOT_HANDED_OVER = ("the extension com.brivane.brn is registered and vsphere-ui restarted, but the plug-in did not "
                   "receive its settings: run vcenter-brivane -upgrade to finish")
REMOVED_NOT_HANDED_OVER = ("the extension is unregistered and vsphere-ui restarted; only the settings were not "
                           "handed over, which a removed plug-in does not need: nothing is left to finish")


def uninstalling(version, key):
    return f"[Server] vCenter: uninstalling vCenter Brivane Plugin version {version} registered as {key}...OK\n"


NOTHING_TO_UNINSTALL = "[Server] vCenter: no plugins available to uninstall.\n"


# The last line of a successful action, after what it did and where, is the run's duration: the
# texts below write it "(m:ss)", and run_time_aside puts any duration there.
DONE = "vsphere-ui restarted, settings delivered"
DONE_WITHOUT_RESTART = "vsphere-ui not restarted (-no-restart), settings delivered"
REMOVED_WITHOUT_RESTART = "vsphere-ui not restarted (-no-restart), no settings to deliver"


def summary(text):
    return f"{text} (m:ss)\n"


def installed_summary(uri, version, done=DONE):
    return summary(f"Installed {CURRENT_KEY} {version} on {uri}: {done}")


def upgraded_summary(uri, before, version, done=DONE):
    """before: the versions removed, a record under another key than the new one's with its key;
    empty when nothing was registered."""
    if not before:
        return summary(f"Upgraded {CURRENT_KEY} to {version} on {uri}: no earlier version was registered, {done}")
    return summary(f"Upgraded {CURRENT_KEY} from {before} to {version} on {uri}: {done}")


def uninstalled_summary(uri, records, done=DONE):
    """records: "com.brivane.brn 2.3.0", or several joined with " and "."""
    return summary(f"Uninstalled {records} from {uri}: {done}")


def nothing_uninstalled_summary(uri):
    return summary(f"Uninstalled nothing from {uri}: the plug-in was not registered, vsphere-ui not restarted")


def run_time_aside(out):
    """The output with the duration that ends its summary line written "(m:ss)"."""
    return re.sub(r" \(\d+:\d\d(?::\d\d)?\)\n\Z", " (m:ss)\n", out)


def assert_stdout(result, expected):
    out = run_time_aside(plain(result.stdout))
    assert out == expected, f"{result}\n--- expected ---\n{expected}"


# --- secrets ---

def assert_no_secrets(result, sim, conf, files_of_the_test=("vmware.json",)):
    """No password, keystore password, encryption key or REST session id on standard output,
    standard error or in any file of the working directory other than the test's own."""
    secrets = {"password": conf.get("Password") or sim.password, "keystore password": conf.get("Keystore"),
               "encryption key": ENCRYPTION_KEY}
    for i, session in enumerate(sim.rest_session_ids(issued=True)):
        secrets[f"REST session id {i}"] = session
    secrets = {name: value for name, value in secrets.items() if value}
    for name, value in secrets.items():
        assert value not in result.stdout, f"{name} on standard output\n{result}"
        assert value not in result.stderr, f"{name} on standard error\n{result}"
    for path in sorted(Path(result.workdir).rglob("*")):
        if not path.is_file() or path.name in files_of_the_test:
            continue
        data = path.read_bytes()
        for name, value in secrets.items():
            assert value.encode() not in data, f"{name} in {path}"


# --- the result of -json ---

def action_result_document(result):
    """Standard output is one JSON document, valid against the schema; everything else went to
    standard error, and the exit status agrees with the document."""
    document = json.loads(result.stdout)
    jsonschema.validate(document, ACTION_RESULT_SCHEMA)
    assert plain(result.stderr).startswith(BANNER), result
    assert result.returncode == (0 if document["result"] == "ok" else 1), result
    assert (document["error"] is None) == (document["result"] == "ok"), document
    if document["error"]:
        assert f"<FATAL> {document['error']['message']}" in plain(result.stderr), result
    return document


# --- the settings hand-off ---

def decrypt(member, key=ENCRYPTION_KEY):
    """The plug-in's side: Base64, then AES-128-CFB with the first 16 bytes as the vector (openssl)."""
    sealed = base64.b64decode(member, validate=True)
    assert len(sealed) > 16, member
    proc = subprocess.run(["openssl", "enc", "-d", "-aes-128-cfb", "-K", key.encode().hex(), "-iv",
                           sealed[:16].hex(), "-nopad"], input=sealed[16:], capture_output=True, check=True)
    assert len(proc.stdout) == len(sealed) - 16
    return proc.stdout.decode()


def check_settings_body(request, user, password, keystore, version, ip):
    """One settings PUT: the five members in order, compact, one final line end, declared length,
    the passwords encrypted (each with a vector of its own) and decrypting to the settings."""
    body = request["body"]
    headers = request["headers"]
    assert request["method"] == "PUT" and request["session"] == "valid", request
    assert headers.get("content-length") == str(len(body.encode())), request
    assert "transfer-encoding" not in headers, request
    assert headers.get("content-type") == "application/json", request
    assert body.endswith("}\n") and not body.endswith("\n\n"), body
    members = json.loads(body, object_pairs_hook=list)
    assert [k for k, _ in members] == ["username", "password", "version", "ip", "keystore"], body
    values = dict(members)
    assert body == json.dumps(values, separators=(",", ":"), ensure_ascii=False) + "\n", body
    assert (values["username"], values["version"], values["ip"]) == (user, version, ip), body
    sealed_members = []
    for name, clear in [("password", password), ("keystore", keystore)]:
        sealed = values[name]
        if not clear:  # nothing to seal: an empty member, not an encryption of nothing
            assert sealed == "", body
            continue
        assert len(sealed) == 4 * -(-(16 + len(clear.encode())) // 3), body
        assert decrypt(sealed) == clear, name
        sealed_members.append(sealed)
    vectors = {base64.b64decode(m)[:16] for m in sealed_members}
    assert len(vectors) == len(sealed_members), "password and keystore password share a vector"
    return values


def check_rest_sessions(sim):
    """One session, opened with the settings' credentials and header authentication and closed by
    the last request; every REST request after it carried that session's header, and each its JSON
    headers."""
    requests = sim.rest_requests()
    assert requests, sim.log()
    creations = [r for r in requests if r["path"] == SESSION_PATH and r["method"] == "POST"]
    assert [(r["method"], r["auth_user"], r["auth_ok"], r["use_header_authn"], r["status"])
            for r in creations] == [("POST", sim.user, True, "true", 200)], creations
    assert requests[0] is creations[0], requests
    assert (requests[-1]["method"], requests[-1]["path"], requests[-1]["status"]) == ("DELETE", SESSION_PATH, 200), \
        requests
    assert sim.rest_session_ids() == [], "the REST session was left open"
    later = requests[1:]
    assert later and all(r["session"] == "valid" for r in later), later
    assert all(r["headers"].get("vmware-api-session-id") == "(valid session)" for r in later), later
    for r in requests:
        assert r["headers"].get("accept") == "application/json", r
        if r["method"] in ("POST", "PUT"):
            assert r["headers"].get("content-type") == "application/json", r
    return requests


def logged_at(event):
    """When the simulator logged a request, on its arrival: the time since it started, on the
    monotonic clock (the wall clock may be stepped during a test)."""
    return datetime.timedelta(seconds=event["elapsed"])


def answered_at(event):
    """When the simulator sent its answer to a request, on the same clock as logged_at: a wait
    that follows an answer starts here, however long the request took to handle."""
    return datetime.timedelta(seconds=event["answered_elapsed"])


def trace(sim):
    """The tool's own remote calls, oldest first, one short name each: SOAP methods (with the
    extension key where there is one), other requests as method and path, and "restart" where
    vCenter carried one out. Requests of the test's own clients (pyvmomi, the simulated vSphere
    Client) are left out, and so is the port-80 connection, which the simulator logs from another
    task, in no fixed order with the rest (sim.port80_connections())."""
    names = []
    for e in sim.log():
        if e["kind"] == "restart":
            names.append("restart")
        elif e.get("headers", {}).get("user-agent") != "vcenter-brivane":
            continue
        elif e["kind"] == "soap":
            names.append(e["soap_method"] + (f" {e['key']}" if e.get("key") else ""))
        else:
            names.append(f"{e['method']} {e['path']}")
    return names


INDEX_PATH = "/plugin/brn/server.json"
LOGIN = ["RetrieveServiceContent", "Login"]
# The end of every run that logged in, whatever its outcome: its session is given back.
LOGOUT = ["Logout"]
# The REST session too ends with the restart and the hand-off.
RESTART_AND_HAND_OFF = ["POST " + SESSION_PATH, "POST " + RESTART_PATH, "restart", "GET " + STATUS_PATH,
                        "PUT " + SETTINGS_PATH, "DELETE " + SESSION_PATH]


def install_trace(index=True, failed_polls=0):
    """An install's calls after the login, from the probe of the current key to the last check. The
    index, when the install reads it, is read once, at the first check; later steps reuse it."""
    read = ["GET " + INDEX_PATH] if index else []
    restart = RESTART_AND_HAND_OFF[:3] + ["GET " + STATUS_PATH] * failed_polls + RESTART_AND_HAND_OFF[3:]
    return ["FindExtension " + CURRENT_KEY] + read + ["RetrievePropertiesEx", "RegisterExtension"] + restart


def check_restart_and_fetch(sim, url, thumbprint, sha256):
    """One restart; the simulated vSphere Client then fetched the registered package, trusting
    the thumbprint, and got the served bytes."""
    assert len(sim.log("restart")) == 1, sim.log()
    fetches = sim.plugin_fetches()
    assert len(fetches) == 1, fetches
    fetch = fetches[0]
    assert fetch["result"] == "ok", fetch
    assert fetch["url"] == url, fetch
    assert fetch["thumbprint_registered"] == fetch["thumbprint_presented"] == thumbprint, fetch
    assert fetch["sha256"] == sha256, fetch


# --- the registered record ---

def description():
    return {"label": LABEL, "summary": SUMMARY}


def check_extension_record(ext, version, package_url, thumbprint):
    """The record as pyvmomi reads it back, property by property."""
    assert ext is not None
    assert ext["description"] == description()
    assert ext["key"] == CURRENT_KEY
    assert ext["company"] == "Marlowick.Brivane"
    assert ext["type"] in (None, "")
    assert ext["version"] == version
    assert ext["subjectName"] in (None, "")
    server = ext["server"]
    assert len(server) == 1, server
    assert {k: v for k, v in server[0].items() if v is not None} == {
        "url": package_url, "description": description(), "company": "Marlowick, Inc",
        "type": "vsphere-client-serenity", "adminEmail": ["string"], "serverThumbprint": thumbprint}
    assert ext["client"] == [{"version": version, "description": description(), "company": "Marlowick, Inc",
                              "type": "vsphere-client-serenity", "url": package_url}]
    assert [t["taskID"] for t in ext["taskList"]] == TASKS
    assert len(ext["eventList"]) == 1
    assert ext["eventList"][0]["eventID"] == "brivane-alert"
    assert ext["eventList"][0]["eventTypeSchema"] in (None, "")
    assert ext["faultList"] in ([], None)
    assert [(p["privID"], p["privGroupName"]) for p in ext["privilegeList"]] == [
        (p, PRIVILEGE_GROUP) for p in PRIVILEGES]
    assert len(ext["resourceList"]) == 1
    resource = ext["resourceList"][0]
    assert (resource["locale"], resource["module"]) == ("en", "auth")
    assert [(kv["key"], kv["value"]) for kv in resource["data"]] == RESOURCES
    beat = ext["lastHeartbeatTime"]
    assert isinstance(beat, datetime.datetime)
    age = datetime.datetime.now(datetime.timezone.utc) - beat
    assert datetime.timedelta(seconds=-5) < age < datetime.timedelta(minutes=10), beat
    for name in ("healthInfo", "ovfConsumerInfo", "extendedProductInfo", "managedEntityInfo",
                 "shownInSolutionManager", "solutionManagerInfo"):
        assert ext.get(name) in (None, []), (name, ext.get(name))

