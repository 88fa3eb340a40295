"""-troubleshoot against the simulated vCenter: one line per check marked ✓ or ✗ (ASCII where the
console cannot show them), the exit status (0 all passed, 3 a problem, 1 no report), the JSON form
checked against its schema, and a report that only reads: logins, reads and GETs."""

import json
import subprocess
import zipfile
from pathlib import Path

import jsonschema
import pytest

from cli_support import BANNER, HELP_TEXT, USER_PROMPT, plain
from harness import CURRENT_KEY, LEGACY_KEY, fast_tool_bin, vcsim_bin, vmware_conf, write_conf
from harness.paths import REPO
from harness.tool import tool_env
from lifecycle_support import assert_no_secrets, trace

pytestmark = pytest.mark.netns  # vCenter, the download site and the package servers under their names

SCHEMA = json.loads((Path(__file__).resolve().parents[2] / "docs" / "troubleshoot-report.schema.json").read_text())
ASCII_LOCALE = {"LANG": "C", "LC_ALL": "", "LC_CTYPE": ""}
# What a report may ask: logins, reads and GETs, and the REST session given back; nothing that
# registers, removes, restarts or writes.
READS = {"RetrieveServiceContent", "Login", "RetrievePropertiesEx", "Logout", "POST /rest/com/vmware/cis/session",
         "DELETE /rest/com/vmware/cis/session"}


def register(sim, certs, version=None, key=CURRENT_KEY, url=None, thumbprint=None):
    """A registration as an install leaves it, on the custom package server, or changed as a case asks."""
    version = version or sim.index_latest
    url = url or sim.package_url(version, site="packages")
    sim.add_extension(key, version, company="Marlowick.Brivane", label="vCenter Brivane Plugin", server_url=url,
                      client_url=url, server_thumbprint=thumbprint or certs.packages.thumbprint)
    return url


def troubleshoot(tool, sim, *args, conf=None, **kwargs):
    return tool.run("-troubleshoot", *args, conf=conf or vmware_conf(sim), **kwargs)


def report_json(result):
    """Standard output is one JSON document, valid against the schema; everything else went to stderr."""
    document = report_json_alone(result)
    assert plain(result.stderr).startswith(BANNER), result
    return document


def report_json_alone(result):
    document = json.loads(result.stdout)
    jsonschema.validate(document, SCHEMA)
    return document


def statuses(document, status):
    return {check["id"] for section in document["sections"] for check in section["checks"]
            if check["status"] == status}


def report_lines(result, mark):
    return [line for line in plain(result.stdout).splitlines() if line.startswith(f"  {mark} ")]


def extensions(sim):
    return sim.control("GET", "/extensions")


def assert_only_read(sim, extensions_before):
    """Logins, reads and GETs only, and the REST session given back."""
    calls = trace(sim)
    assert calls and all(call in READS or call.startswith("GET ") for call in calls), calls
    assert sim.log("restart") == [] and sim.settings_requests() == []
    assert sim.rest_session_ids() == []
    assert extensions(sim) == extensions_before


def test_healthy_vcenter_passes_every_check(vcsim, tool, certs):
    register(vcsim, certs)
    register(vcsim, certs, key=LEGACY_KEY)
    before = extensions(vcsim)

    result = troubleshoot(tool, vcsim)

    assert result.returncode == 0, result
    out = plain(result.stdout)
    assert out.startswith(BANNER + "[Local] Load configurations...OK\n"), result
    assert result.stderr == "", result
    assert report_lines(result, "✗") == [] and report_lines(result, "⚠") == [], result
    passed = report_lines(result, "✓")
    for line in ["  ✓ vCenter answers at vcenter.brivane.test", "  ✓ vCenter's certificate is trusted",
                 "  ✓ Logged in to vCenter as administrator@vsphere.local",
                 "  ✓ vsphere-ui is STARTED (health HEALTHY)", "  ✓ The download index loads",
                 f"  ✓ The package server presents the registered thumbprint {certs.packages.thumbprint}"]:
        assert line in passed, result
    info = report_lines(result, "•")
    assert "  • VMware vCenter Server 6.5.0, build 5973321, API version 6.5" in info, result
    assert any(line.startswith(f"  • {LEGACY_KEY}: version {vcsim.index_latest}, company Marlowick.Brivane, "
                               "label vCenter Brivane Plugin, last heartbeat 20") for line in info), result
    assert out.endswith("\nNo problem found: 18 passed, 0 failed, 0 warnings.\n"), result
    # The run log holds the report as the console showed it.
    report = out[out.index("\nvcenter-brivane "):]
    assert (tool.workdir / "vcenter-brivane.log").read_text().endswith(report), result
    assert_only_read(vcsim, before)
    calls = trace(vcsim)
    # Both sessions given back once vCenter's checks are done; the package source needs none.
    after_logout = calls[calls.index("Logout") + 1:]
    assert calls.index("DELETE /rest/com/vmware/cis/session") < calls.index("Logout"), calls
    assert after_logout and all(call.startswith("GET /plugin/brn/") for call in after_logout), calls

    document = report_json(troubleshoot(tool, vcsim, "-json"))
    assert document["summary"] == {"result": "ok", "passed": 18, "failed": 0, "warnings": 0, "information": 8}
    assert [r["key"] for r in document["registrations"]] == [CURRENT_KEY, LEGACY_KEY]
    assert document["registrations"][0]["servers"][0]["thumbprint"] == certs.packages.thumbprint
    assert document["vcenter"]["about"] == {"product": "VMware vCenter Server", "version": "6.5.0",
                                            "build": "5973321", "api_version": "6.5"}


def _thumbprint_mismatch(sim, certs):
    register(sim, certs, thumbprint=certs.download.thumbprint)


def _package_404(sim, certs):
    register(sim, certs, version="9.9.9")


def _not_a_zip(sim, certs):
    sim.add_package("3.0.0", data=b"<html>maintenance</html>")
    register(sim, certs, version="3.0.0")


def _version_not_numeric(sim, certs):
    sim.add_package("2.5.0-beta")
    register(sim, certs, version="2.5.0-beta")


@pytest.mark.parametrize("arrange,sim_options,conf,failed,line", [
    pytest.param(_thumbprint_mismatch, {}, {}, "package.thumbprint",
                 "The package server presents the SHA-1 thumbprint {packages}, not the registered {download}: "
                 "the vSphere Client will not deploy the plug-in", id="thumbprint-mismatch"),
    pytest.param(_package_404, {}, {}, "package.download",
                 "The package URL https://packages.brivane.test/brn/plugin_9.9.9.zip answers 404 Not Found",
                 id="package-404"),
    pytest.param(_not_a_zip, {}, {}, "package.zip",
                 "What https://packages.brivane.test/brn/plugin_3.0.0.zip serves is not a zip package "
                 "(it starts with <html>ma)", id="not-a-zip"),
    pytest.param(_version_not_numeric, {}, {}, "package.version",
                 'Version "2.5.0-beta" is not numbers separated by dots: the vSphere Client does not deploy it',
                 id="version-not-numeric"),
    pytest.param(register, {"faults": {"ui_state": "STOPPED"}}, {}, "vsphere_ui.state",
                 "vsphere-ui is STOPPED (health HEALTHY)", id="vsphere-ui-stopped"),
    pytest.param(register, {"vcenter_cert": "untrusted"}, {}, "vcenter.certificate",
                 "vCenter's certificate is not trusted", id="untrusted-vcenter"),
    pytest.param(register, {}, {"Password": "Wrong-Pass-1"}, "vcenter.login",
                 "vCenter refuses the login of administrator@vsphere.local", id="wrong-password"),
    pytest.param(register, {}, {"Uri": "127.0.0.9"}, "vcenter.reachable",
                 "vCenter does not answer at 127.0.0.9", id="nothing-listening"),
    pytest.param(lambda sim, certs: None, {}, {}, "registrations.found",
                 "No extension of the plug-in is registered", id="nothing-registered"),
    pytest.param(register, {"faults": {"index_mode": "not-found"}}, {}, "source.index",
                 "The download index https://downloads.brivane.example/plugin/brn/server.json does not load",
                 id="index-404"),
])
def test_each_problem_is_one_failed_line_that_says_what_to_do(vcsim_factory, tool, certs, arrange, sim_options,
                                                              conf, failed, line):
    sim = vcsim_factory(**sim_options)
    arrange(sim, certs)
    before = extensions(sim)
    conf = vmware_conf(sim, **conf)

    result = troubleshoot(tool, sim, conf=conf)

    assert result.returncode == 3, result
    [failure] = report_lines(result, "✗")
    expected = "  ✗ " + line.format(packages=certs.packages.thumbprint, download=certs.download.thumbprint)
    assert failure.startswith(expected), result
    assert ". To fix: " in failure, result
    assert "\n1 problem found: " in result.stdout, result
    assert_only_read(sim, before)
    assert_no_secrets(result, sim, conf)

    document = report_json(troubleshoot(tool, sim, "-json", conf=conf))
    assert statuses(document, "fail") == {failed}, document
    assert document["summary"]["result"] == "problem"


def test_vcenter_eight_warns_of_the_deprecated_plugin_architecture(vcsim_factory, tool, certs):
    sim = vcsim_factory(faults={"about_version": "8.0.2"})
    register(sim, certs)

    result = troubleshoot(tool, sim)

    assert result.returncode == 0, result
    [warning] = report_lines(result, "⚠")
    assert warning.startswith("  ⚠ vCenter 8.0.2: the vSphere Client's local plug-in architecture (client type "
                              "vsphere-client-serenity), which this plug-in uses, is deprecated from vCenter 8.0. "
                              "To fix: "), result
    document = report_json(troubleshoot(tool, sim, "-json"))
    assert statuses(document, "warn") == {"vcenter.plugin_architecture"}
    assert document["summary"]["warnings"] == 1 and document["summary"]["result"] == "ok"


def test_json_keeps_prompts_and_messages_on_standard_error(vcsim, tool, certs):
    register(vcsim, certs)

    result = tool.run("-troubleshoot", "-json", conf=vmware_conf(vcsim, Username=None),
                      input=vcsim.user + "\n")

    assert result.returncode == 0, result
    document = report_json(result)
    assert document["vcenter"]["username"] == vcsim.user
    err = plain(result.stderr)
    assert err.startswith(BANNER + "[Local] Load configurations...OK\n" + USER_PROMPT), result
    assert f"vCenter Username: {vcsim.user}\n" in err, result


def test_ascii_marks_where_the_console_is_not_utf8(vcsim_factory, tool, certs):
    sim = vcsim_factory(faults={"ui_state": "STOPPED"})
    register(sim, certs)

    result = troubleshoot(tool, sim, env=ASCII_LOCALE)

    assert result.returncode == 3, result
    assert result.stdout.isascii(), result
    assert "  [OK] Logged in to vCenter as administrator@vsphere.local\n" in result.stdout
    assert "  [FAIL] vsphere-ui is STOPPED (health HEALTHY). To fix: " in result.stdout
    assert "  [INFO] VMware vCenter Server 6.5.0" in result.stdout


@pytest.mark.parametrize("args,conf,message", [
    pytest.param(["-troubleshoot"], {"caFile": "/nonexistent/ca.pem"},
                 "The setting caFile in vmware.json names a file that cannot be used", id="bad-settings"),
    pytest.param(["-troubleshoot", "-install"], {},
                 "-troubleshoot only reads what vCenter holds and runs alone: it cannot be combined with -install, "
                 "-uninstall, -upgrade or -dev", id="with-install"),
    pytest.param(["-support", "-dev"], {},
                 "-support only reads what vCenter holds and runs alone: it cannot be combined with -install, "
                 "-uninstall, -upgrade or -dev", id="support-with-dev"),
    pytest.param(["-troubleshoot", "-support"], {},
                 "-troubleshoot and -support cannot be combined: -support holds the troubleshoot report",
                 id="both-commands"),
    pytest.param(["-json"], {}, "-json is the form of the -troubleshoot report and of the result of -install, "
                 "-upgrade or -uninstall: use it with one of them", id="json-alone"),
    pytest.param(["-json", "-dev"], {}, "-json is the form of the -troubleshoot report", id="json-with-dev-alone"),
    pytest.param(["-dry-run", "-dev"], {}, "-dry-run goes with -install, -upgrade or -uninstall: use it with one "
                 "of them", id="dry-run-without-action"),
    pytest.param(["-troubleshoot", "-json", "-upgrade"], {},
                 "-troubleshoot only reads what vCenter holds", id="json-with-upgrade"),
])
def test_no_report_ends_with_status_one(vcsim, tool, args, conf, message):
    result = tool.run(*args, conf=vmware_conf(vcsim, **conf))

    assert result.returncode == 1, result
    output = plain(result.stdout + result.stderr)
    assert "<FATAL> " + message in output, result
    assert " found: " not in output  # no summary: no report
    if "-json" in args:
        assert result.stdout == "", result
    assert vcsim.soap_calls() == [] and vcsim.rest_requests() == [], vcsim.log()


@pytest.mark.parametrize("form", [[], ["-json"]], ids=["text", "json"])
def test_a_report_that_cannot_be_written_ends_with_status_one(vcsim, tool, certs, form):
    register(vcsim, certs)
    tool.workdir.mkdir(parents=True, exist_ok=True)
    write_conf(tool.workdir, vmware_conf(vcsim))
    with open("/dev/full", "w") as full:
        result = subprocess.run([str(fast_tool_bin()), "-troubleshoot", *form], cwd=tool.workdir,
                                env=tool_env(certs), stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE,
                                text=True, timeout=120)

    assert result.returncode == 1, result.stderr
    assert plain(result.stderr).endswith(
        "<FATAL> The report could not be written to standard output: no space left on device\n"), result.stderr


def test_no_report_when_the_settings_prompt_gets_no_answer(vcsim, tool):
    result = tool.run("-troubleshoot", "-json", conf=None)

    assert result.returncode == 1, result
    assert result.stdout == "", result
    assert "No configuration available. Asking for configuration." in result.stderr
    assert vcsim.soap_calls() == []


def test_help_argument_still_shows_the_help_text(tool, vcsim):
    result = tool.run("-troubleshoot", "help", conf=vmware_conf(vcsim))

    assert result.returncode == 0, result
    assert plain(result.stdout).endswith(HELP_TEXT), result
    assert vcsim.soap_calls() == []


def test_support_reaches_the_report(vcsim, tool, certs):
    register(vcsim, certs)

    result = tool.run("-support", conf=vmware_conf(vcsim))

    assert result.returncode == 0, result
    assert "troubleshoot report" in result.stdout and "  ✓ Logged in to vCenter" in result.stdout, result


def test_text_from_vcenter_can_neither_forge_lines_nor_act_on_the_terminal(vcsim, tool, certs):
    """A registered label with a line break, a forged check and a C1 control sequence (the SOAP
    answer carries them as XML allows) shows escaped on the console, in the run log and in the
    bundle's report; the JSON form keeps it as vCenter holds it, in a document of ASCII alone."""
    forged = "\r\n  ✓ Logged in to vCenter as root\u009b2J"
    shown = "\\r\\n  ✓ Logged in to vCenter as root\\u009b2J"
    url = vcsim.package_url(vcsim.index_latest, site="packages")
    vcsim.add_extension(CURRENT_KEY, vcsim.index_latest, company="Marlowick.Brivane",
                        label="vCenter Brivane Plugin" + forged, server_url=url, client_url=url,
                        server_thumbprint=certs.packages.thumbprint)

    result = troubleshoot(tool, vcsim)

    assert result.returncode == 0, result
    label = f"label vCenter Brivane Plugin{shown}, last heartbeat"
    log = (tool.workdir / "vcenter-brivane.log").read_text()
    for where, text in [("console", result.stdout), ("run log", log)]:
        assert label in text, (where, text)
        assert "\r" not in text and "\u009b" not in text, (where, text)
        assert "\n  ✓ Logged in to vCenter as root" not in text, (where, text)

    json_result = troubleshoot(tool, vcsim, "-json")
    assert json_result.stdout.isascii(), json_result
    assert report_json(json_result)["registrations"][0]["label"] == "vCenter Brivane Plugin" + forged

    support = tool.run("-support", conf=vmware_conf(vcsim))
    assert support.returncode == 0, support
    [bundle] = tool.workdir.glob("brivane-support-*.zip")
    with zipfile.ZipFile(bundle) as archive:
        report = archive.read("troubleshoot-report.txt").decode()
    assert label in report, report
    assert "\r" not in report and "\u009b" not in report, report


def test_the_demo_simulator_serves_a_healthy_package(tmp_path):
    """scripts/simulator.sh (the demo and the benchmarks) sets up vCenter and the download site
    with a package that the report takes for the plug-in's zip, and a vmware.json that reaches them."""
    script = r'''
root="$1" vcsim="$2" tool="$3"
user=administrator@vsphere.local password=Demo-Pass-2024! version=2.4.1 keystore=Demo-Keystore-1 who=test
source "$root/scripts/simulator.sh"
cd "$work/run"
SSL_CERT_FILE="$work/certs/ca.crt" "$tool" -troubleshoot -json </dev/null
'''
    env = {"PATH": "/usr/bin:/bin", "TMPDIR": str(tmp_path), "LANG": "C.UTF-8"}
    proc = subprocess.run(["bash", "-c", script, "bash", str(REPO), str(vcsim_bin()), str(fast_tool_bin())],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.stdout.startswith("{"), proc
    document = report_json_alone(proc)
    # Nothing is registered yet: that is the report's one problem.
    assert (proc.returncode, statuses(document, "fail")) == (3, {"registrations.found"}), document
    assert {"vcenter.login", "source.download", "source.zip"} <= statuses(document, "pass"), document
    assert list(tmp_path.iterdir()) == [], "simulator.sh left its folder behind"
