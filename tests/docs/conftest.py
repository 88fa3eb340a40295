"""What the documentation tests compare against: the program's own usage listing.

    usage   session: {option name: (takes a value, usage text)} from `vcenter-brivane -h`, the
            program named by BRIVANE_BIN (CTest) or build/vcenter-brivane
"""

import os
import re
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
# "  -name string\n    \tusage" for a text option, "  -name\n    \tusage" for a flag.
USAGE_ENTRY_RE = re.compile(r"^  -([\w-]+)( string)?\n    \t(.+)$", re.M)


def program():
    return Path(os.environ.get("BRIVANE_BIN") or REPO / "build" / "vcenter-brivane")


def parse_usage(text):
    assert text.startswith("Usage of "), text
    entries = {m[1]: (bool(m[2]), m[3]) for m in USAGE_ENTRY_RE.finditer(text)}
    # Every line after the first belongs to an entry.
    assert len(text.splitlines()) == 1 + 2 * len(entries), text
    return entries


@pytest.fixture(scope="session")
def usage(tmp_path_factory):
    """The options as -h lists them on standard error, run where it can leave nothing behind."""
    cwd = tmp_path_factory.mktemp("usage")
    proc = subprocess.run([str(program()), "-h"], cwd=cwd, capture_output=True, text=True, timeout=30,
                          env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
    assert proc.returncode == 0, proc
    entries = parse_usage(proc.stderr)
    assert {"install", "upgrade", "uninstall", "user"} <= set(entries), entries
    return entries
