"""Interrupts (Ctrl-C, termination, hang-up) once a run has begun to change the registration: the
vCenter call in progress finishes, an upgrade puts back what it removed, the run says where the
extension stands and logs its sessions out, and then the process ends by the signal. A second
interrupt ends it at once. Ctrl-C on a terminal during the wait is in test_trust.py."""

import fcntl
import os
import pty
import re
import select
import signal
import subprocess
import termios
import time
from pathlib import Path

import pytest

from cli_support import plain
from harness import CURRENT_KEY, DEFAULT_VERSION, LEGACY_KEY, fast_tool_bin, tool_bin, vmware_conf, write_conf
from harness.tool import tool_env
from harness.vcsim import restart_timeline
from lifecycle_support import (LOGIN, LOGOUT, NOT_HANDED_OVER, NOT_RESTARTED, NOT_STARTED_AGAIN, SENDING, SETTINGS_PATH,
                               STATUS_PATH, WAITING, installed_summary, run_time_aside, trace, uninstalling)

pytestmark = pytest.mark.netns  # vCenter on ports 443 and 80 under its name

SIGNALS = [pytest.param(number, id=number.name) for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
DELAY = 1.5  # seconds vCenter takes over the call the interrupt comes during


@pytest.fixture
def start(tool):
    """Starts the tool without a terminal (harness.Tool.start); a run the test leaves running is
    killed at its end."""
    runs = []

    def start_run(*args, **options):
        runs.append(tool.start(*args, **options))
        return runs[-1]

    yield start_run
    for run in runs:
        if run.poll() is None:
            run.kill()
            run.communicate()


def ended(run, timeout=60):
    """The output of a run once it has ended, waiting up to timeout seconds."""
    try:
        return run.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"still running after {timeout} s") from None


def interrupted(run, sim, signal_number, kind="soap", **match):
    """Sends the signal once the simulator has logged the call it comes during; waits for the end.
    Gives the output as plain text."""
    sim.wait_for(kind, **match)
    run.send_signal(signal_number)
    stdout, stderr = ended(run)
    assert run.returncode == -signal_number, f"status {run.returncode}\n{stdout}\n--- stderr ---\n{stderr}"
    assert stderr == "", stderr
    return plain(stdout)


def registered(sim):
    return [(e["key"], e["version"]) for e in sim.read_extensions()]


@pytest.mark.parametrize("signal_number", SIGNALS)
def test_upgrade_interrupted_at_the_removal_puts_the_registration_back(vcsim_factory, start, signal_number):
    sim = vcsim_factory(extensions=[f"{CURRENT_KEY}=2.3.0", f"{LEGACY_KEY}=1.0"],
                        faults={"soap_delay": DELAY, "soap_delay_methods": ["UnregisterExtension"]})
    before = sim.read_extensions()
    run = start("-upgrade", conf=vmware_conf(sim))

    out = interrupted(run, sim, signal_number, soap_method="UnregisterExtension", key=CURRENT_KEY, delayed=DELAY)

    # The removal in progress finished, and so did the rest of the removal, then everything removed
    # went back as vCenter held it.
    assert out.endswith(
        uninstalling("2.3.0", CURRENT_KEY) + uninstalling("1.0", LEGACY_KEY)
        + "[Server] The upgrade was interrupted before the new version was registered: the previous registration "
          "is put back\n"
        + f"[Server] vCenter: registering vCenter Brivane Plugin version 2.3.0 again as {CURRENT_KEY}...OK\n"
        + f"[Server] vCenter: registering vCenter Brivane Plugin version 1.0 again as {LEGACY_KEY}...OK\n"
        + "<ERROR> The upgrade failed; the previous registration was restored as vCenter held it\n"
        + "<FATAL> Interrupted\n"), out
    assert sim.read_extensions() == before
    calls = trace(sim)
    assert calls[calls.index(f"UnregisterExtension {CURRENT_KEY}"):] == [
        f"UnregisterExtension {CURRENT_KEY}", f"FindExtension {LEGACY_KEY}", f"UnregisterExtension {LEGACY_KEY}",
        "RegisterExtension", "RegisterExtension"] + LOGOUT, calls
    assert sim.open_sessions() == []


def test_upgrade_interrupted_at_the_new_registration_keeps_the_new_version(vcsim_factory, start):
    sim = vcsim_factory(extensions=[f"{CURRENT_KEY}=2.3.0"],
                        faults={"soap_delay": DELAY, "soap_delay_methods": ["RegisterExtension"]})
    run = start("-upgrade", conf=vmware_conf(sim))

    out = interrupted(run, sim, signal.SIGTERM, soap_method="RegisterExtension", delayed=DELAY)

    assert out.endswith("Created extension\nRegistered extension\n"
                        "[Server] The upgrade was interrupted after the new version was registered\n"
                        f"<FATAL> Interrupted: {NOT_RESTARTED}\n"), out
    assert registered(sim) == [(CURRENT_KEY, sim.index_latest)]
    assert sim.log("restart") == [] and sim.rest_requests() == []
    assert trace(sim)[-2:] == ["RegisterExtension"] + LOGOUT
    assert sim.open_sessions() == []


def test_a_second_interrupt_ends_the_run_at_once(vcsim_factory, start):
    long_delay = 20
    sim = vcsim_factory(extensions=[f"{CURRENT_KEY}=2.3.0"],
                        faults={"soap_delay": long_delay, "soap_delay_methods": ["UnregisterExtension"]})
    run = start("-upgrade", conf=vmware_conf(sim))
    sim.wait_for("soap", soap_method="UnregisterExtension", delayed=long_delay)
    start = time.monotonic()
    run.send_signal(signal.SIGTERM)
    run.send_signal(signal.SIGINT)
    ended(run)

    # Sent together, either may be taken first; the later one ends the process by its own signal.
    assert run.returncode in (-signal.SIGTERM, -signal.SIGINT), run.returncode
    assert time.monotonic() - start < long_delay / 2, "the second interrupt waited for the removal"


CUT_SHORT = ("<ERROR> The run was ended before the previous registration was put back: vCenter no longer holds "
             f"{CURRENT_KEY} version 2.3.0 (package {{package}}). Run vcenter-brivane -install to register the plug-in "
             "again, in the version its package server offers now\n")


def test_a_second_interrupt_during_the_restore_says_what_vcenter_lacks(vcsim_factory, start, tool):
    sim = vcsim_factory(faults={"soap_delay": DELAY, "soap_delay_methods": ["UnregisterExtension", "RegisterExtension"]})
    package = sim.package_url("2.3.0")
    sim.add_extension(CURRENT_KEY, "2.3.0", server_url=package)
    run = start("-upgrade", conf=vmware_conf(sim))
    sim.wait_for("soap", soap_method="UnregisterExtension", delayed=DELAY)
    run.send_signal(signal.SIGTERM)
    sim.wait_for("soap", soap_method="RegisterExtension", delayed=DELAY)
    run.send_signal(signal.SIGINT)
    stdout, _ = ended(run)

    assert run.returncode == -signal.SIGINT, stdout
    said = CUT_SHORT.format(package=package)
    assert plain(stdout).endswith(
        f"[Server] vCenter: registering vCenter Brivane Plugin version 2.3.0 again as {CURRENT_KEY}..." + said), stdout
    assert said[len("<ERROR> "):] in (tool.workdir / "vcenter-brivane.log").read_text()


def test_a_hang_up_that_comes_twice_is_one_interrupt(vcsim_factory, start):
    """A closing terminal hangs the run up twice, a few milliseconds apart: the upgrade still puts
    back what it removed. The second comes once the run has taken the first, as the kernel's does."""
    sim = vcsim_factory(extensions=[f"{CURRENT_KEY}=2.3.0"],
                        faults={"soap_delay": DELAY, "soap_delay_methods": ["UnregisterExtension"]})
    run = start("-upgrade", conf=vmware_conf(sim))
    sim.wait_for("soap", soap_method="UnregisterExtension", delayed=DELAY)
    run.send_signal(signal.SIGHUP)
    wait_until_taken(run.pid, signal.SIGHUP)
    time.sleep(0.005)
    run.send_signal(signal.SIGHUP)
    stdout, _ = ended(run)

    assert run.returncode == -signal.SIGHUP, stdout
    assert plain(stdout).endswith(
        f"[Server] vCenter: registering vCenter Brivane Plugin version 2.3.0 again as {CURRENT_KEY}...OK\n"
        "<ERROR> The upgrade failed; the previous registration was restored as vCenter held it\n"
        "<FATAL> Interrupted\n"), stdout
    assert registered(sim) == [(CURRENT_KEY, "2.3.0")]


def wait_until_taken(pid, signal_number, timeout=10):
    """Until the process no longer has the signal pending (its watcher took it)."""
    bit = 1 << (signal_number - 1)
    deadline = time.monotonic() + timeout
    while True:
        status = Path(f"/proc/{pid}/status").read_text()
        pending = int(re.search(r"^ShdPnd:\s*([0-9a-f]+)$", status, re.MULTILINE).group(1), 16)
        if not pending & bit:
            return
        assert time.monotonic() < deadline, f"signal {signal_number} still pending after {timeout} s"
        time.sleep(0.001)


def test_a_terminal_that_closes_during_an_upgrade_gets_the_registration_back(vcsim_factory, tool, certs):
    """The terminal's shell forwards its hang-up to the run, then the kernel hangs the run up again
    as the shell exits: one hang-up, and the upgrade puts back what it removed."""
    sim = vcsim_factory(extensions=[f"{CURRENT_KEY}=2.3.0"],
                        faults={"soap_delay": 2, "soap_delay_methods": ["UnregisterExtension"]})
    tool.workdir.mkdir(parents=True, exist_ok=True)
    write_conf(tool.workdir, vmware_conf(sim))
    pid_file = tool.workdir / "run.pid"
    master, slave = pty.openpty()

    def on_its_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_DFL)

    shell = subprocess.Popen(["bash", "--norc", "-i"], stdin=slave, stdout=slave, stderr=slave, cwd=tool.workdir,
                             env=tool_env(certs, {"PS1": "$ ", "HISTFILE": ""}), preexec_fn=on_its_terminal)
    os.close(slave)
    shown = []
    try:
        # The run starts as the shell's foreground job, and writes its process id first.
        command = f"sh -c 'echo $$ > {pid_file}; exec \"$0\" -upgrade' {fast_tool_bin()}\n"
        os.write(master, command.encode())
        # The terminal is read here, so that nobody waits on a full one; a read still going on
        # another thread would keep the terminal open past the close below.
        deadline = time.monotonic() + 30
        while not sim.log("soap", soap_method="UnregisterExtension", delayed=2):
            assert time.monotonic() < deadline, "".join(shown)
            if select.select([master], [], [], 0.05)[0]:
                shown.append(os.read(master, 4096).decode(errors="replace"))
        run_pid = int(pid_file.read_text())
        os.close(master)
        shell.wait(timeout=30)
        wait_until_gone(run_pid, timeout=60)
    finally:
        if shell.poll() is None:
            shell.kill()
            shell.wait()

    assert registered(sim) == [(CURRENT_KEY, "2.3.0")], "".join(shown)
    run_log = (tool.workdir / "vcenter-brivane.log").read_text()
    assert ("[Server] The upgrade was interrupted before the new version was registered: the previous registration "
            "is put back\n" in run_log), run_log
    assert "\tThe upgrade failed; the previous registration was restored as vCenter held it\n" in run_log


def wait_until_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while os.path.exists(f"/proc/{pid}") and "(Z)" not in Path(f"/proc/{pid}/stat").read_text(errors="replace"):
        assert time.monotonic() < deadline, f"process {pid} still running after {timeout} s"
        time.sleep(0.05)


@pytest.mark.parametrize("moment,faults,match,line,unfinished", [
    # vsphere-ui never answers its status: the wait after the restart goes on until the interrupt.
    pytest.param("wait", {"status_hang": True}, {"kind": "rest", "path": STATUS_PATH, "held": True}, WAITING,
                 NOT_STARTED_AGAIN, id="wait"),
    # vsphere-ui is back at once, but the plug-in is not deployed yet: the hand-off tries again.
    pytest.param("hand-off", {"restart_timeline": restart_timeline(0, 0, 0, deploy_after=60)},
                 {"kind": "settings", "path": SETTINGS_PATH, "status": 404}, WAITING + "OK\n" + SENDING,
                 NOT_HANDED_OVER, id="hand-off"),
])
@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_install_interrupted_after_the_registration_says_what_is_left(vcsim_factory, start, signal_number, moment,
                                                                        faults, match, line, unfinished):
    sim = vcsim_factory(faults=faults)
    run = start("-install", conf=vmware_conf(sim))

    out = interrupted(run, sim, signal_number, **match)

    # The waiting line may hold the lines of tries before the interrupt; the interrupt ends it.
    end = f"INTERRUPTED\n<FATAL> Interrupted: {unfinished}\n"
    assert re.search(re.escape(line) + r"(<(?:INFO|WARN)> [^\n]*\n)*" + re.escape(end) + r"\Z", out), out
    assert registered(sim) == [(CURRENT_KEY, sim.index_latest)]
    assert trace(sim)[-2:] == ["DELETE /rest/com/vmware/cis/session"] + LOGOUT, sim.log()
    assert sim.open_sessions() == []


def test_an_interrupt_cuts_the_settle_time_of_the_build_operators_run(vcsim, start):
    """The build that operators run settles for 180 s after the restart; an interrupt does not wait
    for that."""
    run = start("-install", conf=vmware_conf(vcsim), binary=tool_bin())
    vcsim.wait_for("restart")
    start = time.monotonic()
    run.send_signal(signal.SIGTERM)
    stdout, _ = ended(run)

    assert run.returncode == -signal.SIGTERM, stdout
    assert time.monotonic() - start < 10
    assert plain(stdout).endswith(WAITING + f"INTERRUPTED\n<FATAL> Interrupted: {NOT_STARTED_AGAIN}\n"), stdout
    assert vcsim.rest_requests(STATUS_PATH) == []
    assert vcsim.open_sessions() == []


# --- the sessions at the end of a run ---

@pytest.mark.parametrize("action,extensions,faults,status", [
    pytest.param("-install", [], {}, 0, id="install"),
    # After the REST session was opened for the restart.
    pytest.param("-install", [], {"restart_status": 500}, 1, id="install-restart-refused"),
    pytest.param("-install", [], {"register_fault": True}, 1, id="install-registration-refused"),
    pytest.param("-uninstall", [f"{CURRENT_KEY}=2.3.0"], {}, 0, id="uninstall"),
    pytest.param("-uninstall", [f"{CURRENT_KEY}=2.3.0"], {"unregister_fault_keys": [CURRENT_KEY]}, 1,
                 id="uninstall-removal-refused"),
    pytest.param("-upgrade", [f"{CURRENT_KEY}=2.3.0"], {}, 0, id="upgrade"),
    pytest.param("-upgrade", [f"{CURRENT_KEY}=2.3.0"], {"register_fault_versions": [DEFAULT_VERSION]}, 1,
                 id="upgrade-restored"),
])
def test_every_run_ends_its_sessions(vcsim_factory, tool, action, extensions, faults, status):
    sim = vcsim_factory(extensions=extensions, faults=faults)
    result = tool.run(action, conf=vmware_conf(sim))

    assert result.returncode == status, result
    calls = trace(sim)
    assert calls[:2] == LOGIN and calls[-1:] == LOGOUT, calls
    [logout] = sim.soap_calls("Logout")
    assert logout["status"] == 200, logout
    assert sim.open_sessions() == [], sim.log()
    assert "<DEBUG>" not in plain(result.stdout), result


def test_a_logout_that_fails_is_only_logged_at_debug(vcsim, tool):
    vcsim.redirect(["soap:Logout"], location="https://127.0.0.9/sdk")
    result = tool.run("-install", conf=vmware_conf(vcsim))

    assert result.returncode == 0, result
    # The summary still comes last.
    assert run_time_aside(plain(result.stdout)).endswith(
        '<DEBUG> Failed to log out of the vCenter session: Post "https://vcenter.brivane.test/sdk": redirect refused: '
        "307 Temporary Redirect to 127.0.0.9\n" + installed_summary(vcsim.uri, vcsim.index_latest)), result
    assert vcsim.rest_session_ids() == []
