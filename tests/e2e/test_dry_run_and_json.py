"""-dry-run and -json with the actions: a dry run makes the action's checks and changes nothing
in vCenter; -json ends an install, upgrade or uninstall with one document on standard output,
valid against its schema, that says what happened and never holds a secret."""

import subprocess

import pytest

from cli_support import plain
from harness import CURRENT_KEY, LEGACY_KEY, fast_tool_bin, vmware_conf, write_conf
from harness.tool import tool_env
from lifecycle_support import DONE, action_result_document, assert_no_secrets, run_time_aside, summary, trace

pytestmark = pytest.mark.netns  # vCenter and the download site on port 443 under their names

# What a dry run may ask of vCenter and the package source: logins, lookups and reads.
READ_ONLY = ("RetrieveServiceContent", "Login", "RetrievePropertiesEx", "Logout", "FindExtension ", "GET ")
NO_STEPS = {"registered": False, "restarted": False, "settings_handed_over": False}
ALL_STEPS = {"registered": True, "restarted": True, "settings_handed_over": True}
WOULD = "vsphere-ui would restart, settings would be delivered"


def assert_nothing_changed(sim, registered_before=()):
    calls = trace(sim)
    assert all(call.startswith(READ_ONLY) for call in calls), calls
    assert sim.settings_requests() == [] and sim.log("restart") == [], sim.log()
    assert sorted(e["key"] for e in sim.read_extensions()) == sorted(registered_before)


def registered_record(sim, certs, version=None):
    version = version or sim.index_latest
    return {"key": CURRENT_KEY, "version": version, "package_url": sim.package_url(version),
            "thumbprint": certs.download.thumbprint}


# --- dry runs ---

# summed_up: the last line, with {latest} and {uri} to fill in.
@pytest.mark.parametrize("action,registered,expected_removed,expect_registration,summed_up", [
    pytest.param("-install", [], [], True, f"Would install {CURRENT_KEY} {{latest}} on {{uri}}: {WOULD}", id="install"),
    pytest.param("-upgrade", [f"{LEGACY_KEY}=1.0"], [(LEGACY_KEY, "1.0")], True,
                 f"Would upgrade {CURRENT_KEY} from {LEGACY_KEY} 1.0 to {{latest}} on {{uri}}: {WOULD}",
                 id="upgrade-legacy"),
    pytest.param("-upgrade", [f"{CURRENT_KEY}=2.0", f"{LEGACY_KEY}=1.0"],
                 [(CURRENT_KEY, "2.0"), (LEGACY_KEY, "1.0")], True,
                 f"Would upgrade {CURRENT_KEY} from 2.0 and {LEGACY_KEY} 1.0 to {{latest}} on {{uri}}: {WOULD}",
                 id="upgrade-both"),
    pytest.param("-uninstall", [f"{CURRENT_KEY}=2.0"], [(CURRENT_KEY, "2.0")], False,
                 f"Would uninstall {CURRENT_KEY} 2.0 from {{uri}}: {WOULD}", id="uninstall"),
])
def test_dry_run_says_what_it_would_do_and_changes_nothing(vcsim_factory, tool, certs, action, registered,
                                                           expected_removed, expect_registration, summed_up):
    sim = vcsim_factory(extensions=registered)
    conf = vmware_conf(sim)

    result = tool.run(action, "-dry-run", "-json", conf=conf)

    document = action_result_document(result)
    assert document["result"] == "ok" and document["dry_run"] is True, document
    assert document["action"] == action[1:]
    assert document["changed"] is False and document["steps"] == NO_STEPS, document
    assert [(r["key"], r["version"]) for r in document["removed"]] == expected_removed
    assert document["registered"] == (registered_record(sim, certs) if expect_registration else None)
    assert document["restart"] is True
    assert document["vcenter"]["address"] == sim.uri and document["vcenter"]["about"]["version"], document
    assert_nothing_changed(sim, [r.split("=")[0] for r in registered])
    log = run_time_aside(plain(result.stderr))
    for key, version in expected_removed:
        assert f"[Dry run] Would remove the extension {key} version {version}\n" in log, result
    if expect_registration:
        assert (f"[Dry run] Would register the extension {CURRENT_KEY} version {sim.index_latest}, package "
                f"{sim.package_url(sim.index_latest)}, thumbprint {certs.download.thumbprint}\n") in log, result
    assert log.endswith("[Dry run] Would restart vsphere-ui, wait for it and hand the plug-in its settings\n"
                        "[Dry run] Nothing was changed\n"
                        + summary(summed_up.format(latest=sim.index_latest, uri=sim.uri))), result
    assert_no_secrets(result, sim, conf)


def test_dry_run_without_json_prints_the_plan_on_standard_output(vcsim_factory, tool):
    sim = vcsim_factory()
    result = tool.run("-uninstall", "-dry-run", conf=vmware_conf(sim))

    assert result.returncode == 0, result
    out = run_time_aside(plain(result.stdout))
    assert "Dry run: checking whether vCenter Brivane Plugin can be uninstalled; nothing is changed.\n" in out
    assert out.endswith("[Server] vCenter: no plugins available to uninstall.\n"
                        "[Dry run] Nothing is registered: nothing would be removed and vsphere-ui would not be "
                        "restarted\n[Dry run] Nothing was changed\n"
                        + summary(f"Would uninstall nothing from {sim.uri}: the plug-in is not registered, "
                                  "vsphere-ui would not restart")), result
    assert_nothing_changed(sim)


@pytest.mark.parametrize("action,registered,sim_options,args,kind,message", [
    pytest.param("-install", [f"{CURRENT_KEY}=2.0"], {}, [], "already_registered",
                 "MultipleVCenterBrivanePluginFoundException", id="install-already-registered"),
    pytest.param("-upgrade", ["com.acme.brivane=1.0"], {}, [], "already_registered",
                 "MultipleVCenterBrivanePluginFoundException", id="upgrade-other-product-key"),
    pytest.param("-install", [], {"faults": {"about_version": "6.7.0"}}, ["-no-restart"], "failure",
                 "-no-restart needs vCenter 7.0 or later", id="no-restart-before-7.0"),
    pytest.param("-install", [], {"download_cert": "download_self_signed"}, [], "untrusted_certificate",
                 'Get "https://', id="untrusted-download-site"),
    # The removal would have failed on the second key: nothing was removed, so nothing is put back.
    pytest.param("-upgrade", [f"{CURRENT_KEY}=2.0"], {"faults": {"find_fault_keys": [LEGACY_KEY]}}, [], "fault",
                 "Simulated failure of FindExtension", id="upgrade-second-lookup-fails"),
])
def test_dry_run_fails_as_the_action_would(vcsim_factory, tool, action, registered, sim_options, args, kind,
                                           message):
    sim = vcsim_factory(extensions=registered, **sim_options)

    result = tool.run(action, "-dry-run", "-json", *args, conf=vmware_conf(sim))

    document = action_result_document(result)
    assert document["result"] == "failed" and document["changed"] is False, document
    assert document["error"]["kind"] == kind and document["error"]["message"].startswith(message), document["error"]
    assert_nothing_changed(sim, [r.split("=")[0] for r in registered])
    assert "restored" not in result.stderr, result


def test_dry_run_with_no_restart_on_vcenter_7(vcsim_factory, tool):
    sim = vcsim_factory(faults={"about_version": "7.0.3"})
    result = tool.run("-install", "-dry-run", "-no-restart", "-json", conf=vmware_conf(sim))

    document = action_result_document(result)
    assert document["result"] == "ok" and document["restart"] is False, document
    assert document["vcenter"]["about"]["version"] == "7.0.3"
    assert run_time_aside(plain(result.stderr)).endswith(
        "[Dry run] Would leave vsphere-ui running (-no-restart)\n[Dry run] Nothing was changed\n"
        + summary(f"Would install {CURRENT_KEY} {sim.index_latest} on {sim.uri}: vsphere-ui would not restart "
                  "(-no-restart), settings would be delivered")), result
    assert_nothing_changed(sim)


# --- the result of a real run ---

def test_install_then_uninstall_results(vcsim_factory, tool, certs):
    sim = vcsim_factory()
    conf = vmware_conf(sim)

    installed = tool.run("-install", "-json", conf=conf)
    document = action_result_document(installed)
    assert document["result"] == "ok" and document["changed"] is True and document["dry_run"] is False
    assert document["steps"] == ALL_STEPS and document["restart"] is True, document
    assert document["registered"] == registered_record(sim, certs) and document["removed"] == []
    assert document["vcenter"] == {"address": sim.uri, "username": sim.user,
                                   "about": document["vcenter"]["about"]}
    assert 0 < document["duration_ms"] < 120_000
    # The summary goes where the log goes: standard output holds the document alone.
    assert run_time_aside(plain(installed.stderr)).endswith(
        summary(f"Installed {CURRENT_KEY} {sim.index_latest} on {sim.uri}: {DONE}")), installed
    assert_no_secrets(installed, sim, conf)

    refused = tool.run("-install", "-json", conf=conf)
    again = action_result_document(refused)
    assert again["changed"] is False and again["error"]["kind"] == "already_registered", again
    # A failed run sums nothing up: its FATAL line is the last.
    assert plain(refused.stderr).splitlines()[-1].startswith("<FATAL> "), refused

    removed = action_result_document(tool.run("-uninstall", "-json", conf=conf))
    assert removed["result"] == "ok" and removed["changed"] is True, removed
    assert removed["removed"] == [{"key": CURRENT_KEY, "version": sim.index_latest}]
    assert removed["registered"] is None
    assert removed["steps"] == {"registered": False, "restarted": True, "settings_handed_over": True}
    assert sim.read_extensions() == []


def test_a_failed_upgrade_lists_nothing_it_put_back(vcsim_factory, tool):
    sim = vcsim_factory(extensions=[f"{LEGACY_KEY}=1.0"], faults={"register_fault_versions": ["2.4.1"]},
                        index_latest="2.4.1")

    document = action_result_document(tool.run("-upgrade", "-json", conf=vmware_conf(sim)))

    assert document["result"] == "failed" and document["error"]["kind"] == "failure", document
    assert document["changed"] is True and document["removed"] == [] and document["registered"] is None
    assert document["steps"] == NO_STEPS
    assert [e["key"] for e in sim.read_extensions()] == [LEGACY_KEY]


def test_wrong_password_result(vcsim_factory, tool):
    sim = vcsim_factory()
    conf = vmware_conf(sim, Password="Not-The-Password-1")

    result = tool.run("-install", "-json", conf=conf)

    document = action_result_document(result)
    assert document["error"]["message"] == "No client found", document
    assert "login" in document["error"]["reason"].lower(), document
    assert document["vcenter"]["about"] is None and document["changed"] is False
    assert "Not-The-Password-1" not in result.stdout + result.stderr


def test_a_settings_failure_still_ends_with_a_result(vcsim_factory, tool):
    sim = vcsim_factory()
    result = tool.run("-install", "-json", conf=vmware_conf(sim, serverThumbprint="not a thumbprint"))

    document = action_result_document(result)
    assert document["error"]["kind"] == "settings" and document["changed"] is False, document
    assert sim.soap_calls() == [], sim.log()


def test_a_result_that_cannot_be_written_fails_the_run(vcsim_factory, tool, certs):
    """Standard output on a full device: the run ends with status 1 and says why on standard error."""
    sim = vcsim_factory()
    tool.workdir.mkdir(parents=True, exist_ok=True)
    write_conf(tool.workdir, vmware_conf(sim))
    with open("/dev/full", "w") as full:
        proc = subprocess.run([str(fast_tool_bin()), "-install", "-dry-run", "-json"], cwd=tool.workdir,
                              env=tool_env(certs), stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE,
                              text=True, timeout=120)

    assert proc.returncode == 1, proc.stderr
    assert "<FATAL> The result could not be written to standard output: no space left on device" in plain(
        proc.stderr), proc.stderr
