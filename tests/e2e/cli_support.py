"""Driving the tool on a pseudo-terminal, as an operator would at a console."""

import io
import json
import os
import re
import subprocess

import pexpect

BANNER = (
    "###########################################################\n"
    "########## Marlowick - vCenter Brivane Plugin ##############\n"
    "###########################################################\n"
)

HELP_TEXT = (
    "vCenter Brivane Plugin - Deployment\n"
    "============================================================\n"
    "vcenter-brivane -install\t\t Install vCenter Brivane Plugin\n"
    "vcenter-brivane -upgrade\t\t Upgrade vCenter Brivane Plugin\n"
    "vcenter-brivane -uninstall\t\t Uninstall vCenter Brivane Plugin\n"
    "vcenter-brivane -support\t\t Pull log file to send to support\n"
    "vcenter-brivane -troubleshoot\t\t Generate information about vCenter server to identify potential issues\n"
)

HOST_PROMPT = "[Server] vCenter: Please enter the hostname, e.g. vcenter.example.com or IP address: "
USER_PROMPT = "[Server] vCenter: Please enter the username, e.g. administrator@VSPHERE.LOCAL: "


def password_prompt(uri):
    return "[vCenter] Enter your secret password for the vCenter host " + uri + ":"


def reenter_prompt(uri):
    return "\n[vCenter] Re-Enter your secret password for the vCenter host " + uri + ":"


def keystore_prompt(uri):
    return "[vCenter] Enter your keystore password (press enter for default) for the host " + uri + ":"


def binary():
    return os.environ["BRIVANE_BIN"]


_LEVELED_PREFIX = re.compile(
    r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d{4})\t\x1b\[(\d+)m(\w+)\x1b\[0m\t[^\t]+\t"
)


def plain(text):
    """The transcript with terminal line ends as "\\n" and each leveled line's time, colour and
    caller reduced to "<LEVEL> ", so texts can be compared exactly."""
    return _LEVELED_PREFIX.sub(lambda m: "<" + m.group(2) + "> ", text.replace("\r\n", "\n"))


def as_shown(text):
    """What a terminal finally shows of a transcript: within each line, a "\\r" writes again from
    the line's start over what was there, and the blanks that end such a line are dropped.
    Progress redrawn in place leaves only the line's own text."""
    lines = []
    for line in text.split("\n"):
        if "\r" not in line:
            lines.append(line)
            continue
        shown = []
        for i, part in enumerate(line.split("\r")):
            column = 0
            for ch in part:
                if column < len(shown):
                    shown[column] = ch
                else:
                    shown.append(ch)
                column += 1
        lines.append("".join(shown).rstrip(" "))
    return "\n".join(lines)


def write_settings(directory, **members):
    """vmware.json readable by its owner only, as an administrator keeps a file with a password."""
    path = os.path.join(directory, "vmware.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(members, f)
    os.chmod(path, 0o600)


class Session:
    """The tool running on a pseudo-terminal in a working directory, with all it printed."""

    def __init__(self, args, cwd, command=None, timeout=15):
        self.transcript = io.StringIO()
        if command is None:
            command, args = binary(), list(args)
        self.child = pexpect.spawn(
            command, args, cwd=str(cwd), encoding="utf-8", timeout=timeout, dimensions=(50, 400)
        )
        self.child.logfile_read = self.transcript

    def expect(self, text):
        self.child.expect_exact(text)

    def send_line(self, text):
        self.child.send(text + "\n")

    def send_secret(self, text):
        """Types a hidden answer once the tool has switched echo off, then presses Enter."""
        assert self.child.waitnoecho(timeout=10), "the terminal never switched echo off"
        self.child.send(text + "\r")

    def wait_for_echo(self):
        """Waits until the terminal is back in its normal, echoing mode."""
        for _ in range(100):
            if self.child.getecho():
                return
            self.child.expect(pexpect.TIMEOUT, timeout=0.05)
        raise AssertionError("the terminal stayed without echo")

    def finish(self):
        """Reads to the end and gives the exit status (or 128 + signal) and the transcript."""
        self.child.expect(pexpect.EOF)
        self.child.close()
        status = self.child.exitstatus
        if status is None:
            status = 128 + self.child.signalstatus
        return status, plain(self.transcript.getvalue())


def run_plain(args, cwd, stdin_text=None):
    """Runs the tool without a terminal; gives status, standard output and standard error."""
    result = subprocess.run(
        [binary(), *args],
        cwd=str(cwd),
        input=stdin_text,
        stdin=None if stdin_text is not None else subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=30,
    )
    return result.returncode, plain(result.stdout), result.stderr
