"""Fixtures of the end-to-end tests.

    certs                      session: the test CA and server certificates (harness.Certs)
    vcsim_factory(**options)   starts a simulator (harness.Vcsim options), stopped after the test
    vcsim                      a simulator started with @pytest.mark.vcsim(**options), or defaults
    tool                       harness.Tool in the test's own working directory
    @pytest.mark.netns         the test needs ports 443/80 and the test host names: skipped outside
                               tests/netns_run.sh
"""

import pytest

from harness import Tool, Vcsim, in_netns, make_certs


def pytest_configure(config):
    config.addinivalue_line("markers", "vcsim(**options): options of the `vcsim` fixture's simulator")
    config.addinivalue_line("markers", "netns: needs the private network namespace of tests/netns_run.sh")


def pytest_runtest_setup(item):
    if item.get_closest_marker("netns") and not in_netns():
        pytest.skip("needs ports 443 and 80: run through tests/netns_run.sh")


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def vcsim_factory(certs, tmp_path_factory):
    started = []

    def start(**options):
        sim = Vcsim(certs, tmp_path_factory.mktemp("vcsim"), **options)
        started.append(sim)
        return sim.start()

    yield start
    for sim in reversed(started):
        sim.stop()


@pytest.fixture
def vcsim(vcsim_factory, request):
    marker = request.node.get_closest_marker("vcsim")
    return vcsim_factory(**(marker.kwargs if marker else {}))


@pytest.fixture
def tool(tmp_path, certs):
    return Tool(tmp_path / "work", certs)
