"""The static Linux program finds vCenter and the download site by name with nothing of the C
library's name services, in a root that holds only the program, /etc/hosts, /etc/resolv.conf and
the CA folder (tests/empty_root_run.sh): through the hosts file, and through a name server in the
test's own network namespace when the hosts file does not know the names.

BRIVANE_BIN and BRIVANE_FAST_BIN name commands that run the program in that root
(scripts/test-static.sh makes them); BRIVANE_ROOT_HOSTS and BRIVANE_ROOT_RESOLV, which that root
takes its two files from, are set here."""

import subprocess
import time

import pytest

from harness import DOWNLOAD_HOST, VCENTER_HOST, vmware_conf
from lifecycle_support import assert_stdout, install_lines, installed_summary, opening

pytestmark = pytest.mark.netns

NAME_SERVER = "127.0.0.53"


@pytest.fixture
def name_server(tmp_path):
    """dnsmasq on 127.0.0.53:53, answering the test names with their loopback addresses and
    nothing else; its log holds each question it was asked."""
    log = tmp_path / "dnsmasq.log"
    server = subprocess.Popen(
        ["dnsmasq", "--keep-in-foreground", "--no-hosts", "--no-resolv", "--bind-interfaces",
         f"--listen-address={NAME_SERVER}", "--port=53", "--user=root", "--pid-file=",
         f"--address=/{VCENTER_HOST}/127.0.0.1", f"--address=/{DOWNLOAD_HOST}/127.0.0.2",
         "--log-queries", f"--log-facility={log}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for _ in range(100):  # bounded: 5 s
            if log.exists() and "started" in log.read_text():
                break
            assert server.poll() is None, server.stderr.read()
            time.sleep(0.05)
        else:
            pytest.fail("dnsmasq did not start")
        yield log
    finally:
        server.terminate()
        server.wait(timeout=10)


@pytest.mark.parametrize("through", ["hosts file", "name server"])
def test_an_install_finds_vcenter_and_the_download_site_by_name(vcsim_factory, tool, tmp_path, monkeypatch,
                                                                request, through):
    sim = vcsim_factory()
    hosts, resolv = tmp_path / "hosts", tmp_path / "resolv.conf"
    if through == "hosts file":
        hosts.write_text(f"127.0.0.1 localhost {VCENTER_HOST}\n127.0.0.2 {DOWNLOAD_HOST}\n")
        resolv.write_text("")  # no name server at all
    else:
        questions = request.getfixturevalue("name_server")
        hosts.write_text("127.0.0.1 localhost\n")
        resolv.write_text(f"nameserver {NAME_SERVER}\noptions timeout:2 attempts:2\n")
    monkeypatch.setenv("BRIVANE_ROOT_HOSTS", str(hosts))
    monkeypatch.setenv("BRIVANE_ROOT_RESOLV", str(resolv))
    url = sim.package_url(sim.index_latest)

    installed = tool.run("-install", conf=vmware_conf(sim))

    assert installed.returncode == 0, installed
    assert_stdout(installed, opening(sim.uri, sim.user, "installed") + install_lines(sim.uri, sim.download_server, url)
                  + installed_summary(sim.uri, sim.index_latest))
    assert [record["key"] for record in sim.read_extensions()]
    if through == "name server":
        asked = questions.read_text()
        assert f"query[A] {VCENTER_HOST}" in asked and f"query[A] {DOWNLOAD_HOST}" in asked, asked
