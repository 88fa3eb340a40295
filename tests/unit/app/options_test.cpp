#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Table rows name only the members they set; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brivane {
namespace {

const char* kUsage =
    "Usage of ./vcenter-brivane:\n"
    "  -config string\n    \tRead the settings from this file instead of vmware.json in the current folder\n"
    "  -dev\n    \tvCenter Development Mode\n"
    "  -dry-run\n    \tWith -install, -upgrade or -uninstall: make every check of the action and change nothing\n"
    "  -install\n    \tInstall vCenter Brivane Plugin\n"
    "  -json\n    \tPrint the troubleshoot report, or the result of -install, -upgrade or -uninstall, as one "
    "JSON document\n"
    "  -no-restart\n    \tDo not restart vsphere-ui: the vSphere Client of vCenter 7.0 and later picks the change "
    "up by itself\n"
    "  -pass string\n    \tvCenter Admin Password\n"
    "  -support\n    \tPull log file to send to support\n"
    "  -troubleshoot\n    \tGenerate information about vCenter server to identify potential issues\n"
    "  -uninstall\n    \tUninstall vCenter Brivane Plugin\n"
    "  -upgrade\n    \tUpgrade vCenter Brivane Plugin\n"
    "  -url string\n    \tvCenter URL\n"
    "  -user string\n    \tvCenter Admin Username\n"
    "  -version string\n    \tVersion of the Brivane plug-in to install or upgrade to (default: the latest)\n";

ParsedOptions parse(std::vector<std::string> args) {
  args.insert(args.begin(), "./vcenter-brivane");
  return ParseOptions(args);
}

TEST(OptionUsage, ListsEveryOptionInNameOrder) { EXPECT_EQ(OptionUsage("./vcenter-brivane"), kUsage); }

TEST(ParseOptions, RejectedCommandLinesGiveTheMessageUsageAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-supports"}, "flag provided but not defined: -supports"},
      {{"--troubleshoot=yes"}, "invalid boolean value for -troubleshoot: parse error"},
      {{"-install", "-User", "x"}, "flag provided but not defined: -User"},
      {{"-user"}, "flag needs an argument: -user"},
      {{"-install", "--version"}, "flag needs an argument: -version"},
      {{"-install=yes"}, "invalid boolean value for -install: parse error"},
      {{"-dev="}, "invalid boolean value for -dev: parse error"},
      {{"-upgrade=\"a\tb\""}, "invalid boolean value for -upgrade: parse error"},
      {{"---install"}, "bad flag syntax: ---install"},
      {{"-=install"}, "bad flag syntax: -"},
      {{"--=x"}, "bad flag syntax: --"},
      // A mistyped option never shows its value, which may be a password.
      {{"---pass=Hunter2"}, "bad flag syntax: ---pass"},
      {{"--=Hunter2=more"}, "bad flag syntax: --"},
      {{"-install=Hunter2"}, "invalid boolean value for -install: parse error"},
      {{"-passs=Hunter2"}, "flag provided but not defined: -passs"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    std::string name = c.args.front();
    EXPECT_EQ(parsed.outcome, ParsedOptions::Outcome::Failed) << name;
    EXPECT_EQ(parsed.exit_status, 2) << name;
    EXPECT_EQ(parsed.message, c.message + "\n" + kUsage) << name;
  }
}

TEST(ParseOptions, HelpGivesTheUsageAndStatusZero) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-install", "-help=x", "-bogus"}}) {
    auto parsed = parse(args);
    EXPECT_EQ(parsed.outcome, ParsedOptions::Outcome::Help) << args.front();
    EXPECT_EQ(parsed.exit_status, 0) << args.front();
    EXPECT_EQ(parsed.message, kUsage) << args.front();
  }
}

TEST(ParseOptions, ValuesFormsAndStopRules) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Options expected;
    std::vector<std::string> positional;
  } cases[] = {
      {"nothing", {}, {}, {}},
      {"text from the next argument and after =",
       {"-user", "root@vsphere.local", "--pass=p=w", "-url=vc.example", "--version", "1.2.3"},
       {.user = "root@vsphere.local", .pass = "p=w", .url = "vc.example", .version = "1.2.3"},
       {}},
      {"next argument taken even when it looks like an option", {"-user", "-install"}, {.user = "-install"}, {}},
      {"the settings file", {"-config", "/etc/brivane/settings.json", "-install"},
       {.config = "/etc/brivane/settings.json", .install = true}, {}},
      {"empty value after =", {"-user=", "-install"}, {.install = true}, {}},
      {"repeated option keeps the last value", {"-user", "a", "-user=b", "-dev", "-dev=false"}, {.user = "b"}, {}},
      {"flag values",
       {"-install=1", "-uninstall=T", "--upgrade=True", "-dev=TRUE"},
       {.install = true, .uninstall = true, .upgrade = true, .dev = true},
       {}},
      {"false flag values", {"-install=0", "-uninstall=f", "-upgrade=F", "-dev=FALSE"}, {}, {}},
      {"a flag with a dash in its name", {"-upgrade", "--no-restart"}, {.upgrade = true, .no_restart = true}, {}},
      {"the read-only commands and the report's form",
       {"-troubleshoot", "--json", "-support=true"},
       {.troubleshoot = true, .support = true, .json = true},
       {}},
      {"stops at the first non-option", {"-install", "foo", "-uninstall"}, {.install = true}, {"foo", "-uninstall"}},
      {"a flag does not take the next argument", {"-install", "false"}, {.install = true}, {"false"}},
      {"stops at a lone dash", {"-dev", "-", "-install"}, {.dev = true}, {"-", "-install"}},
      {"double dash is dropped", {"-upgrade", "--", "-install", "help"}, {.upgrade = true}, {"-install", "help"}},
      {"help as a positional argument", {"help", "-install"}, {}, {"help", "-install"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_EQ(parsed.outcome, ParsedOptions::Outcome::Parsed) << c.name << ": " << parsed.message;
    const Options& o = parsed.options;
    EXPECT_EQ(o.user, c.expected.user) << c.name;
    EXPECT_EQ(o.pass, c.expected.pass) << c.name;
    EXPECT_EQ(o.url, c.expected.url) << c.name;
    EXPECT_EQ(o.version, c.expected.version) << c.name;
    EXPECT_EQ(o.config, c.expected.config) << c.name;
    EXPECT_EQ(o.install, c.expected.install) << c.name;
    EXPECT_EQ(o.uninstall, c.expected.uninstall) << c.name;
    EXPECT_EQ(o.upgrade, c.expected.upgrade) << c.name;
    EXPECT_EQ(o.dev, c.expected.dev) << c.name;
    EXPECT_EQ(o.no_restart, c.expected.no_restart) << c.name;
    EXPECT_EQ(o.troubleshoot, c.expected.troubleshoot) << c.name;
    EXPECT_EQ(o.support, c.expected.support) << c.name;
    EXPECT_EQ(o.json, c.expected.json) << c.name;
    EXPECT_EQ(parsed.positional, c.positional) << c.name;
  }
}

}  // namespace
}  // namespace brivane
