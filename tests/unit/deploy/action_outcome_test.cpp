#include "deploy/action_outcome.h"

#include <gtest/gtest.h>

#include "plugin_fixture.h"

namespace brivane {
namespace {

using namespace std::chrono_literals;
using fakes::Answer;
using fakes::PluginUnderTest;
using fakes::Script;

Extension record(std::string key, std::string version) {
  Extension e;
  e.key = std::move(key);
  e.version = std::move(version);
  return e;
}

// What a successful action's outcome holds, as the deployer records it.
ActionOutcome outcome(std::optional<Extension> registered, std::vector<Extension> removed, bool restart,
                      bool handed_over) {
  ActionOutcome o;
  o.registered = std::move(registered);
  o.removed = std::move(removed);
  o.restarts_vsphere_ui = restart;
  o.did_register = o.registered.has_value();
  o.restarted = restart;
  o.settings_handed_over = handed_over;
  o.changed = o.did_register || !o.removed.empty();
  return o;
}

// A dry run's outcome says what would happen; no step is done.
ActionOutcome planned(std::optional<Extension> registered, std::vector<Extension> removed, bool restart) {
  ActionOutcome o;
  o.registered = std::move(registered);
  o.removed = std::move(removed);
  o.restarts_vsphere_ui = restart;
  return o;
}

TEST(ActionSummaryText, SaysWhatTheActionDidWhereAndHowLong) {
  using enum LifecycleAction;
  const Extension v241 = record("com.brivane.brn", "2.4.1");
  const Extension v230 = record("com.brivane.brn", "2.3.0");
  const Extension legacy = record("com.marlowick.brivane", "1.0");
  struct Case {
    LifecycleAction action;
    ActionOutcome outcome;
    bool dry_run;
    std::chrono::steady_clock::duration took;
    std::string text;
  } cases[] = {
      {Install, outcome(v241, {}, true, true), false, 205s,
       "Installed com.brivane.brn 2.4.1 on vc01.example.com: vsphere-ui restarted, settings delivered (3:25)"},
      {Install, outcome(v241, {}, false, true), false, 41s + 900ms,
       "Installed com.brivane.brn 2.4.1 on vc01.example.com: vsphere-ui not restarted (-no-restart), settings "
       "delivered (0:41)"},
      {Upgrade, outcome(v241, {v230}, true, true), false, 1h + 2min + 3s,
       "Upgraded com.brivane.brn from 2.3.0 to 2.4.1 on vc01.example.com: vsphere-ui restarted, settings delivered "
       "(1:02:03)"},
      {Upgrade, outcome(v241, {v230, legacy}, false, true), false, 50s,
       "Upgraded com.brivane.brn from 2.3.0 and com.marlowick.brivane 1.0 to 2.4.1 on vc01.example.com: vsphere-ui "
       "not restarted (-no-restart), settings delivered (0:50)"},
      {Upgrade, outcome(v241, {v241}, true, true), false, 200s,
       "Upgraded com.brivane.brn from 2.4.1 to 2.4.1 on vc01.example.com: the same version registered again, "
       "vsphere-ui restarted, settings delivered (3:20)"},
      {Upgrade, outcome(v241, {}, true, true), false, 200s,
       "Upgraded com.brivane.brn to 2.4.1 on vc01.example.com: no earlier version was registered, vsphere-ui "
       "restarted, settings delivered (3:20)"},
      {Uninstall, outcome(std::nullopt, {v230}, true, true), false, 62s,
       "Uninstalled com.brivane.brn 2.3.0 from vc01.example.com: vsphere-ui restarted, settings delivered (1:02)"},
      {Uninstall, outcome(std::nullopt, {v230, legacy}, false, false), false, 3s,
       "Uninstalled com.brivane.brn 2.3.0 and com.marlowick.brivane 1.0 from vc01.example.com: vsphere-ui not "
       "restarted (-no-restart), no settings to deliver (0:03)"},
      {Uninstall, outcome(std::nullopt, {}, false, false), false, 2s,
       "Uninstalled nothing from vc01.example.com: the plug-in was not registered, vsphere-ui not restarted (0:02)"},
      {Install, planned(v241, {}, true), true, 2s,
       "Would install com.brivane.brn 2.4.1 on vc01.example.com: vsphere-ui would restart, settings would be "
       "delivered (0:02)"},
      {Install, planned(v241, {}, false), true, 2s,
       "Would install com.brivane.brn 2.4.1 on vc01.example.com: vsphere-ui would not restart (-no-restart), "
       "settings would be delivered (0:02)"},
      {Upgrade, planned(v241, {v230}, true), true, 3s,
       "Would upgrade com.brivane.brn from 2.3.0 to 2.4.1 on vc01.example.com: vsphere-ui would restart, settings "
       "would be delivered (0:03)"},
      {Upgrade, planned(v241, {v241}, true), true, 3s,
       "Would upgrade com.brivane.brn from 2.4.1 to 2.4.1 on vc01.example.com: the same version would be "
       "registered again, vsphere-ui would restart, settings would be delivered (0:03)"},
      {Uninstall, planned(std::nullopt, {legacy}, true), true, 1s,
       "Would uninstall com.marlowick.brivane 1.0 from vc01.example.com: vsphere-ui would restart, settings would "
       "be delivered (0:01)"},
      {Uninstall, planned(std::nullopt, {v230}, false), true, 1s,
       "Would uninstall com.brivane.brn 2.3.0 from vc01.example.com: vsphere-ui would not restart (-no-restart), "
       "no settings to deliver (0:01)"},
      {Uninstall, planned(std::nullopt, {}, false), true, 1s,
       "Would uninstall nothing from vc01.example.com: the plug-in is not registered, vsphere-ui would not restart "
       "(0:01)"},
      // An index whose version is no text registers none.
      {Install, outcome(record("com.brivane.brn", ""), {}, true, true), false, 9s,
       "Installed com.brivane.brn (no version) on vc01.example.com: vsphere-ui restarted, settings delivered (0:09)"},
      // vCenter's texts cannot start a line of their own.
      {Uninstall, outcome(std::nullopt, {record("com.brivane.brn", "2.3\n[OK] forged")}, true, true), false, 1s,
       "Uninstalled com.brivane.brn 2.3\\n[OK] forged from vc01.example.com: vsphere-ui restarted, settings "
       "delivered (0:01)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ActionSummaryText(c.action, c.outcome, c.dry_run, "vc01.example.com", c.took), c.text + "\n");
}

// The deployer records what the summary says: the registered record, the restart and the hand-off.
TEST(ActionSummaryText, SumsUpWhatAnInstallRecorded) {
  struct Case {
    const char* about_version;
    bool no_restart;
    std::string text;
  } cases[] = {
      {"8.0.2", false,
       "Installed com.brivane.brn 2.5.1 on vcenter.brivane.test: vsphere-ui restarted, settings delivered (0:00)"},
      {"8.0.2", true,
       "Installed com.brivane.brn 2.5.1 on vcenter.brivane.test: vsphere-ui not restarted (-no-restart), settings "
       "delivered (0:00)"},
  };
  for (const auto& c : cases) {
    PluginUnderTest t;
    t.vc->content.about.version = c.about_version;
    t.vc->http = Script{Answer(200, fakes::kIndex)};
    t.plugin().SkipRestart(c.no_restart);
    auto installed = t.plugin().Install(t.ctx);
    ASSERT_TRUE(installed) << installed.error().Explained() << "\n" << t.out();
    EXPECT_EQ(ActionSummaryText(LifecycleAction::Install, t.plugin().Outcome(), false, t.conf().vcenter_address, 0s),
              c.text + "\n");
  }
}

}  // namespace
}  // namespace brivane
