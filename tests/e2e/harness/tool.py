"""Running the tool under test in a working directory of its own."""

import dataclasses
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pexpect

from . import paths
from .vcsim import DEFAULT_VERSION, env_without_proxies

CONF_FILE = "vmware.json"


def vmware_conf(sim=None, **overrides):
    """vmware.json contents for the simulator: Username, Password, Uri, Server, Keystore, Version.

    Server defaults to the simulator's download site; Keystore to a fixed test password.
    A member given as None is left out of the file."""
    conf = {
        "Username": sim.user if sim else "",
        "Password": sim.password if sim else "",
        "Uri": sim.uri if sim else "",
        "Server": sim.download_server if sim else "",
        "Keystore": "Keystore-Pass-7",
        "Version": sim.index_latest if sim else DEFAULT_VERSION,
    }
    conf.update(overrides)
    return {k: v for k, v in conf.items() if v is not None}


@dataclasses.dataclass
class ToolResult:
    args: list
    returncode: int
    stdout: str
    stderr: str
    workdir: Path
    seconds: float

    @property
    def output(self):
        return self.stdout + self.stderr

    def __str__(self):
        return (f"{' '.join(map(str, self.args))} -> {self.returncode} in {self.seconds:.1f} s\n"
                f"--- stdout ---\n{self.stdout}--- stderr ---\n{self.stderr}")


def tool_env(certs, extra=None):
    env = env_without_proxies()
    env.pop("SSL_CERT_DIR", None)
    env["SSL_CERT_FILE"] = str(certs.bundle)
    env.setdefault("LANG", "C.UTF-8")
    env.update(extra or {})
    return env


def write_conf(workdir, conf, mode=0o600):
    """conf: a dict (written as JSON), a str or bytes (written as they are), or None (no file).
    The file is readable by its owner only by default, as an operator keeps a file with a password."""
    path = Path(workdir) / CONF_FILE
    if conf is None:
        path.unlink(missing_ok=True)
        return
    if isinstance(conf, bytes):
        path.write_bytes(conf)
    elif isinstance(conf, str):
        path.write_text(conf)
    else:
        path.write_text(json.dumps(conf, indent=2))
    os.chmod(path, mode)


def run_tool(args, workdir, certs, conf=None, binary=None, timeout=120, input=None, env=None, conf_mode=0o600):
    """Runs the tool (the fast build by default) and waits for it; fails the test on time-out."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    write_conf(workdir, conf, conf_mode)
    cmd = [str(binary or paths.fast_tool_bin()), *map(str, args)]
    start = time.monotonic()
    try:
        proc = subprocess.run(cmd, cwd=workdir, env=tool_env(certs, env), input=input, capture_output=True,
                              text=True, errors="replace", timeout=timeout,
                              stdin=None if input is not None else subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        raise AssertionError(f"{' '.join(cmd)} still running after {timeout} s\n"
                             f"--- stdout ---\n{out}--- stderr ---\n{err}") from None
    return ToolResult(cmd, proc.returncode, proc.stdout, proc.stderr, workdir, time.monotonic() - start)


def _default_interrupts():
    """In the child: the interrupt signals as a shell starts a program in the foreground, not
    ignored as they may be in a test runner's background job (the tool keeps ignored ones ignored)."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


def start_tool(args, workdir, certs, conf=None, binary=None, env=None):
    """Starts the tool (the fast build by default) without a terminal and returns it running, a
    subprocess.Popen with its output on pipes as text, for tests that act on it meanwhile (send it
    a signal, then communicate())."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    write_conf(workdir, conf)
    cmd = [str(binary or paths.fast_tool_bin()), *map(str, args)]
    return subprocess.Popen(cmd, cwd=workdir, env=tool_env(certs, env), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
                            preexec_fn=_default_interrupts)


def spawn_tool(args, workdir, certs, conf=None, binary=None, timeout=30, env=None):
    """Starts the tool on a terminal for tests that answer prompts (pexpect)."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    write_conf(workdir, conf)
    return pexpect.spawn(str(binary or paths.fast_tool_bin()), [str(a) for a in args], cwd=str(workdir),
                         env=tool_env(certs, env), encoding="utf-8", codec_errors="replace", timeout=timeout,
                         dimensions=(50, 250))


class Tool:
    """The tool bound to one test's working directory and the run's certificates."""

    def __init__(self, workdir, certs):
        self.workdir = Path(workdir)
        self.certs = certs

    def run(self, *args, conf=None, **kwargs):
        return run_tool(list(args), self.workdir, self.certs, conf=conf, **kwargs)

    def spawn(self, *args, conf=None, **kwargs):
        return spawn_tool(list(args), self.workdir, self.certs, conf=conf, **kwargs)

    def start(self, *args, conf=None, **kwargs):
        return start_tool(list(args), self.workdir, self.certs, conf=conf, **kwargs)
