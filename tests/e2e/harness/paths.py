"""Where the binaries under test are: CTest names them, a plain build directory otherwise."""

import os
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]


def build_dir():
    return Path(os.environ.get("BRIVANE_BUILD_DIR", REPO / "build"))


def _binary(env_name, file_name):
    return Path(os.environ.get(env_name) or build_dir() / file_name)


def tool_bin():
    return _binary("BRIVANE_BIN", "vcenter-brivane")


def fast_tool_bin():
    return _binary("BRIVANE_FAST_BIN", "vcenter-brivane-fast")


def vcsim_bin():
    return _binary("VCSIM_BIN", "vcsim")


def in_netns():
    """True inside the private network namespace of tests/netns_run.sh (ports 443 and 80 free)."""
    return os.environ.get("BRIVANE_IN_NETNS") == "1"
