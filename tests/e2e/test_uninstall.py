"""Uninstall and upgrade against the simulated vCenter: which keys go, in which order, when the
vSphere Client is restarted, and the port-80 reachability test that comes first."""

import re
import time

import pytest

from cli_support import plain
from harness import CURRENT_KEY, LEGACY_KEY, VCENTER_HOST, vmware_conf
from lifecycle_support import (ABORT, LOGIN, LOGOUT, NOTHING_TO_UNINSTALL, RESTART_AND_HAND_OFF, WRONG_URL_ABORT,
                               assert_no_secrets, assert_stdout, check_extension_record, check_rest_sessions,
                               check_settings_body, install_lines, install_trace, opening, reaching,
                               registration_refused, restart_and_hand_off, trace, uninstalled_summary,
                               nothing_uninstalled_summary, uninstalling, upgraded_summary)

pytestmark = pytest.mark.netns  # vCenter on ports 443 and 80 under its name

BOTH = (f"{CURRENT_KEY}=2.3.0", f"{LEGACY_KEY}=1.0")


def removal_trace(removed):
    """FindExtension of both keys in order, each found one followed by its removal."""
    calls = []
    for key in (CURRENT_KEY, LEGACY_KEY):
        calls.append("FindExtension " + key)
        if key in removed:
            calls.append("UnregisterExtension " + key)
    return calls


def port80_connections(sim):
    """The reachability connections, once the simulator has logged the first (from another task)."""
    sim.wait_for("tcp", role="vcenter-http", timeout=5)
    return sim.port80_connections()


def closed_port80_connections(sim, timeout=5):
    """The reachability connections that have ended; the simulator notes an end shortly after it."""
    deadline = time.monotonic() + timeout
    while True:
        closed = [c for c in sim.port80_connections() if "closed_after_seq" in c]
        if closed or time.monotonic() > deadline:
            return closed
        time.sleep(0.05)


def uninstall_lines(registered):
    return "".join(uninstalling(version, key) for key, version in (r.split("=") for r in registered))


def records(registered, new_key=None):
    """The records as the summary names them: "com.brivane.brn 2.3.0 and com.marlowick.brivane 1.0",
    a record under the new key by its version alone."""
    return " and ".join(version if key == new_key else f"{key} {version}"
                        for key, version in (r.split("=") for r in registered))


@pytest.mark.parametrize("registered,uri", [
    pytest.param(BOTH, VCENTER_HOST, id="both-keys"),
    pytest.param((f"{LEGACY_KEY}=0.9.8",), "127.0.0.1", id="legacy-key-by-ipv4-address"),
])
def test_uninstall(vcsim_factory, tool, registered, uri):
    sim = vcsim_factory(extensions=registered + ("com.vendor.other=5",))
    conf = vmware_conf(sim, Uri=uri)

    result = tool.run("-uninstall", conf=conf)

    assert result.returncode == 0, result
    assert_stdout(result, opening(uri, sim.user, "uninstalled") + reaching(uri) + "OK\n"
                  + uninstall_lines(registered) + restart_and_hand_off()
                  + uninstalled_summary(uri, records(registered)))
    assert result.stderr == "", result
    removed = [r.split("=")[0] for r in registered]
    # The restart comes once, after every key has been looked at.
    assert trace(sim) == LOGIN + removal_trace(removed) + RESTART_AND_HAND_OFF + LOGOUT, sim.log()
    assert [c["local"] for c in port80_connections(sim)] == ["127.0.0.1:80"]
    [hand_off] = sim.settings_requests()
    # The reachability connection stays open through the restart wait and the hand-off.
    [held] = closed_port80_connections(sim)
    assert held["closed_after_seq"] >= hand_off["seq"], (held, hand_off)
    assert [e["key"] for e in sim.read_extensions()] == ["com.vendor.other"]
    check_rest_sessions(sim)
    check_settings_body(hand_off, sim.user, sim.password, conf["Keystore"], conf["Version"], uri)
    assert_no_secrets(result, sim, conf)


def test_uninstall_with_nothing_registered(vcsim, tool):
    result = tool.run("-uninstall", conf=vmware_conf(vcsim))

    assert result.returncode == 0, result
    assert_stdout(result, opening(vcsim.uri, vcsim.user, "uninstalled") + reaching(vcsim.uri) + "OK\n"
                  + NOTHING_TO_UNINSTALL + nothing_uninstalled_summary(vcsim.uri))
    assert trace(vcsim) == LOGIN + removal_trace(()) + LOGOUT
    assert len(port80_connections(vcsim)) == 1
    assert vcsim.log("restart") == [] and vcsim.rest_requests() == []


@pytest.mark.parametrize("faults,removed,line", [
    # The current key is gone; looking the legacy one up fails: no restart, nothing undone.
    pytest.param({"find_fault_keys": [LEGACY_KEY]}, [CURRENT_KEY], uninstalling("2.3.0", CURRENT_KEY),
                 id="lookup-of-the-second-key"),
    pytest.param({"unregister_fault_keys": [CURRENT_KEY]}, [],
                 f"[Server] vCenter: uninstalling vCenter Brivane Plugin version 2.3.0 registered as {CURRENT_KEY}..."
                 + ABORT + "<ERROR> There is a problem communicating with vCenter, please check if the services "
                 "are alive.: ", id="removal-of-the-first-key"),
])
def test_vcenter_fault_ends_the_uninstall(vcsim_factory, tool, faults, removed, line):
    sim = vcsim_factory(extensions=BOTH, faults=faults)
    result = tool.run("-uninstall", conf=vmware_conf(sim))

    assert result.returncode == 1, result
    head = opening(sim.uri, sim.user, "uninstalled") + reaching(sim.uri) + "OK\n" + line
    out = plain(result.stdout)
    assert out.startswith(head), result
    # The fault's own text: logged where it happened (lookup) and as the run's result.
    if "find_fault_keys" in faults:
        assert re.fullmatch(r"<ERROR> (.+)\n<FATAL> \1\n", out[len(head):]), result
    else:  # the removal's error line ends with the fault, which is the run's result
        assert re.fullmatch(r"(.+)\n<FATAL> \1\n", out[len(head):]), result
    assert [e["key"] for e in sim.read_extensions()] == [k for k in (CURRENT_KEY, LEGACY_KEY) if k not in removed]
    assert sim.log("restart") == [] and sim.rest_requests() == []


# --- the reachability test on port 80 ---

@pytest.mark.parametrize("uri,port80,abort", [
    pytest.param(VCENTER_HOST, False, ABORT, id="nothing-on-port-80"),
    # A name with a port reads as a scheme and an opaque part: two ports, no connection.
    pytest.param(f"{VCENTER_HOST}:443", True, ABORT, id="name-with-port"),
    pytest.param("127.0.0.1:443", True, WRONG_URL_ABORT, id="address-with-port"),
    pytest.param("[::1]:443", True, WRONG_URL_ABORT, id="ipv6-with-port"),
])
def test_vcenter_not_reachable_on_port_80(vcsim_factory, tool, uri, port80, abort):
    sim = vcsim_factory(extensions=BOTH, port80=port80)
    result = tool.run("-uninstall", conf=vmware_conf(sim, Uri=uri))

    assert result.returncode == 1, result
    out = plain(result.stdout)
    start = out.index("vCenter Brivane Plugin is going to be uninstalled.\n")
    tail = out[start:].split(reaching(uri), 1)
    assert tail[0] == "vCenter Brivane Plugin is going to be uninstalled.\n", result
    # The connection or parse error is the platform's text: logged, then the run's result.
    assert re.fullmatch(r"<ERROR> (.+)\n" + re.escape(abort) + r"<FATAL> \1\n", tail[1]), result
    assert trace(sim) == ([] if uri.startswith("[") else LOGIN + LOGOUT), sim.log()
    assert [e["key"] for e in sim.read_extensions()] == [CURRENT_KEY, LEGACY_KEY]
    assert sim.log("restart") == []


# --- upgrade ---

def upgrade_checks(version, package_url, index=True):
    """What the upgrade prints while it checks the new version, before it removes anything."""
    return ("[Server] Checking the new version before the registered one is removed\n"
            + ("Loading plugin index...OK\n" if index else "")
            + f"[Server] The new version {version} can be registered from {package_url}\n")


def upgrade_check_trace(index=True):
    return ["RetrievePropertiesEx"] + (["GET /plugin/brn/server.json"] if index else [])


@pytest.mark.parametrize("registered", [pytest.param(BOTH, id="both-keys"), pytest.param((), id="nothing")])
def test_upgrade(vcsim_factory, tool, certs, registered):
    sim = vcsim_factory(extensions=registered)
    conf = vmware_conf(sim)
    url = sim.package_url(sim.index_latest)

    result = tool.run("-upgrade", conf=conf)

    assert result.returncode == 0, result
    assert_stdout(result, opening(sim.uri, sim.user, "upgraded") + reaching(sim.uri) + "OK\n"
                  + upgrade_checks(sim.index_latest, url)
                  + (uninstall_lines(registered) or NOTHING_TO_UNINSTALL)
                  + install_lines(sim.uri, sim.download_server, url)
                  + upgraded_summary(sim.uri, records(registered, CURRENT_KEY), sim.index_latest))
    removed = [r.split("=")[0] for r in registered]
    # No restart between removal and registration: one restart, after the new record is in. The
    # install reuses the index that the check read.
    assert (trace(sim) == LOGIN + upgrade_check_trace() + removal_trace(removed)
            + install_trace(index=False) + LOGOUT), sim.log()
    assert len(port80_connections(sim)) == 1
    [record] = sim.read_extensions()
    check_extension_record(record, sim.index_latest, url, certs.download.thumbprint)
    [hand_off] = sim.settings_requests()
    check_settings_body(hand_off, sim.user, sim.password, conf["Keystore"], conf["Version"], sim.uri)
    check_rest_sessions(sim)
    assert_no_secrets(result, sim, conf)


def test_upgrade_stops_at_a_third_product_extension_before_removing_anything(vcsim_factory, tool):
    """The other product extension would block the registration: nothing is removed."""
    sim = vcsim_factory(extensions=BOTH + ("org.acme.Brivane-tools=7",))
    result = tool.run("-upgrade", conf=vmware_conf(sim))

    assert result.returncode == 1, result
    assert_stdout(result, opening(sim.uri, sim.user, "upgraded") + reaching(sim.uri) + "OK\n"
                  + "[Server] Checking the new version before the registered one is removed\n"
                  + "<ERROR> Another extension of the product is registered, as org.acme.Brivane-tools; the upgrade "
                    "would not remove it and could not install: nothing was removed\n"
                  + "<FATAL> MultipleVCenterBrivanePluginFoundException: another extension of the product is "
                    "registered, as org.acme.Brivane-tools\n")
    assert sorted(e["key"] for e in sim.read_extensions()) == sorted([CURRENT_KEY, LEGACY_KEY,
                                                                       "org.acme.Brivane-tools"])
    assert sim.log("restart") == [] and sim.rest_requests() == []


def test_upgrade_whose_new_record_is_refused_registers_the_old_ones_again(vcsim_factory, tool, certs):
    """vCenter is never left without the plug-in: the records removed go back exactly as they were."""
    sim = vcsim_factory(extensions=BOTH)
    before = {e["key"]: e for e in sim.read_extensions()}
    # Refuses only the new record: the one registered again under the same key carries version 2.3.0.
    sim.set_faults(register_fault_versions=[sim.index_latest])
    result = tool.run("-upgrade", conf=vmware_conf(sim))

    assert result.returncode == 1, result
    out = plain(result.stdout)
    assert ("[Server] vCenter: registering vCenter Brivane Plugin version 2.3.0 again as com.brivane.brn...OK\n"
            "[Server] vCenter: registering vCenter Brivane Plugin version 1.0 again as com.marlowick.brivane...OK\n"
            "<ERROR> The upgrade failed; the previous registration was restored as vCenter held it\n"
            "<FATAL> Failed to communicate with vCenter: Simulated failure of RegisterExtension: vCenter fault "
            "SystemError\n") in out, result
    after = {e["key"]: e for e in sim.read_extensions()}
    assert after == before
    assert sim.log("restart") == []
