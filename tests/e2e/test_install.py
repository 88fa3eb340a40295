"""Install runs against the simulated vCenter: the whole console text, the record that vCenter
keeps, the restart and the settings the plug-in receives, and the ways an install stops early."""

import re

import pytest

from cli_support import plain
from harness import CURRENT_KEY, DOWNLOAD_HOST, LEGACY_KEY, vmware_conf
from lifecycle_support import (INDEX_PATH, LOGIN, LOGOUT, no_connectivity, assert_no_secrets, assert_stdout,
                               check_extension_record, check_online, check_rest_sessions, check_restart_and_fetch,
                               check_settings_body, install_lines, install_trace, installed_summary, opening, reaching,
                               registration_refused, trace)

pytestmark = pytest.mark.netns  # vCenter and the download site on port 443 under their names

INDEX_URL = f"https://{DOWNLOAD_HOST}{INDEX_PATH}"


def index_reads(sim):
    return sim.log("http", role="download", path=INDEX_PATH)


@pytest.mark.parametrize("password,keystore", [
    pytest.param("Sim-Pass-2024!", "Keystore-Pass-7", id="ascii"),
    pytest.param("Pässwörd-€-密码-🔑", "Schlüssel-ключ-鍵", id="utf-8"),
])
def test_install(vcsim_factory, tool, certs, password, keystore):
    sim = vcsim_factory(password=password)
    conf = vmware_conf(sim, Keystore=keystore)
    url = sim.package_url(sim.index_latest)

    result = tool.run("-install", conf=conf)

    assert result.returncode == 0, result
    assert_stdout(result, opening(sim.uri, sim.user, "installed")
                  + install_lines(sim.uri, sim.download_server, url) + installed_summary(sim.uri, sim.index_latest))
    assert result.stderr == "", result
    assert trace(sim) == LOGIN + install_trace() + LOGOUT, sim.log()
    assert len(index_reads(sim)) == 1
    [record] = sim.read_extensions()
    check_extension_record(record, sim.index_latest, url, certs.download.thumbprint)
    check_restart_and_fetch(sim, url, certs.download.thumbprint, sim.package_sha256(sim.index_latest))
    check_rest_sessions(sim)
    [hand_off] = sim.settings_requests()
    check_settings_body(hand_off, sim.user, password, keystore, conf["Version"], sim.uri)
    assert_no_secrets(result, sim, conf)


@pytest.mark.parametrize("slash", ["/", ""], ids=["with-slash", "without-slash"])
def test_install_from_a_custom_server(vcsim, tool, certs, slash):
    """A base other than the download site: no index, the package URL by rule from the base and
    the settings' version, and the thumbprint of that server's certificate."""
    version = "3.0.0-rc1"
    vcsim.add_package(version)
    server = vcsim.packages_server.rstrip("/") + slash
    conf = vmware_conf(vcsim, Server=server, Version=version)
    url = f"{vcsim.packages_server}plugin_{version}.zip"

    result = tool.run("-install", conf=conf)

    assert result.returncode == 0, result
    assert_stdout(result, opening(vcsim.uri, vcsim.user, "installed")
                  + install_lines(vcsim.uri, server, url, index=False) + installed_summary(vcsim.uri, version))
    assert trace(vcsim) == LOGIN + install_trace(index=False) + LOGOUT, vcsim.log()
    assert vcsim.log(role="download") == []
    [record] = vcsim.read_extensions()
    check_extension_record(record, version, url, certs.packages.thumbprint)
    check_restart_and_fetch(vcsim, url, certs.packages.thumbprint, vcsim.package_sha256(version))
    [hand_off] = vcsim.settings_requests()
    check_settings_body(hand_off, vcsim.user, vcsim.password, conf["Keystore"], version, vcsim.uri)


@pytest.mark.parametrize("registered", [CURRENT_KEY, LEGACY_KEY, "com.acme.BriVane.tools", "ORG.BRIVANE"])
def test_install_refused_while_a_product_extension_is_registered(vcsim_factory, tool, registered):
    sim = vcsim_factory(extensions=[f"{registered}=1.0.0"])
    result = tool.run("-install", conf=vmware_conf(sim))

    assert result.returncode == 1, result
    assert_stdout(result, opening(sim.uri, sim.user, "installed")
                  + registration_refused(sim.uri, sim.download_server, registered, "1.0.0"))
    # Found or not under the current key, the probe passes; the list check refuses.
    assert trace(sim) == LOGIN + ["FindExtension " + CURRENT_KEY, "GET " + INDEX_PATH, "RetrievePropertiesEx"] + LOGOUT
    assert [(e["key"], e["version"]) for e in sim.read_extensions()] == [(registered, "1.0.0")]
    assert sim.log("restart") == [] and sim.rest_requests() == []


def test_unreadable_extension_list_counts_as_empty(vcsim_factory, tool):
    """The list check is skipped when vCenter cannot list; vCenter then refuses the duplicate."""
    sim = vcsim_factory(extensions=[f"{CURRENT_KEY}=1.0.0"], faults={"list_fault": True})
    result = tool.run("-install", conf=vmware_conf(sim))

    assert result.returncode == 1, result
    assert_stdout(result, opening(sim.uri, sim.user, "installed")
                  + reaching(sim.uri) + "OK\n"
                  + check_online(sim.download_server)
                  + "[Server] Communication with vCenter...OK\n"
                  + "Loading plugin index...OK\n"
                  + f"Downloading for URL... {sim.package_url(sim.index_latest)}\n"
                  + "Created extension\n"
                  + "<ERROR> Failed to register extension: InvalidArgument\n"
                  + "<ERROR> A problem occurred while trying to communicate with vCenter.: Failed to communicate with "
                    "vCenter: InvalidArgument\n"
                  + "<FATAL> Failed to communicate with vCenter: InvalidArgument\n")
    assert [c["status"] for c in sim.soap_calls("RegisterExtension")] == [500]
    assert sim.log("restart") == []


# --- the download index ---

@pytest.mark.parametrize("faults,error", [
    pytest.param({"index_mode": "not-found"}, f"download({INDEX_URL}): 404 Not Found: 404 page not found", id="404"),
    pytest.param({"index_mode": "empty"}, "Server index file not found", id="declared-length-0"),
])
def test_index_not_available(vcsim_factory, tool, faults, error):
    sim = vcsim_factory(faults=faults)
    result = tool.run("-install", conf=vmware_conf(sim))

    assert result.returncode == 1, result
    assert_stdout(result, opening(sim.uri, sim.user, "installed") + reaching(sim.uri) + "OK\n"
                  + f"Loading plugin index...<ERROR> {error}\n" + no_connectivity(error) + f"<FATAL> {error}\n")
    assert trace(sim) == LOGIN + ["FindExtension " + CURRENT_KEY, "GET " + INDEX_PATH] + LOGOUT
    assert sim.read_extensions() == []


def test_index_with_a_text_member_fails_as_a_whole(vcsim_factory, tool):
    """Every top-level member must be an object or null; the reader's own type error is the result."""
    sim = vcsim_factory(faults={"index_mode": "text-member"})
    result = tool.run("-install", conf=vmware_conf(sim))

    assert result.returncode == 1, result
    head = opening(sim.uri, sim.user, "installed") + reaching(sim.uri) + "OK\nLoading plugin index...OK\n"
    out = plain(result.stdout)
    assert out.startswith(head), result
    tail = re.fullmatch(r"<ERROR> (.+)\n<ERROR> \[Server failure\]: there is no connectivity with: (.+)\n<FATAL> (.+)\n",
                        out[len(head):])
    assert tail and tail[1] == tail[2] == tail[3], result
    assert sim.read_extensions() == []


def test_chunked_index_is_read(vcsim_factory, tool, certs):
    """An index answer of undeclared length is decoded like any other."""
    sim = vcsim_factory(faults={"index_mode": "chunked"})
    result = tool.run("-install", conf=vmware_conf(sim))

    url = sim.package_url(sim.index_latest)
    assert result.returncode == 0, result
    assert_stdout(result, opening(sim.uri, sim.user, "installed") + install_lines(sim.uri, sim.download_server, url)
                  + installed_summary(sim.uri, sim.index_latest))
    assert [r["status"] for r in index_reads(sim)] == [200]
    [record] = sim.read_extensions()
    check_extension_record(record, sim.index_latest, url, certs.download.thumbprint)


def test_index_version_that_is_not_text(vcsim_factory, tool, certs):
    """A "latest" that is a number leaves the version empty; the package URL still counts."""
    sim = vcsim_factory()
    url = sim.package_url(sim.index_latest)
    sim.set_faults(index_mode="raw", index_body='{"server":{"latest":3,"url":"%s","size":12},"mirror":null}' % url)
    result = tool.run("-install", conf=vmware_conf(sim))

    assert result.returncode == 0, result
    assert_stdout(result, opening(sim.uri, sim.user, "installed") + install_lines(sim.uri, sim.download_server, url)
                  + installed_summary(sim.uri, "(no version)"))
    [record] = sim.read_extensions()
    check_extension_record(record, "", url, certs.download.thumbprint)
