"""One install with the build that operators run: 180 s of settle time after the restart, then
10 s between status polls. (test_real_timings_uninstall.py runs beside it, in its own file.)"""

import datetime
import re

import pytest

from cli_support import plain
from harness import tool_bin, vmware_conf
from lifecycle_support import (LOGIN, LOGOUT, RESTART_PATH, STATUS_PATH, answered_at, assert_no_secrets, assert_stdout,
                               check_extension_record, check_settings_body, install_lines, install_trace,
                               installed_summary, logged_at, opening, trace)

pytestmark = pytest.mark.netns

SETTLE = datetime.timedelta(seconds=180)
POLL_PAUSE = datetime.timedelta(seconds=10)
SLACK = datetime.timedelta(seconds=5)  # a busy machine, not a longer wait


@pytest.mark.vcsim(faults={"status_failures": 1})
def test_install_waits_for_vsphere_ui(vcsim, tool, certs):
    conf = vmware_conf(vcsim)
    url = vcsim.package_url(vcsim.index_latest)

    result = tool.run("-install", conf=conf, binary=tool_bin(), timeout=400)

    assert result.returncode == 0, result
    assert_stdout(result, opening(vcsim.uri, vcsim.user, "installed")
                  + install_lines(vcsim.uri, vcsim.download_server, url, failed_polls=1)
                  + installed_summary(vcsim.uri, vcsim.index_latest))
    assert result.seconds >= (SETTLE + POLL_PAUSE).total_seconds(), result
    # The summary's duration is the run's, in minutes and seconds.
    minutes, seconds = map(int, re.search(r" \((\d+):(\d\d)\)\n\Z", plain(result.stdout)).groups())
    assert (SETTLE + POLL_PAUSE).total_seconds() <= minutes * 60 + seconds <= result.seconds, result
    assert trace(vcsim) == LOGIN + install_trace(failed_polls=1) + LOGOUT, vcsim.log()
    [restart] = vcsim.rest_requests(RESTART_PATH)
    failed, answered = vcsim.rest_requests(STATUS_PATH)
    assert (failed["status"], answered["status"]) == (503, 200)
    assert SETTLE <= logged_at(failed) - answered_at(restart) < SETTLE + SLACK
    assert POLL_PAUSE <= logged_at(answered) - answered_at(failed) < POLL_PAUSE + SLACK
    [record] = vcsim.read_extensions()
    check_extension_record(record, vcsim.index_latest, url, certs.download.thumbprint)
    [hand_off] = vcsim.settings_requests()
    check_settings_body(hand_off, vcsim.user, vcsim.password, conf["Keystore"], conf["Version"], vcsim.uri)
    assert_no_secrets(result, vcsim, conf)
