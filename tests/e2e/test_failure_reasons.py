"""Every error and fatal line keeps its text and ends with why: vCenter's fault, the TLS failure,
the name or the connection, the REST answer, the settings file's line and column. A run that
stops after the extension was registered says what is left and the command that finishes it.

None of these lines may show a secret: each test looks for its passwords in the whole output."""

import pytest

from cli_support import plain
from harness import CURRENT_KEY, vmware_conf
from lifecycle_support import (DONE, NOT_HANDED_OVER, SETTINGS_PATH, action_result_document, already_registered,
                               assert_no_secrets, install_lines, run_time_aside, upgraded_summary)

pytestmark = pytest.mark.netns  # vCenter and the download site on port 443 under their names

PASSWORD = "Reason-Pass-<&>-41"
KEYSTORE = "Reason-Keystore-42"


def leveled(result, level):
    """The leveled lines of one level, without their "<LEVEL> " mark (and without the console text
    that comes before it on the same line, as after "Sending config to Brivane vCenter plugin...")."""
    mark = f"<{level}> "
    return [line.split(mark, 1)[1] for line in plain(result.stdout).splitlines() if mark in line]


def assert_nowhere(result, *secrets):
    for secret in secrets:
        assert secret not in result.stdout and secret not in result.stderr, f"{secret!r} shown\n{result}"


def session_reason(result, step):
    """The session step's error line, whose reason the install's fatal "No client found" repeats."""
    assert result.returncode == 1, result
    [line] = [e for e in leveled(result, "ERROR") if e.startswith(step + ": ")]
    assert leveled(result, "FATAL") == ["No client found: " + line], result
    return line


def test_wrong_password_shows_the_fault_type_and_message(vcsim, tool):
    conf = vmware_conf(vcsim, Password=PASSWORD, Keystore=KEYSTORE)
    result = tool.run("-install", conf=conf)

    line = session_reason(result, "Failed to login")
    assert line == "Failed to login: Login failure: vCenter fault InvalidLogin", result
    assert_nowhere(result, PASSWORD, KEYSTORE)


@pytest.mark.vcsim(faults={"login_refused": True})
def test_refused_login_shows_vcenters_localized_message(vcsim, tool):
    result = tool.run("-install", conf=vmware_conf(vcsim, Keystore=KEYSTORE))

    line = session_reason(result, "Failed to login")
    assert line == ("Failed to login: Cannot complete login due to an incorrect user name or password.: "
                    "vCenter fault InvalidLogin"), result
    assert_nowhere(result, vcsim.password, KEYSTORE)


@pytest.mark.vcsim(vcenter_cert="untrusted")
def test_untrusted_certificate_shows_subject_issuer_and_fingerprint(vcsim, tool, certs):
    result = tool.run("-install", conf=vmware_conf(vcsim, Keystore=KEYSTORE))

    line = session_reason(result, "Failed to create vim client")
    cert = certs.untrusted
    assert (f"the certificate of {vcsim.uri}:443 is not trusted (self-signed certificate): "
            f"subject CN={cert.common_name}, issuer CN={cert.common_name}, SHA-256 {cert.sha256}") in line, result
    assert vcsim.soap_calls() == []
    assert_nowhere(result, vcsim.password, KEYSTORE)


@pytest.mark.parametrize("uri,why", [
    pytest.param("127.0.0.1:1", "connection refused by 127.0.0.1:1", id="nothing-listening"),
    pytest.param("[::1]:1", "connection refused by [::1]:1", id="nothing-listening-ipv6"),
    pytest.param("vcenter.brivane.invalid", "cannot resolve host name vcenter.brivane.invalid", id="no-such-name"),
])
def test_unreachable_vcenter_says_why(tool, uri, why):
    conf = vmware_conf(None, Uri=uri, Username="administrator@vsphere.local", Password=PASSWORD, Keystore=KEYSTORE)
    result = tool.run("-install", conf=conf)

    line = session_reason(result, "Failed to create vim client")
    assert line.endswith(": " + why), result
    assert_nowhere(result, PASSWORD, KEYSTORE)


@pytest.mark.parametrize("uri,wrong_password,kind", [
    pytest.param(None, True, "login_refused", id="wrong-password"),
    pytest.param("vcenter.brivane.invalid", False, "name_not_resolved", id="no-such-name"),
    pytest.param("127.0.0.1:1", False, "connection_refused", id="nothing-listening"),
])
def test_scripts_tell_login_failures_apart_by_kind(vcsim, tool, uri, wrong_password, kind):
    """The FATAL line stays "No client found" for all of them; -json's error kind says which."""
    members = {"Keystore": KEYSTORE}
    if uri:
        members["Uri"] = uri
    if wrong_password:
        members["Password"] = PASSWORD
    document = action_result_document(tool.run("-install", "-json", conf=vmware_conf(vcsim, **members)))

    assert document["error"]["message"] == "No client found", document
    assert document["error"]["kind"] == kind, document
    assert_nowhere_in(document, PASSWORD, vcsim.password, KEYSTORE)


def assert_nowhere_in(document, *secrets):
    text = str(document)
    for secret in secrets:
        assert secret not in text, f"{secret!r} shown in {document}"


def test_settings_file_syntax_error_says_where_and_shows_no_content(tool):
    # The value of Password is not quoted: the parser stops inside it.
    text = '{\n  "Uri": "vc.example",\n  "Password": ' + PASSWORD + '\n}\n'
    result = tool.run("-install", conf=text)

    why = ("vmware.json line 3, column 15: not valid JSON: a word that is not true, false or null: text goes in "
           "double quotes")
    assert leveled(result, "ERROR") == ["Failed to read config file: " + why], result
    assert leveled(result, "FATAL") == [why], result
    assert result.returncode == 1, result
    assert_nowhere(result, PASSWORD, PASSWORD[:3])


def test_refused_hand_off_shows_the_answer_then_upgrade_finishes_the_install(vcsim_factory, tool):
    """The settings endpoint answers 500: the extension stays registered and the run says so; a
    second install names the registration in words; the upgrade finishes the job."""
    answer = '{"error_type":"INTERNAL","messages":["keystore\n unreadable"]}'
    sim = vcsim_factory(faults={"settings_status": 500, "settings_body": answer})
    conf = vmware_conf(sim, Password=sim.password, Keystore=KEYSTORE)
    first = tool.run("-install", conf=conf)

    assert first.returncode == 1, first
    refused = (f"PUT https://{sim.uri}{SETTINGS_PATH}: 500 Internal Server Error: "
               '{"error_type":"INTERNAL","messages":["keystore\\n unreadable"]}')
    assert leveled(first, "ERROR") == ["Failed to send config to plugin: " + refused], first
    assert leveled(first, "FATAL") == [f"{refused}; {NOT_HANDED_OVER}"], first
    assert [e["key"] for e in sim.read_extensions()] == [CURRENT_KEY]

    sim.set_faults(settings_status=200, settings_body="")
    second = tool.run("-install", conf=conf)
    assert second.returncode == 1, second
    assert plain(second.stdout).endswith(already_registered(CURRENT_KEY, sim.index_latest)), second
    assert leveled(second, "ERROR") == [], second

    third = tool.run("-upgrade", conf=conf)
    assert third.returncode == 0, third
    # The upgrade registered again the version the install had left without its settings.
    latest = sim.index_latest
    assert run_time_aside(plain(third.stdout)).endswith(
        install_lines(sim.uri, sim.download_server, sim.package_url(latest))
        + upgraded_summary(sim.uri, latest, latest, "the same version registered again, " + DONE)), third
    assert [r["status"] for r in sim.settings_requests()] == [500, 200]
    assert [e["key"] for e in sim.read_extensions()] == [CURRENT_KEY]
    for result in (first, second, third):
        assert_no_secrets(result, sim, conf)


@pytest.mark.parametrize("action,extensions,faults,note", [
    pytest.param("install", (), {"restart_status": 503, "restart_body": "vsphere-ui is busy"},
                 "the extension com.brivane.brn is registered, but vsphere-ui was not restarted and the plug-in did "
                 "not receive its settings: run vcenter-brivane -upgrade to finish", id="install"),
    pytest.param("uninstall", (f"{CURRENT_KEY}=2.3.0",), {"restart_status": 503, "restart_body": "vsphere-ui is busy"},
                 "the extension is unregistered, but vsphere-ui was not restarted: restart it on the vCenter "
                 "appliance (service-control --restart vsphere-ui) to finish", id="uninstall"),
])
def test_refused_restart_says_what_is_left(vcsim_factory, tool, action, extensions, faults, note):
    sim = vcsim_factory(extensions=extensions, faults=faults)
    conf = vmware_conf(sim, Keystore=KEYSTORE)
    result = tool.run(f"-{action}", conf=conf)

    assert result.returncode == 1, result
    refused = f"POST https://{sim.uri}/rest/vcenter/services/vsphere-ui/restart: 503 Service Unavailable: " \
              "vsphere-ui is busy"
    assert leveled(result, "ERROR") == ["Failed to restart vsphere-ui service: " + refused], result
    assert leveled(result, "FATAL") == [f"{refused}; {note}"], result
    assert sim.settings_requests() == []
    assert_no_secrets(result, sim, conf)

