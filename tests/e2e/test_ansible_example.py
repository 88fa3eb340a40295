"""The Ansible example (examples/ansible: the brivane_plugin role and the playbook brivane.yml),
run by Debian's ansible-core against simulated vCenters: one taken through every state the role
knows, present, latest and absent, each twice and under --check, and one whose password the
inventory gets wrong."""

import base64
import json
import re
import subprocess
import time

import pytest
import yaml

from harness import CURRENT_KEY, VCENTER_HOST, fast_tool_bin
from harness.paths import REPO
from harness.vcsim import env_without_proxies
from lifecycle_support import check_extension_record, check_settings_body

EXAMPLE = REPO / "examples" / "ansible"
PLAYBOOK = EXAMPLE / "brivane.yml"
ROLE = EXAMPLE / "roles" / "brivane_plugin"

VERSION = "3.1.0"
NEXT = "3.2.0"
LATEST = "3.3.0"  # the download index's latest
KEYSTORE = "Keystore-Ansible-5"
WRONG_PASSWORD = "Wrong-Pass-3141!"
# The second vCenter's port: 443 is the first one's (the tool takes an address with a port).
OTHER_PORT = 10443
GOOD = VCENTER_HOST  # no vcenter_hostname: the host's name is the address
BAD = "vcenter-wrong-password"

RECAP_RE = re.compile(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)\s+skipped=(\d+)",
                      re.M)
TASK_RE = re.compile(r"^TASK \[(.*)\] \*+$", re.M)
RESULT_RE = re.compile(r"^(ok|changed|fatal|skipping): \[([^\]\s]+)(?: -> [^\]]+)?\](?:: FAILED!)? => ", re.M)


class PlaybookRun:
    """What ansible-playbook printed, read the way an administrator reads it."""

    def __init__(self, proc, seconds):
        self.returncode = proc.returncode
        self.output = proc.stdout
        self.seconds = seconds
        after = self.output.rpartition("PLAY RECAP")[2]
        self.recap = {m[1]: dict(zip(("ok", "changed", "unreachable", "failed", "skipped"), map(int, m.groups()[1:])))
                      for m in RECAP_RE.finditer(after)}
        # (task, host) -> (status, the result's JSON), for each result printed with one.
        self.results = {}
        tasks = [(m.start(), m[1]) for m in TASK_RE.finditer(self.output)]
        decoder = json.JSONDecoder()
        for m in RESULT_RE.finditer(self.output):
            task = [name for start, name in tasks if start < m.start()][-1]
            self.results[(task, m[2])] = (m[1], decoder.raw_decode(self.output, m.end())[0])

    def outcome(self, host):
        """("changed" | "ok", the report) or ("failed", the failure's message)."""
        failures = [(task, data) for (task, h), (status, data) in self.results.items()
                    if h == host and status == "fatal"]
        if failures:
            assert len(failures) == 1, self
            return "failed", failures[0][1]["msg"]
        status, data = self.results[("brivane_plugin : Report", host)]
        return status, data["msg"]

    def __str__(self):
        return f"ansible-playbook -> {self.returncode} in {self.seconds:.1f} s\n{self.output}"


def controller_env(tmp_path, decoys):
    """Ansible of its own: no configuration, home or temporary files outside tmp_path."""
    env = {k: v for k, v in env_without_proxies().items()
           if not k.startswith(("ANSIBLE_", "BRIVANE_", "XDG_")) and k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    config = tmp_path / "ansible.cfg"
    config.write_text("")
    env.update(HOME=str(home), LANG="C.UTF-8", LC_ALL="C.UTF-8", ANSIBLE_CONFIG=str(config),
               ANSIBLE_HOME=str(home / ".ansible"), ANSIBLE_LOCAL_TEMP=str(tmp_path / "ansible-local"),
               ANSIBLE_REMOTE_TEMP=str(tmp_path / "ansible-remote"), ANSIBLE_NOCOLOR="1",
               ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_STDOUT_CALLBACK="default", ANSIBLE_LOCALHOST_WARNING="0")
    env.update(decoys)
    return env


def run_playbook(tmp_path, inventory, *args, decoys=None, extra_vars=None):
    env = controller_env(tmp_path, decoys or {})
    cmd = ["ansible-playbook", "-i", str(inventory), *args, str(PLAYBOOK)]
    if extra_vars:
        cmd[-1:-1] = ["-e", json.dumps(extra_vars)]
    start = time.monotonic()
    try:
        proc = subprocess.run(cmd, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace", timeout=300)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{' '.join(cmd)} still running after 300 s\n{e.stdout}") from None
    return PlaybookRun(proc, time.monotonic() - start)


def write_inventory(path, good, bad, certs):
    """The good vCenter under its name, the other by vcenter_hostname with the wrong password; the
    package comes from the first simulator's package server, trusted through brivane_ca_file. No
    brivane_workdir: the runs keep their logs where the role puts them by default."""
    inventory = {"vcenters": {
        # The other: present in any version, so its dry run is the install's.
        "hosts": {GOOD: None, BAD: {"vcenter_hostname": bad.uri, "vcenter_password": WRONG_PASSWORD,
                                    "brivane_version": ""}},
        "vars": {"brivane_tool": str(fast_tool_bin()),
                 "vcenter_username": good.user, "vcenter_password": good.password,
                 "brivane_keystore": KEYSTORE, "brivane_server": good.packages_server,
                 "brivane_version": VERSION, "brivane_ca_file": str(certs.ca)}}}
    path.write_text(yaml.safe_dump(inventory))
    path.chmod(0o600)


def registered_versions(sim):
    return {(e["key"], e["version"]) for e in sim.read_extensions()}


def changes(sim):
    """What the runs so far asked vCenter to change."""
    return (len(sim.soap_calls("RegisterExtension")), len(sim.soap_calls("UnregisterExtension")), len(sim.log("restart")))


# After the first install of VERSION: the runs on the good vCenter, in order. (The extra variables,
# --check or not, what Ansible shows for the vCenter, what vCenter holds after it.)
STATES = [
    ({}, False, ("ok", f"{CURRENT_KEY} {VERSION} is registered: nothing to do"), VERSION),
    # Without a version, whatever version is registered will do.
    ({"brivane_version": ""}, False, ("ok", "already registered: nothing to do"), VERSION),
    ({"brivane_version": NEXT}, True,
     ("changed", f"would upgrade from {CURRENT_KEY} {VERSION} to {CURRENT_KEY} {NEXT} (dry run)"), VERSION),
    ({"brivane_version": NEXT}, False, ("changed", f"upgraded from {CURRENT_KEY} {VERSION} to {CURRENT_KEY} {NEXT}"),
     NEXT),
    # latest: the download site's index, whatever version the inventory names.
    ({"brivane_state": "latest", "brivane_server": ""}, False,
     ("changed", f"upgraded from {CURRENT_KEY} {NEXT} to {CURRENT_KEY} {LATEST}"), LATEST),
    ({"brivane_state": "latest", "brivane_server": ""}, False,
     ("ok", f"{CURRENT_KEY} {LATEST} is registered: nothing to do"), LATEST),
    ({"brivane_state": "absent"}, True, ("changed", f"would remove {CURRENT_KEY} {LATEST} (dry run)"), LATEST),
    ({"brivane_state": "absent"}, False, ("changed", f"removed {CURRENT_KEY} {LATEST}"), None),
    ({"brivane_state": "absent"}, False, ("ok", "not registered: nothing to do"), None),
]


@pytest.mark.netns
def test_brings_each_vcenter_to_the_state_asked_for(vcsim_factory, certs, tmp_path):
    good = vcsim_factory(index_latest=LATEST)
    good.add_package(VERSION)
    good.add_package(NEXT)
    bad = vcsim_factory(vcenter_port=OTHER_PORT, port80=False, download=False, packages=False)
    assert bad.uri == f"{VCENTER_HOST}:{OTHER_PORT}"
    inventory = tmp_path / "inventory.yml"
    write_inventory(inventory, good, bad, certs)
    # A BRIVANE_* variable left in the controller's environment reaches no vCenter: were this
    # (another server's) thumbprint passed on, the install would stop before registering.
    decoys = {"BRIVANE_SERVER_THUMBPRINT": certs.download.thumbprint}
    secrets = {"password": good.password, "wrong password": WRONG_PASSWORD, "keystore password": KEYSTORE}

    # --check: the dry runs alone.
    checked = run_playbook(tmp_path, inventory, "--check", "-l", GOOD, decoys=decoys)
    assert checked.returncode == 0, str(checked)
    assert checked.outcome(GOOD) == ("changed", f"would install {VERSION} as {CURRENT_KEY} (dry run)"), str(checked)
    assert changes(good) == (0, 0, 0), str(checked)

    # present, on both. -vvv: the shell command lines Ansible starts are printed, where an
    # `environment:` would put the passwords.
    first = run_playbook(tmp_path, inventory, "-vvv", decoys=decoys)
    assert first.returncode == 2, first  # a host failed
    assert first.outcome(GOOD) == ("changed", f"installed {VERSION} as {CURRENT_KEY}"), str(first)
    status, message = first.outcome(BAD)
    assert status == "failed" and "InvalidLogin" in message, str(first)
    assert first.recap[GOOD]["changed"] == 1 and first.recap[GOOD]["failed"] == 0, str(first)
    assert first.recap[BAD]["changed"] == 0 and first.recap[BAD]["failed"] == 1, str(first)
    for name, value in secrets.items():
        assert value not in first.output, f"{name} in Ansible's output\n{first}"
    for i, session in enumerate(good.rest_session_ids(issued=True)):
        assert session not in first.output, f"REST session id {i} in Ansible's output"

    url = f"{good.packages_server}plugin_{VERSION}.zip"
    [record] = good.read_extensions()
    check_extension_record(record, VERSION, url, certs.packages.thumbprint)
    [hand_off] = good.settings_requests()
    check_settings_body(hand_off, good.user, good.password, KEYSTORE, VERSION, VCENTER_HOST)
    assert bad.read_extensions() == []
    assert bad.soap_calls("Login") != [], bad.log()  # reached at its port, and refused
    # Each vCenter's runs log in a folder of their own, under the controller user's cache and
    # not beside the playbook.
    runs = tmp_path / "home" / ".cache" / "vcenter-brivane"
    for host, sim in [(GOOD, good), (BAD, bad)]:
        log = (runs / host / "vcenter-brivane.log").read_text()
        assert sim.uri in log, log
    assert bad.uri not in (runs / GOOD / "vcenter-brivane.log").read_text()
    assert not list(EXAMPLE.rglob("vcenter-brivane.log")), "a run logged in the example's folder"

    for extra_vars, check, outcome, version in STATES:
        before = changes(good)
        run = run_playbook(tmp_path, inventory, "-l", GOOD, *(["--check"] if check else []), decoys=decoys,
                           extra_vars=extra_vars)
        assert (run.returncode, run.outcome(GOOD)) == (0, outcome), str(run)
        assert run.recap[GOOD]["changed"] == (outcome[0] == "changed"), str(run)
        assert registered_versions(good) == ({(CURRENT_KEY, version)} if version else set()), str(run)
        if check or outcome[0] == "ok":
            assert changes(good) == before, f"{extra_vars} changed vCenter\n{run}"


def variables_read_by_the_role():
    """The variables the role's tasks read, but for its own (_brivane_*)."""
    text = (ROLE / "tasks" / "main.yml").read_text()
    return set(re.findall(r"(?<![\w.])((?:brivane|vcenter)_\w+)", text))


def test_inventory_and_readme_name_the_role_variables():
    """The role's defaults give every variable its tasks read, and only those; the example
    inventory (its commented lines too) uses their names, and the README's table lists them all."""
    defaults = set(yaml.safe_load((ROLE / "defaults" / "main.yml").read_text()))
    assert variables_read_by_the_role() == defaults, variables_read_by_the_role() ^ defaults
    assert {"vcenter_hostname", "vcenter_password", "brivane_state", "brivane_workdir"} <= defaults, defaults

    inventory_text = (EXAMPLE / "inventory.example.yml").read_text()
    group = yaml.safe_load(inventory_text)["vcenters"]
    named = set(group["vars"]) | {k for host in group["hosts"].values() if host for k in host}
    named |= set(re.findall(r"^\s*#\s*((?:brivane|vcenter)_\w+):", inventory_text, re.M))
    assert named <= defaults, named - defaults

    table = set(re.findall(r"^\| `((?:brivane|vcenter)_\w+)` \|", (EXAMPLE / "README.md").read_text(), re.M))
    assert table == defaults, (table ^ defaults)


# --- run_with_settings.py, which hands the settings to the tool ---

LAUNCHER = ROLE / "files" / "run_with_settings.py"


def launch(settings, command, env=None):
    data = settings if isinstance(settings, bytes) else base64.b64encode(json.dumps(settings).encode())
    return subprocess.run(["/usr/bin/python3", str(LAUNCHER), *command], input=data, capture_output=True,
                          env=env, timeout=30)


def test_launcher_gives_the_tool_exactly_the_settings():
    """Settings become the environment; empty and null ones are left out, and a BRIVANE_* variable
    of the caller's environment goes; the command reads nothing from the launcher's input."""
    script = ("import json, os, sys; print(json.dumps([sys.stdin.read(), os.isatty(0), "
              "{k: v for k, v in os.environ.items() if k.startswith(('BRIVANE_', 'KEEP_'))}]))")
    caller = {"PATH": "/usr/bin:/bin", "BRIVANE_SERVER_THUMBPRINT": "inherited", "BRIVANE_PASSWORD": "inherited",
              "KEEP_ME": "1"}
    proc = launch({"BRIVANE_PASSWORD": "Pässwort \"'$(x)\n", "BRIVANE_SERVER": "", "BRIVANE_VERSION": None},
                  ["python3", "-c", script], env=caller)
    assert proc.returncode == 0, proc
    assert json.loads(proc.stdout) == ["", False, {"BRIVANE_PASSWORD": "Pässwort \"'$(x)\n", "KEEP_ME": "1"}]


@pytest.mark.parametrize("settings,status,says", [
    pytest.param({"BRIVANE_VERSION": 1.1}, 2, "BRIVANE_VERSION is not text (float)", id="number"),
    pytest.param({"BRIVANE_PASSWORD": True}, 2, "BRIVANE_PASSWORD is not text (bool)", id="boolean"),
    pytest.param({"PATH": "/tmp"}, 2, "PATH is not a setting of vcenter-brivane", id="other-variable"),
    pytest.param(["BRIVANE_URI"], 2, "not a Base64-encoded JSON object", id="not-an-object"),
    pytest.param(b"{\"BRIVANE_URI\": \"x\"}", 2, "not a Base64-encoded JSON object", id="not-base64"),
    pytest.param({"BRIVANE_URI": "x"}, 127, "cannot run /nonexistent/vcenter-brivane", id="no-such-tool"),
])
def test_launcher_refuses_what_it_cannot_pass_on(settings, status, says):
    proc = launch(settings, ["/nonexistent/vcenter-brivane", "-install"])
    assert (proc.returncode, proc.stdout) == (status, b""), proc
    assert says in proc.stderr.decode(), proc
