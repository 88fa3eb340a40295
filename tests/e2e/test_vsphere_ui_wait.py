"""The wait after a change of the registration, against a vCenter whose vsphere-ui takes its time:
the status polls read its state, the hand-off waits for the plug-in to be deployed, both within
one deadline after the restart; -no-restart on vCenter 7.0 and later; vCenter 9.0's warning; and
the progress a terminal shows meanwhile. All on the fast build: settle 0.3 s, pauses 0.1 s,
deadline 6 s, after half of which the expected lines turn from INFO to WARN; the timelines keep a
second or more from each edge, for a busy machine."""

import datetime
import re

import pexpect
import pytest

from cli_support import as_shown, plain
from harness import CURRENT_KEY, LEGACY_KEY, vmware_conf
from lifecycle_support import (DONE_WITHOUT_RESTART, DOWNLOAD_HOST, LOGIN, LOGOUT, REMOVED_WITHOUT_RESTART,
                               RESTART_PATH, RESTARTING, SENDING, STATUS_PATH, WAITING, answered_at, check_online,
                               check_settings_body, installed_summary, logged_at, opening, reaching, registration_lines,
                               run_time_aside, trace, uninstalled_summary, uninstalling, upgraded_summary)

pytestmark = pytest.mark.netns  # vCenter and the download site on port 443 under their names

POLL_PAUSE = datetime.timedelta(milliseconds=100)
IMPORTANT = (f"[Server] IMPORTANT: you should be sure that the vCenter server has an Internet connection to the "
             f"following address: https://{DOWNLOAD_HOST}\n")
NO_RESTART = "[Server] vsphere-ui is not restarted (-no-restart): the vSphere Client deploys the plug-in by itself\n"
NO_RESTART_REMOVED = ("[Server] vsphere-ui is not restarted (-no-restart): the vSphere Client removes the plug-in by "
                      "itself; refresh the browser to see it gone\n")
# What every restart goes through is news, not a warning, for the first half of the wait.
NOT_DEPLOYED = "<INFO> The plug-in does not take its settings yet (plug-in not deployed yet: 404); trying again\n"
NOT_SERVING = "<INFO> The plug-in does not take its settings yet (vsphere-ui not serving yet: 503); trying again\n"
HANDED_OVER_TAIL = ("the extension com.brivane.brn is registered and vsphere-ui restarted, but the plug-in did not "
                    "receive its settings: run vcenter-brivane -upgrade to finish")
LOCAL_PLUGINS_END = ("local plug-ins of the vSphere Client were deprecated in vCenter 8.0 and their support ends with "
                     "vCenter 9.0, so the vSphere Client may not deploy this plug-in")


def timeline(started_after, deploy_after=0.0, stopped_after=0.05, starting_after=0.15):
    return {"restart_timeline": {"stopped_after": stopped_after, "starting_after": starting_after,
                                 "started_after": started_after, "deploy_after": deploy_after}}


def polled(state):
    return f"<INFO> vsphere-ui is {state}, not STARTED yet\n"


def repeated(line):
    return f"(?:{re.escape(line)})"


def hand_offs_in_order(sim):
    """The tool's settings requests: each status, and every body the same."""
    requests = sim.settings_requests()
    assert len({r["body"] for r in requests}) == 1, "the body is built once and sent unchanged"
    return requests


def assert_paced(requests):
    for before, after in zip(requests, requests[1:]):
        assert logged_at(after) - answered_at(before) >= POLL_PAUSE, (before, after)


def install_head(sim):
    return (opening(sim.uri, sim.user, "installed")
            + registration_lines(sim.uri, sim.download_server, sim.package_url(sim.index_latest)))


def test_vsphere_ui_back_after_the_settle_then_the_plugin_deployed_late(vcsim_factory, tool):
    """vsphere-ui still STARTING when the polls begin, the plug-in deployed a while after it
    started: one INFO line per poll and per refused hand-off, none a WARN, as all of it comes well
    before half the deadline; the settings go out once the plug-in is there, and the last line
    sums the install up."""
    sim = vcsim_factory(faults=timeline(started_after=1.0, deploy_after=0.8))
    conf = vmware_conf(sim)
    result = tool.run("-install", conf=conf)

    assert result.returncode == 0, result
    out = run_time_aside(plain(result.stdout))
    head = install_head(sim) + RESTARTING + WAITING
    tail = check_online(sim.download_server) + installed_summary(sim.uri, sim.index_latest)
    assert out.startswith(head) and out.endswith(tail), result
    middle = out[len(head):-len(tail)]
    assert re.fullmatch(repeated(polled("STARTING")) + "+OK\n" + re.escape(SENDING) + repeated(NOT_DEPLOYED)
                        + "+OK\n", middle), middle
    assert "<WARN>" not in out, out

    [restart] = sim.rest_requests(RESTART_PATH)
    polls = sim.rest_requests(STATUS_PATH)
    assert all(p["status"] == 200 for p in polls)
    started = sim.wait_for("ui_state", state="STARTED")
    # Every poll but the last came before vsphere-ui started; the first one after the settle.
    assert all(logged_at(p) < logged_at(started) for p in polls[:-1]) and answered_at(polls[-1]) >= logged_at(started)
    assert logged_at(polls[0]) - answered_at(restart) >= datetime.timedelta(milliseconds=300)
    assert_paced(polls)
    deployed = sim.wait_for("plugin_deployed")
    hand_offs = hand_offs_in_order(sim)
    assert [h["status"] for h in hand_offs][-1] == 200 and {h["status"] for h in hand_offs[:-1]} == {404}
    assert all(logged_at(h) < logged_at(deployed) for h in hand_offs[:-1])
    assert_paced(hand_offs)
    check_settings_body(hand_offs[-1], sim.user, sim.password, conf["Keystore"], conf["Version"], sim.uri)
    [fetch] = sim.plugin_fetches()
    assert fetch["result"] == "ok"


def test_hand_off_while_vsphere_ui_is_still_down_is_tried_again(vcsim_factory, tool):
    """A vCenter whose status answers name no state: the polls count as done at once, and the
    hand-off meets vCenter's 503 until vsphere-ui serves, then its 404 until the plug-in is there."""
    sim = vcsim_factory(faults={**timeline(started_after=1.0, deploy_after=0.8), "status_without_state": True})
    result = tool.run("-install", conf=vmware_conf(sim))

    assert result.returncode == 0, result
    out = run_time_aside(plain(result.stdout))
    head = install_head(sim) + RESTARTING + WAITING + "OK\n" + SENDING
    tail = check_online(sim.download_server) + installed_summary(sim.uri, sim.index_latest)
    assert out.startswith(head) and out.endswith(tail), result
    middle = out[len(head):-len(tail)]
    assert re.fullmatch(repeated(NOT_SERVING) + "+" + repeated(NOT_DEPLOYED) + "+OK\n", middle), middle
    statuses = [h["status"] for h in hand_offs_in_order(sim)]
    assert statuses[-1] == 200 and 503 in statuses and 404 in statuses, statuses


@pytest.mark.parametrize("faults,fatal", [
    pytest.param(timeline(started_after=-1), "The extension is registered, but vsphere-ui is still STARTING 6 "
                 "seconds after its restart: check the service on the vCenter appliance (service-control --status "
                 "vsphere-ui; start it with service-control --start vsphere-ui) and its log "
                 "/var/log/vmware/vsphere-ui/logs/vsphere_client_virgo.log, then run the tool again: the extension "
                 "com.brivane.brn is registered and vsphere-ui was told to restart, but it did not start again and "
                 "the plug-in did not receive its settings: once vsphere-ui runs, run vcenter-brivane -upgrade to "
                 "finish", id="vsphere-ui-never-started"),
    pytest.param(timeline(started_after=0.4, deploy_after=30), "vsphere-ui is STARTED, but the plug-in's endpoint "
                 "still answers 404 after 6 seconds: the vSphere Client did not deploy the plug-in; run "
                 f"vcenter-brivane -troubleshoot; {HANDED_OVER_TAIL}", id="plugin-never-deployed"),
])
def test_the_deadline_names_what_was_seen_last(vcsim_factory, tool, faults, fatal):
    sim = vcsim_factory(faults=faults)
    result = tool.run("-install", conf=vmware_conf(sim))

    assert result.returncode == 1, result
    out = plain(result.stdout)
    assert out.endswith(f"<FATAL> {fatal}\n"), result
    [restart] = sim.rest_requests(RESTART_PATH)
    last = (sim.settings_requests() or sim.rest_requests(STATUS_PATH))[-1]
    # The deadline counts from the restart, and the run does not outlast it by more than a pause
    # and a request.
    waited = answered_at(last) - answered_at(restart)
    assert datetime.timedelta(seconds=6) <= waited + POLL_PAUSE and waited < datetime.timedelta(seconds=7.5), waited
    assert [e["key"] for e in sim.read_extensions()] == [CURRENT_KEY]


@pytest.mark.vcsim(faults={"settings_status": 400, "settings_body": "invalid keystore"})
def test_a_hand_off_refused_by_the_plugin_is_not_tried_again(vcsim, tool):
    result = tool.run("-install", conf=vmware_conf(vcsim))

    assert result.returncode == 1, result
    assert "<ERROR> Failed to send config to plugin: 400 Bad Request: invalid keystore\n" in plain(result.stdout)
    assert "trying again" not in result.stdout
    assert [h["status"] for h in vcsim.settings_requests()] == [400]


# --- without the restart (vCenter 7.0 and later) ---

SEVEN = {"about_version": "7.0.3", "auto_deploy_after": 1.5}


def test_install_without_restart_waits_for_the_plugin(vcsim_factory, tool, certs):
    sim = vcsim_factory(faults=SEVEN)
    conf = vmware_conf(sim)
    result = tool.run("-install", "-no-restart", conf=conf)

    assert result.returncode == 0, result
    out = run_time_aside(plain(result.stdout))
    head = install_head(sim) + IMPORTANT + NO_RESTART + SENDING
    assert out.startswith(head), result
    tail = check_online(sim.download_server) + installed_summary(sim.uri, sim.index_latest, DONE_WITHOUT_RESTART)
    assert re.fullmatch(repeated(NOT_DEPLOYED) + "+OK\n" + re.escape(tail), out[len(head):]), out[len(head):]
    assert sim.rest_requests(RESTART_PATH) == [] and sim.rest_requests(STATUS_PATH) == []
    assert not any(e["kind"] == "restart" for e in sim.log())
    # The vSphere Client downloaded the registered package, trusting the registered thumbprint.
    [fetch] = sim.plugin_fetches()
    assert (fetch["result"], fetch["thumbprint_registered"]) == ("ok", certs.download.thumbprint)
    registered = sim.soap_calls("RegisterExtension")[0]
    hand_offs = hand_offs_in_order(sim)
    assert hand_offs[-1]["status"] == 200 and logged_at(hand_offs[-1]) >= logged_at(sim.wait_for("plugin_deployed"))
    assert logged_at(hand_offs[0]) >= answered_at(registered)
    assert_paced(hand_offs)
    check_settings_body(hand_offs[-1], sim.user, sim.password, conf["Keystore"], conf["Version"], sim.uri)


def test_upgrade_and_uninstall_without_restart(vcsim_factory, tool):
    sim = vcsim_factory(faults=SEVEN, extensions=[f"{CURRENT_KEY}=2.3.0", f"{LEGACY_KEY}=1.0"])
    upgrade = tool.run("-upgrade", "-no-restart", conf=vmware_conf(sim))

    assert upgrade.returncode == 0, upgrade
    out = run_time_aside(plain(upgrade.stdout))
    assert IMPORTANT + NO_RESTART + SENDING in out and RESTARTING not in out, out
    summed_up = upgraded_summary(sim.uri, f"2.3.0 and {LEGACY_KEY} 1.0", sim.index_latest, DONE_WITHOUT_RESTART)
    assert re.search(re.escape(SENDING) + repeated(NOT_DEPLOYED) + "+OK\n"
                     + re.escape(check_online(sim.download_server) + summed_up) + r"\Z", out), out
    assert [e["key"] for e in sim.read_extensions()] == [CURRENT_KEY]
    assert sim.rest_requests(RESTART_PATH) == [] and sim.settings_requests()[-1]["status"] == 200

    sim.clear_log()
    removed = tool.run("-uninstall", "-no-restart", conf=vmware_conf(sim))

    assert removed.returncode == 0, removed
    assert run_time_aside(plain(removed.stdout)) == (
        opening(sim.uri, sim.user, "uninstalled") + reaching(sim.uri) + "OK\n"
        + uninstalling(sim.index_latest, CURRENT_KEY) + NO_RESTART_REMOVED
        + uninstalled_summary(sim.uri, f"{CURRENT_KEY} {sim.index_latest}", REMOVED_WITHOUT_RESTART))
    assert sim.read_extensions() == []
    assert trace(sim) == LOGIN + [f"FindExtension {CURRENT_KEY}", f"UnregisterExtension {CURRENT_KEY}",
                                  f"FindExtension {LEGACY_KEY}"] + LOGOUT, sim.log()


@pytest.mark.parametrize("action", ["-install", "-upgrade", "-uninstall"])
def test_no_restart_is_refused_before_vcenter_seven(vcsim_factory, tool, action):
    sim = vcsim_factory(faults={"about_version": "6.7.0"}, extensions=[f"{LEGACY_KEY}=1.0"])
    result = tool.run(action, "-no-restart", conf=vmware_conf(sim))

    assert result.returncode == 1, result
    verb = {"-install": "installed", "-upgrade": "upgraded", "-uninstall": "uninstalled"}[action]
    assert plain(result.stdout) == (
        opening(sim.uri, sim.user, verb) + "<FATAL> -no-restart needs vCenter 7.0 or later: this vCenter is 6.7.0, "
        "whose vSphere Client deploys a plug-in only when vsphere-ui restarts: run again without -no-restart; nothing "
        "was changed\n"), result
    assert trace(sim) == LOGIN + LOGOUT
    assert [e["key"] for e in sim.read_extensions()] == [LEGACY_KEY]


@pytest.mark.parametrize("action", ["-install", "-upgrade"])
def test_vcenter_nine_is_warned_of_before_the_registration(vcsim_factory, tool, action):
    extensions = [f"{CURRENT_KEY}=2.3.0"] if action == "-upgrade" else []
    sim = vcsim_factory(faults={"about_version": "9.0.0"}, extensions=extensions)
    result = tool.run(action, conf=vmware_conf(sim))

    assert result.returncode == 0, result
    out = plain(result.stdout)
    verb = {"-install": "installed", "-upgrade": "upgraded"}[action]
    assert out.startswith(opening(sim.uri, sim.user, verb) + f"<WARN> vCenter 9.0.0: {LOCAL_PLUGINS_END}\n"), out
    assert out.count("<WARN>") == 1


# --- what a terminal shows ---

def test_a_terminal_shows_the_wait_and_a_pipe_does_not(vcsim_factory, tool):
    sim = vcsim_factory(faults=timeline(started_after=1.0, deploy_after=0.8))
    child = tool.spawn("-install", conf=vmware_conf(sim), timeout=30)
    child.expect(pexpect.EOF)
    child.close()
    shown = child.before.replace("\r\n", "\n")

    assert child.exitstatus == 0, shown
    # Redrawn in place at least once a second, each time with the time taken, its bound and what
    # is awaited: the settle's length while it lasts (0.3 s here), then when the wait gives up.
    assert re.search(r" 0:00 of 0:00 \(settling; vsphere-ui restarts\)", shown), shown
    for awaited in ["vsphere-ui STARTING", "plug-in not deployed yet: 404"]:
        assert re.search(r" 0:0\d, gives up at 0:06 \(" + re.escape(awaited) + r"\)", shown), awaited
    progress = r" (\d+):(\d\d)(?: of \d+:\d\d|, gives up at \d+:\d\d) \("
    seconds = [int(m) * 60 + int(sec) for m, sec in re.findall(progress, shown)]
    assert seconds == sorted(seconds) and seconds[-1] >= 1, seconds
    # Once the progress is gone, the terminal shows the lines a pipe gets.
    final = run_time_aside(plain(as_shown(shown)))
    head = install_head(sim) + RESTARTING + WAITING
    assert final.startswith(head), final
    tail = check_online(sim.download_server) + installed_summary(sim.uri, sim.index_latest)
    assert re.fullmatch(repeated(polled("STARTING")) + "+OK\n" + re.escape(SENDING) + repeated(NOT_DEPLOYED)
                        + "+OK\n" + re.escape(tail), final[len(head):]), final


def test_a_hostile_state_is_shown_escaped_and_cut(vcsim_factory, tool):
    """Whatever answers vCenter's REST API picks the state text: terminal sequences (a window title,
    the clipboard, a cleared screen), a line of its own and 900 KB of it reach neither the terminal
    nor the run log as they are, and the log keeps the earlier runs."""
    hostile = ("STARTING\x1b]0;PWNED\x07\x1b]52;c;ZWNobyBwd25lZAo=\x07\x1b[2J\nFORGED FATAL from vCenter"
               + "x" * 900_000)
    sim = vcsim_factory()
    sim.set_faults(ui_state=hostile)  # through the control interface: too long for a command line
    earlier = tool.workdir / "vcenter-brivane.log"
    tool.workdir.mkdir(parents=True, exist_ok=True)
    earlier.write_text("an earlier run's line\n")
    earlier.chmod(0o600)
    child = tool.spawn("-install", conf=vmware_conf(sim), timeout=60)
    child.expect(pexpect.EOF)
    child.close()
    shown = child.before

    assert child.exitstatus == 1, shown[-2000:]
    for sequence in ["\x1b]", "\x07", "\x1b[2J", "PWNED\x07"]:
        assert sequence not in shown, repr(sequence)
    assert not re.search(r"^FORGED", shown.replace("\r\n", "\n"), re.MULTILINE)
    # Its first 64 characters, each control character written as an escape.
    cut = hostile[:64].replace("\x1b", "\\x1b").replace("\x07", "\\a").replace("\n", "\\n") + "..."
    assert f"vsphere-ui is {cut}, not STARTED yet" in shown
    assert f"vsphere-ui is still {cut} 6 seconds after its restart" in shown
    # Dozens of polls, each a line of a few hundred bytes: not the state's 900 KB each time.
    assert len(shown) < 100_000, len(shown)
    logs = [tool.workdir / "vcenter-brivane.log", tool.workdir / "vcenter-brivane.log.1"]
    text = "".join(p.read_text(errors="replace") for p in logs if p.exists())
    assert "an earlier run's line" in text
    assert not re.search(r"^FORGED", text, re.MULTILINE) and "\x1b]" not in text
