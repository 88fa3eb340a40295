"""The command line, the settings file and the console prompts of the real binary."""

import os
import re
import shlex
import signal
import subprocess
import termios
import time

import pexpect
import pytest

from cli_support import (
    BANNER,
    HELP_TEXT,
    HOST_PROMPT,
    USER_PROMPT,
    Session,
    binary,
    keystore_prompt,
    password_prompt,
    reenter_prompt,
    run_plain,
    write_settings,
)

LOADING_OK = "[Local] Load configurations...OK\n"
NO_SETTINGS = (
    "[Local] Load configurations...\nNo configuration available. Asking for configuration.\n"
    "<DEBUG> There is no configuration available at\n"
)


def usage():
    return (
        "Usage of " + binary() + ":\n"
        "  -config string\n    \tRead the settings from this file instead of vmware.json in the current folder\n"
        "  -dev\n    \tvCenter Development Mode\n"
        "  -dry-run\n    \tWith -install, -upgrade or -uninstall: make every check of the action and change nothing\n"
        "  -install\n    \tInstall vCenter Brivane Plugin\n"
        "  -json\n    \tPrint the troubleshoot report, or the result of -install, -upgrade or -uninstall, as one "
        "JSON document\n"
        "  -no-restart\n    \tDo not restart vsphere-ui: the vSphere Client of vCenter 7.0 and later picks the change "
        "up by itself\n"
        "  -pass string\n    \tvCenter Admin Password\n"
        "  -support\n    \tPull log file to send to support\n"
        "  -troubleshoot\n    \tGenerate information about vCenter server to identify potential issues\n"
        "  -uninstall\n    \tUninstall vCenter Brivane Plugin\n"
        "  -upgrade\n    \tUpgrade vCenter Brivane Plugin\n"
        "  -url string\n    \tvCenter URL\n"
        "  -user string\n    \tvCenter Admin Username\n"
        "  -version string\n    \tVersion of the Brivane plug-in to install or upgrade to (default: the latest)\n"
    )


def assert_no_run_log(folder, args):
    """Help and usage mistakes change nothing, and leave no run log in the current folder."""
    assert not (folder / "vcenter-brivane.log").exists(), args


def test_help_argument_shows_banner_and_help_only(tmp_path):
    for args in (["help"], ["-install", "help"]):
        status, out = Session(args, tmp_path).finish()
        assert status == 0, args
        assert out == BANNER + NO_SETTINGS + HELP_TEXT, args
        assert_no_run_log(tmp_path, args)


def test_help_option_writes_usage_to_stderr(tmp_path):
    for option in ("-h", "--help"):
        status, out, err = run_plain([option], tmp_path)
        assert status == 0, option
        assert out == BANNER, option
        assert err == usage(), option
        assert_no_run_log(tmp_path, option)


def test_undefined_option_is_rejected_with_status_two(tmp_path):
    write_settings(tmp_path, uri="vc.example", username="root", password="pw", keystore="ks")
    status, out, err = run_plain(["-supports"], tmp_path)
    assert status == 2
    assert out == BANNER
    assert err == "flag provided but not defined: -supports\n" + usage()
    assert_no_run_log(tmp_path, "-supports")


def test_positional_argument_gives_hint_and_fatal_line(tmp_path):
    for args in (["-install", "foo"], ["foo", "-install"]):
        status, out = Session(args, tmp_path).finish()
        assert status == 1, args
        assert out.startswith(BANNER + NO_SETTINGS + HELP_TEXT), args
        assert out.endswith(
            "Unknown option foo You may use $ vcenter-brivane -help\n<FATAL> unknown option\n"
        ), args
        assert_no_run_log(tmp_path, args)


def test_version_word_says_the_tool_version_and_reads_no_settings(tmp_path):
    # Not even a settings file that does not decode stops it: the version needs no settings.
    (tmp_path / "vmware.json").write_text("{")
    (tmp_path / "vmware.json").chmod(0o600)
    status, out, err = run_plain(["version"], tmp_path)
    assert status == 0, out + err
    assert out.startswith(BANNER), out
    lines = out[len(BANNER):].splitlines()
    assert re.fullmatch(r"vcenter-brivane: \d+\.\d+\.\d+", lines[0]), out
    assert "Libraries:" in lines and any(line.startswith("  OpenSSL: OpenSSL 3.") for line in lines), out
    assert "Load configurations" not in out and err == "", out + err
    assert_no_run_log(tmp_path, "version")


@pytest.mark.parametrize("variables,coloured", [
    pytest.param({}, True, id="default"),
    pytest.param({"NO_COLOR": "1"}, False, id="NO_COLOR"),
    pytest.param({"TERM": "dumb"}, False, id="TERM=dumb"),
    pytest.param({"NO_COLOR": ""}, True, id="empty-NO_COLOR"),
])
def test_colours_follow_no_color_and_dumb_terminals(tmp_path, variables, coloured):
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "TERM")}
    env.update({"TERM": "xterm"}, **variables)
    proc = subprocess.run([binary(), "foo"], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 1, proc
    fatal = [line for line in proc.stdout.splitlines() if "FATAL" in line]
    assert len(fatal) == 1, proc.stdout
    assert ("\x1b[31mFATAL\x1b[0m" in fatal[0]) == coloured, fatal
    assert ("\x1b[" in proc.stdout) == coloured, proc.stdout


def test_complete_settings_file_asks_nothing(tmp_path):
    write_settings(
        tmp_path,
        USERNAME="administrator@vsphere.local",
        password="file-pw-1",
        uri="https://vc.example/sdk",
        keystore="file-ks-1",
        defaultKeystorePassword="file-dk-1",
        encryptionKey="0123456789abcdef",
    )
    status, out = Session(["-pass", "option-pw-1", "-url=http://vc2.example/sdk"], tmp_path).finish()
    assert status == 0
    assert out == (
        BANNER
        + LOADING_OK
        + PASSWORD_ON_COMMAND_LINE
        + "\nvCenter Settings to be used:\n vCenter URL: vc2.example\n  vCenter Username: administrator@vsphere.local\n"
        + HELP_TEXT
    )


PASSWORD_ON_COMMAND_LINE = (
    "<WARN> The password was given on the command line (-pass), where other users of this machine and the shell "
    "history can see it: put it in vmware.json readable by you alone (mode 600) or in the environment variable "
    "BRIVANE_PASSWORD, or leave -pass out and type it at the prompt\n"
)


def test_password_option_is_hidden_from_other_users_and_warned_about(tmp_path):
    # Without a user, the run waits at its prompt: the password option has long been read by then.
    session = Session(["-pass", "Hunter2-pw", "-url", "vc.example", "--pass=S3cret-pw"], tmp_path)
    session.expect(USER_PROMPT)
    with open(f"/proc/{session.child.pid}/cmdline", "rb") as f:
        arguments = f.read().split(b"\0")[1:-1]
    assert arguments == [b"-pass", b"xxxxxxxxxx", b"-url", b"vc.example", b"--pass=xxxxxxxxx"]
    session.send_line("administrator@vsphere.local")
    session.expect(keystore_prompt("vc.example"))
    session.send_secret("")
    status, out = session.finish()
    assert status == 0
    assert out.count("<WARN> ") == 1 and PASSWORD_ON_COMMAND_LINE in out
    assert "Hunter2" not in out and "S3cret" not in out


def test_four_prompts_skip_blank_lines(tmp_path):
    session = Session([], tmp_path)
    session.expect(HOST_PROMPT)
    session.send_line("")
    session.send_line("")
    session.send_line("vc.example")
    session.expect(USER_PROMPT)
    session.send_line("")
    session.send_line("administrator@vsphere.local")
    uri = "https://vc.example/sdk"
    session.expect(password_prompt(uri))
    session.send_secret("Pa55-word")
    session.expect(reenter_prompt(uri))
    session.send_secret("Pa55-word")
    session.expect(keystore_prompt(uri))
    session.send_secret("")  # Enter alone: the default keystore password
    status, out = session.finish()
    assert status == 0
    assert out == (
        BANNER
        + NO_SETTINGS
        + HOST_PROMPT
        + "\n\nvc.example\n"  # the terminal's echo of the typed lines
        + "<DEBUG> [Server] vCenter used address:\n"
        + USER_PROMPT
        + "\nadministrator@vsphere.local\n"
        + password_prompt(uri)
        + reenter_prompt(uri)
        + keystore_prompt(uri)
        + "\nvCenter Settings to be used:\n vCenter URL: vc.example\n  vCenter Username: administrator@vsphere.local\n"
        + HELP_TEXT
    )
    assert "Pa55" not in out and "quillbay" not in out


def test_mismatched_then_matching_password(tmp_path):
    write_settings(tmp_path, uri="https://vc.example/sdk", username="root")
    session = Session([], tmp_path)
    uri = "https://vc.example/sdk"
    session.expect(password_prompt(uri))
    session.send_secret("first-Secret")
    session.send_secret("other-Secret")
    session.expect("The password does not match.")
    session.expect(password_prompt(uri))
    session.send_secret("  second-Secret")
    session.send_secret("second-Secret ")
    session.expect(keystore_prompt(uri))
    session.send_secret("keystore-Secret")
    status, out = session.finish()
    assert status == 0
    assert out == (
        BANNER
        + LOADING_OK
        + password_prompt(uri)
        + reenter_prompt(uri)
        + "<DEBUG> \n[Error] The password does not match.\n"
        + password_prompt(uri)
        + reenter_prompt(uri)
        + keystore_prompt(uri)
        + "\nvCenter Settings to be used:\n vCenter URL: vc.example\n  vCenter Username: root\n"
        + HELP_TEXT
    )
    assert "Secret" not in out


def test_end_key_at_password_prompt_asks_again(tmp_path):
    write_settings(tmp_path, uri="vc.example", username="root", keystore="ks")
    session = Session([], tmp_path)
    session.expect(password_prompt("vc.example"))
    assert session.child.waitnoecho(timeout=10)
    session.child.sendeof()
    session.expect(password_prompt("vc.example"))
    session.send_secret("pw-Secret")
    session.expect(reenter_prompt("vc.example"))
    session.send_secret("pw-Secret")
    status, out = session.finish()
    assert status == 0
    assert out == (
        BANNER
        + LOADING_OK
        + password_prompt("vc.example")
        + password_prompt("vc.example")
        + reenter_prompt("vc.example")
        + "\nvCenter Settings to be used:\n vCenter URL: vc.example\n  vCenter Username: root\n"
        + HELP_TEXT
    )


def test_end_of_input_at_host_prompt_is_invalid_input(tmp_path):
    session = Session(["-install"], tmp_path)
    session.expect(HOST_PROMPT)
    session.child.sendeof()
    status, out = session.finish()
    assert status == 1
    assert out.endswith(
        HOST_PROMPT + "<DEBUG> \n[Error] The hostname introduced is not valid.\n<FATAL> invalid input\n"
    )


def test_password_without_terminal_is_invalid_input(tmp_path):
    write_settings(tmp_path, uri="vc.example", username="root")
    status, out, err = run_plain([], tmp_path, stdin_text="not-a-Secret\r\nnot-a-Secret\r\n")
    assert status == 1
    assert out.endswith(
        password_prompt("vc.example")
        + "<DEBUG> \n[Error] The password introduced is not valid.\n<FATAL> invalid input\n"
    )
    assert "Secret" not in out + err


def test_ctrl_c_at_password_prompt_restores_the_terminal(tmp_path):
    write_settings(tmp_path, uri="vc.example", username="root")
    # The shell traps the interrupt so that it goes on to show the terminal's mode afterwards.
    script = 'trap "echo interrupted" INT; ' + shlex.quote(binary()) + '; echo "status=$?"; stty -a'
    session = Session(["-c", script], tmp_path, command="/bin/bash")
    session.expect(password_prompt("vc.example"))
    assert session.child.waitnoecho(timeout=10)
    session.child.send("typed-so-far")
    session.child.sendintr()
    session.expect("status=130")
    status, out = session.finish()
    assert status == 0
    modes = out[out.index("status=130"):]
    assert re.search(r"(?<![-\w])echo(?![\w])", modes), modes
    assert re.search(r"(?<![-\w])icanon(?![\w])", modes), modes
    assert "typed-so-far" not in out


def bytes_read_by(pid):
    """What the process has read so far, or None where its /proc entry cannot be read."""
    try:
        with open(f"/proc/{pid}/io") as io:
            return next(int(line.split()[1]) for line in io if line.startswith("rchar:"))
    except OSError:
        return None


def wait_until_read(pid, read_before, count):
    """Keys reach the terminal's line discipline a moment after they are written, so a signal
    sent at once can overtake them; once the tool has read them they were taken without echo."""
    if read_before is None:
        time.sleep(0.5)
        return
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        read_now = bytes_read_by(pid)
        if read_now is None or read_now >= read_before + count:
            return
        time.sleep(0.01)


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_termination_at_password_prompt_restores_the_terminal(tmp_path, signal_number):
    write_settings(tmp_path, uri="vc.example", username="root")
    session = Session([], tmp_path)
    session.expect(password_prompt("vc.example"))
    assert session.child.waitnoecho(timeout=10)
    typed = "typed-so-far"
    read_before = bytes_read_by(session.child.pid)
    session.child.send(typed)
    wait_until_read(session.child.pid, read_before, len(typed))
    os.kill(session.child.pid, signal_number)
    session.child.expect(pexpect.EOF)
    # The terminal outlives the tool: its mode is what the tool left behind.
    local_modes = termios.tcgetattr(session.child.child_fd)[3]
    session.child.close()
    assert session.child.signalstatus == signal_number, session.child.exitstatus
    assert local_modes & termios.ECHO and local_modes & termios.ICANON, "the terminal was left without echo"
    assert "typed-so-far" not in session.transcript.getvalue()
