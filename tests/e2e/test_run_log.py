"""The run log: every run appends its console lines, without colour codes, to vcenter-brivane.log
in the working directory, turns it over into vcenter-brivane.log.1 at 1 MiB, and never holds a
secret of the run, whether the secrets came from vmware.json, the command line or the prompts."""

import io
import os
import re
import stat

import pexpect
import pytest

from cli_support import as_shown
from harness import CURRENT_KEY, vmware_conf
from lifecycle_support import ENCRYPTION_KEY

pytestmark = pytest.mark.netns  # vCenter and the download site on port 443 under their names

LOG = "vcenter-brivane.log"
OLDER = "vcenter-brivane.log.1"
LIMIT = 1024 * 1024
# Distinctive secrets, so that any trace of them anywhere is found.
PASSWORD = "RunLog-Pässwörd-8231!"
KEYSTORE = "RunLog-Keystore-5527"
DEFAULT_KEYSTORE = "quillbay"
MARKER = re.compile(r"=== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ vcenter-brivane \d+\.\d+\.\d+[^ ]*, process \d+ ===\n")
COLOUR = re.compile(r"\x1b\[\d*(;\d+)*m")
PROGRESS = re.compile(r" \d+:\d\d(?: of \d+:\d\d|, gives up at \d+:\d\d) "
                      r"\((settling; vsphere-ui restarts|sending the settings)\)")


def filler():
    """Earlier runs' lines up to a little under the limit: this run turns the file over early."""
    line = "an earlier run's line, kept until the log turns over\n"
    return line * ((LIMIT - 400) // len(line))


def spawned_console(tool, action, conf):
    """Runs the tool on a terminal and answers the hidden prompts (password twice, keystore);
    gives the exit status and what the terminal showed (nothing typed is echoed)."""
    child = tool.spawn(action, conf=conf, timeout=60)
    transcript = io.StringIO()
    child.logfile_read = transcript
    for prompt, answer in [("Enter your secret password", PASSWORD), ("Re-Enter your secret password", PASSWORD),
                           ("Enter your keystore password", KEYSTORE)]:
        child.expect_exact(prompt)
        assert child.waitnoecho(timeout=20), transcript.getvalue()
        child.send(answer + "\r")
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus, transcript.getvalue().replace("\r\n", "\n")


def run(tool, sim, action, source):
    """One run with the password and keystore password from `source`: the exit status and the
    console text (standard output, then standard error)."""
    if source == "prompts":
        return spawned_console(tool, action, vmware_conf(sim, Password=None, Keystore=None))
    if source == "file":
        result = tool.run(action, conf=vmware_conf(sim, Keystore=KEYSTORE))
    else:
        result = tool.run(action, "-pass", PASSWORD, conf=vmware_conf(sim, Password=None, Keystore=KEYSTORE))
    return result.returncode, result.stdout + result.stderr


@pytest.mark.parametrize("source", ["file", "option", "prompts"])
@pytest.mark.parametrize("action", ["-install", "-uninstall"])
def test_the_log_holds_the_console_lines_and_no_secret(vcsim_factory, tool, action, source):
    extensions = [f"{CURRENT_KEY}=2.3.0"] if action == "-uninstall" else []
    # One failed status poll after the restart: a leveled (coloured) line on the console.
    sim = vcsim_factory(password=PASSWORD, extensions=extensions, faults={"status_failures": 1})
    tool.workdir.mkdir(parents=True, exist_ok=True)
    earlier = filler()
    (tool.workdir / LOG).write_text(earlier)

    status, console = run(tool, sim, action, source)

    assert status == 0, console
    assert "\x1b[" in console  # the console keeps its colours
    log, older = tool.workdir / LOG, tool.workdir / OLDER
    # Turned over once, early in the run: the earlier runs' lines are in the older file, whole.
    both = older.read_text() + log.read_text()
    assert both.startswith(earlier)
    for path in (log, older):
        assert os.path.getsize(path) <= LIMIT
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, path
    this_run = both[len(earlier):]
    assert MARKER.match(this_run), this_run[:200]
    logged = this_run[MARKER.match(this_run).end():]
    # Beside the console's lines, the log alone has one line of where each setting came from.
    [sources] = [line for line in logged.splitlines(keepends=True) if line.startswith("[Local] Settings from: ")]
    given = {"file": "file", "option": "option", "prompts": "prompt"}[source]
    assert f"password={given}, " in sources and "username=file, " in sources, sources
    logged = logged.replace(sources, "", 1)
    if source == "prompts":
        # The terminal also showed the wait's progress, redrawn in place: the log holds the lines
        # as they stand once it is gone, and nothing of it.
        assert PROGRESS.search(console), console
        assert "\r" not in logged and not PROGRESS.search(logged), logged
        assert as_shown(logged) == as_shown(COLOUR.sub("", console))
    else:
        assert logged == COLOUR.sub("", console)
    assert f"vCenter Brivane Plugin is going to be {action[1:]}ed.\n" in this_run
    assert re.search(r"\d{4}-\d\d-\d\dT[^\t\n]+\tWARN\t[^\t\n]+\tFailed to get service status\n", this_run)

    secrets = [PASSWORD, KEYSTORE, ENCRYPTION_KEY, DEFAULT_KEYSTORE, *sim.rest_session_ids(issued=True)]
    for path in (log, older):
        data = path.read_bytes()
        for secret in secrets:
            assert secret.encode() not in data, f"a secret in {path.name}"
