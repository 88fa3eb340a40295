"""A program built to run beyond this machine, from end to end against the simulator: the
Windows program (vcenter-brivane.exe under Wine) or the static Linux program (in a root that holds
nothing but it, for x86-64 natively, for arm64 under qemu). The same help and usage texts as the
Linux program of this build, an install and an uninstall with the settings from vmware.json, and
development mode serving the package that vCenter downloads.

BRIVANE_BIN and BRIVANE_FAST_BIN name commands that run the program under test (scripts/test-windows.sh
and scripts/test-static.sh make them); BRIVANE_LINUX_BIN names the Linux program to compare with,
and BRIVANE_EXE_ARGV0 the name the program under test sees itself started by. Answers the tool
asks for come through standard input: Wine's console cannot be typed into by a test, so the
hidden input is covered by the unit tests instead."""

import hashlib
import os
import subprocess

import pytest

from cli_support import BANNER, plain
from harness import CURRENT_KEY, make_package, thumbprint_of_pem, tool_bin, vmware_conf
from harness.tool import tool_env
from lifecycle_support import (LOGIN, LOGOUT, NOTHING_TO_UNINSTALL, assert_no_secrets, assert_stdout, check_extension_record,
                               check_restart_and_fetch, check_settings_body, install_lines, install_trace,
                               installed_summary, nothing_uninstalled_summary, opening, reaching, restart_and_hand_off,
                               trace, uninstalled_summary, uninstalling)

pytestmark = pytest.mark.netns

ADDRESS_PROMPT = ("Failed to find ipv4 address, enter desired host address or hostname "
                  "(e.g. 192.168.0.153 or devbox.example.com): ")


def run(command, args, cwd, certs=None, stdin_text=None):
    env = tool_env(certs) if certs else None
    return subprocess.run([str(command), *args], cwd=cwd, env=env, capture_output=True, text=True,
                          errors="replace", timeout=120, input=stdin_text,
                          stdin=None if stdin_text is not None else subprocess.DEVNULL)


def program_names_removed(text, *names):
    """The usage line names the program as it was started: the same text on both systems once
    that name is taken out."""
    for name in names:
        text = text.replace(f"Usage of {name}:", "Usage of <program>:")
    return text


@pytest.mark.parametrize("args", [["help"], ["-h"], ["-bogus"], ["-install", "stray"], ["-json"]],
                         ids=["help", "-h", "undefined-option", "positional", "json-alone"])
def test_help_and_usage_are_the_linux_program_s(tmp_path, args):
    linux_dir, windows_dir = tmp_path / "linux", tmp_path / "windows"
    linux_dir.mkdir()
    windows_dir.mkdir()
    linux_bin = os.environ["BRIVANE_LINUX_BIN"]
    linux = run(linux_bin, args, linux_dir)
    windows = run(tool_bin(), args, windows_dir)

    assert windows.returncode == linux.returncode, windows
    assert plain(windows.stdout) == plain(linux.stdout)
    windows_name = os.environ.get("BRIVANE_EXE_ARGV0", "")
    assert (program_names_removed(plain(windows.stderr), windows_name)
            == program_names_removed(plain(linux.stderr), linux_bin))
    assert BANNER in windows.stdout + windows.stderr  # the banner goes to standard error with -json


def test_install_then_uninstall_with_the_settings_file(vcsim_factory, tool, certs):
    password, keystore = "Pässwörd-€-2024!", "Schlüssel-ключ-7"
    sim = vcsim_factory(password=password)
    conf = vmware_conf(sim, Keystore=keystore)
    url = sim.package_url(sim.index_latest)

    installed = tool.run("-install", conf=conf)

    assert installed.returncode == 0, installed
    assert_stdout(installed, opening(sim.uri, sim.user, "installed") + install_lines(sim.uri, sim.download_server, url)
                  + installed_summary(sim.uri, sim.index_latest))
    assert installed.stderr == "", installed
    assert trace(sim) == LOGIN + install_trace() + LOGOUT, sim.log()
    [record] = sim.read_extensions()
    check_extension_record(record, sim.index_latest, url, certs.download.thumbprint)
    check_restart_and_fetch(sim, url, certs.download.thumbprint, sim.package_sha256(sim.index_latest))
    # The plug-in's side of the hand-off: the passwords decrypt to what the settings file holds.
    [hand_off] = sim.settings_requests()
    check_settings_body(hand_off, sim.user, password, keystore, conf["Version"], sim.uri)
    assert_no_secrets(installed, sim, conf)

    uninstalled = tool.run("-uninstall", conf=conf)

    assert uninstalled.returncode == 0, uninstalled
    assert_stdout(uninstalled, opening(sim.uri, sim.user, "uninstalled") + reaching(sim.uri) + "OK\n"
                  + uninstalling(sim.index_latest, CURRENT_KEY) + restart_and_hand_off()
                  + uninstalled_summary(sim.uri, f"{CURRENT_KEY} {sim.index_latest}"))
    assert sim.read_extensions() == []
    assert len(sim.settings_requests()) == 2
    assert_no_secrets(uninstalled, sim, conf)
    # The run log has both runs, and no secret (checked above with every file of the folder).
    log = (tool.workdir / "vcenter-brivane.log").read_text(encoding="utf-8")
    assert log.count(" vcenter-brivane ") >= 2 and "is going to be uninstalled" in log

    again = tool.run("-uninstall", conf=conf)
    assert again.returncode == 0, again
    assert_stdout(again, opening(sim.uri, sim.user, "uninstalled") + reaching(sim.uri) + "OK\n"
                  + NOTHING_TO_UNINSTALL + nothing_uninstalled_summary(sim.uri))


def test_development_mode_serves_the_package_that_vcenter_downloads(vcsim_factory, tool, certs):
    sim = vcsim_factory(vcenter_port=8443, download=False, packages=False)
    version = "3.0.7"
    package = make_package(version)
    tool.workdir.mkdir(parents=True)
    (tool.workdir / f"plugin_{version}.zip").write_bytes(package)
    conf = vmware_conf(sim, Version=version)

    result = tool.run("-dev", "-install", conf=conf, input="127.0.0.5\n")

    assert result.returncode == 0, result
    assert ADDRESS_PROMPT in result.stdout, result
    assert result.stderr == "[DEBUG] Starting dev server...\nOK\n", result
    package_url = f"https://127.0.0.5/plugin_{version}.zip"
    assert f"Plugin file request: /plugin_{version}.zip" in result.stdout, result
    # The certificate the tool made is the one registered, and vCenter trusted the server by it.
    cert_thumbprint = thumbprint_of_pem(tool.workdir / "brn_server.crt")
    ext = next(e for e in sim.read_extensions() if e["key"] == CURRENT_KEY)
    check_extension_record(ext, version, package_url, cert_thumbprint)
    check_restart_and_fetch(sim, package_url, cert_thumbprint, hashlib.sha256(package).hexdigest())
    assert sim.plugin_fetches()[0]["size"] == len(package)
