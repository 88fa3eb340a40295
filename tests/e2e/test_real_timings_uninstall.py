"""One uninstall with the build that operators run: both keys removed, then the restart and its
180 s of settle time before the first status poll (beside test_real_timings.py, in parallel)."""

import datetime

import pytest

from harness import CURRENT_KEY, LEGACY_KEY, tool_bin, vmware_conf
from lifecycle_support import (LOGIN, LOGOUT, RESTART_AND_HAND_OFF, RESTART_PATH, STATUS_PATH, assert_no_secrets,
                               answered_at, assert_stdout, check_settings_body, logged_at, opening, reaching,
                               restart_and_hand_off, trace, uninstalled_summary, uninstalling)

pytestmark = pytest.mark.netns

SETTLE = datetime.timedelta(seconds=180)
SLACK = datetime.timedelta(seconds=5)


@pytest.mark.vcsim(extensions=[f"{CURRENT_KEY}=2.3.0", f"{LEGACY_KEY}=1.0"])
def test_uninstall_waits_for_vsphere_ui(vcsim, tool):
    conf = vmware_conf(vcsim)

    result = tool.run("-uninstall", conf=conf, binary=tool_bin(), timeout=400)

    assert result.returncode == 0, result
    assert_stdout(result, opening(vcsim.uri, vcsim.user, "uninstalled") + reaching(vcsim.uri) + "OK\n"
                  + uninstalling("2.3.0", CURRENT_KEY) + uninstalling("1.0", LEGACY_KEY) + restart_and_hand_off()
                  + uninstalled_summary(vcsim.uri, f"{CURRENT_KEY} 2.3.0 and {LEGACY_KEY} 1.0"))
    assert result.seconds >= SETTLE.total_seconds(), result
    assert trace(vcsim) == LOGIN + [f"FindExtension {CURRENT_KEY}", f"UnregisterExtension {CURRENT_KEY}",
                                    f"FindExtension {LEGACY_KEY}", f"UnregisterExtension {LEGACY_KEY}",
                                    *RESTART_AND_HAND_OFF, *LOGOUT], vcsim.log()
    [restart] = vcsim.rest_requests(RESTART_PATH)
    [poll] = vcsim.rest_requests(STATUS_PATH)
    assert SETTLE <= logged_at(poll) - answered_at(restart) < SETTLE + SLACK
    assert vcsim.read_extensions() == []
    [hand_off] = vcsim.settings_requests()
    check_settings_body(hand_off, vcsim.user, vcsim.password, conf["Keystore"], conf["Version"], vcsim.uri)
    assert_no_secrets(result, vcsim, conf)
