#include "app/run.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "app/action_result.h"
#include "app/console.h"
#include "app/options.h"
#include "app/process_hardening.h"
#include "app/settings_file.h"
#include "app/support_command.h"
#include "app/troubleshoot_command.h"
#include "app/vcenter_login.h"
#include "base/context.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "deploy/deployer.h"
#include "deploy/package_source.h"
#include "devserver/development_server.h"
#include "logging/log.h"
#include "logging/redaction.h"
#include "logging/run_log.h"
#include "logging/wait_display.h"
#include "support/build_facts.h"
#include "system/file_io.h"
#include "system/interrupt_signals.h"
#include "tls/trust_store.h"

namespace brivane {
namespace {

// The plain logger: the bare message on standard error, with a line end unless it has one.
void plainLog(std::string_view message) {
  static std::mutex mutex;
  std::string line(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mutex);
  (void)WriteToConsole(kStandardError, line);
}

constexpr const char* kBannerRule = "###########################################################\n";

void printBanner() {
  Log->Print(kBannerRule);
  Log->Print("########## Marlowick - vCenter Brivane Plugin ##############\n");
  Log->Print(kBannerRule);
}

// A bad command line or a help request ends the process here, as the option parser decides.
ParsedOptions parseCommandLineOrExit(const std::vector<std::string>& args) {
  ParsedOptions parsed = ParseOptions(args);
  if (parsed.outcome != ParsedOptions::Outcome::Parsed) {
    (void)WriteToConsole(kStandardError, parsed.message);
    ExitProcess(parsed.exit_status);
  }
  return parsed;
}

// Development mode: the run's package server, started at construction and shut down when the
// run ends, or at once on an interrupt.
class DevelopmentServerRun {
 public:
  DevelopmentServerRun(std::shared_ptr<Context> ctx, const std::string& version, const Timings& timings)
      : ctx_(std::move(ctx)), server_(CreateServer(version)) {
    if (!server_) Log->Fatal("Failed to start dev server");
    // An interrupt ends the run as its end does: downloads in progress may finish first.
    shutdown_on_interrupt_ =
        ProcessInterrupts().OnInterrupt([server = server_, ctx = ctx_] { (void)server->Shutdown(*ctx); });
    plainLog("[DEBUG] Starting dev server...");
    // The server thread may outlive the run until the process ends: it holds what it uses.
    std::thread([server = server_, ctx = ctx_] {
      auto served = server->Serve(*ctx);
      if (!served && served.error().kind != ErrorKind::Closed) Log->Fatal(served.error());
      Log->Info("Server closed");
    }).detach();
    // An install probes the server's certificate on port 443 before long: be there first. When
    // the server cannot listen, its thread ends the run with the reason meanwhile.
    (void)server_->WaitUntilListening(timings.probe_limit);
    plainLog("OK");
  }
  ~DevelopmentServerRun() { (void)server_->Shutdown(*ctx_); }
  DevelopmentServerRun(const DevelopmentServerRun&) = delete;
  DevelopmentServerRun& operator=(const DevelopmentServerRun&) = delete;

  const Server& RunningServer() const { return *server_; }

 private:
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Server> server_;
  // Kept until the shutdown at the end of the run is over: an interrupt meanwhile shuts down too.
  Interrupts::Action shutdown_on_interrupt_;
};

// The clock of the lifecycle's waits: the run's own, except that a sleep ends as soon as the run's
// context is cancelled, so that an interrupt during the wait after a restart lets the run say at
// once where the extension stands. The run's clock is the process's real one, in whose time the
// context waits.
class InterruptibleClock final : public Clock {
 public:
  InterruptibleClock(Clock& clock, std::shared_ptr<const Context> ctx) : clock_(clock), ctx_(std::move(ctx)) {}
  std::chrono::system_clock::time_point Now() override { return clock_.Now(); }
  std::chrono::steady_clock::time_point SteadyNow() override { return clock_.SteadyNow(); }
  void SleepFor(std::chrono::milliseconds d) override { (void)ctx_->WaitFor(d); }

 private:
  Clock& clock_;
  std::shared_ptr<const Context> ctx_;
};

// The package base: the development server when there is one, else the download site unless the
// settings name a server.
void choosePackageBase(Settings& conf, const DevelopmentServerRun* development) {
  if (development) {
    conf.package_server = "https://" + development->RunningServer().URL;
  } else if (conf.package_server.empty()) {
    conf.package_server = kDownloadSiteUrl;
  }
}

// Should a secret of the run ever reach a console line, the run log shows it redacted.
void redactInRunLog(const Settings& conf) {
  RunLog* run_log = CurrentRunLog();
  if (!run_log) return;
  for (const SettingsSecret& secret : SecretsOf(conf)) run_log->AddSecret(secret.value, secret.user);
}

constexpr const char* kPasswordOnCommandLine =
    "The password was given on the command line (-pass), where other users of this machine and the shell "
    "history can see it: put it in vmware.json readable by you alone (mode 600) or in the environment variable "
    "BRIVANE_PASSWORD, or leave -pass out and type it at the prompt";

// Options given with a value win over the settings file and the environment.
void applyOptions(Settings& conf, const Options& options, SettingsSources& sources) {
  if (!options.version.empty()) {
    conf.version = options.version;
    sources.Set("version", SettingSource::Option);
  }
  if (!options.user.empty()) {
    conf.username = options.user;
    sources.Set("username", SettingSource::Option);
  }
  if (!options.pass.empty()) {
    conf.password = options.pass;
    sources.Set("password", SettingSource::Option);
    Log->Warn(kPasswordOnCommandLine);
  }
  if (!options.url.empty()) {
    conf.vcenter_address = options.url;
    sources.Set("uri", SettingSource::Option);
  }
}

// "version": the tool's version, how it was built and the libraries it runs with.
void showVersion() {
  const std::string system = SystemText();
  const auto libraries = system.find("Libraries:\n");
  Log->Print(VersionText() + (libraries == std::string::npos ? "" : system.substr(libraries)));
}

// The words a command line may hold after its options: they answer without the settings.
bool isVersionRequest(const ParsedOptions& parsed) {
  return !parsed.positional.empty() && parsed.positional.front() == "version";
}

// "help" shows the help text; any other argument shows it too and fails the run.
Result<void> answerPositional(const std::string& first) {
  ShowMessage();
  if (first == "help") return {};
  Log->Print("Unknown option " + first + " You may use $ vcenter-brivane -help\n");
  return Fail("unknown option");
}

// Checks the settings, asks for what is missing, normalises the vCenter address and echoes the
// settings; the run log and the support bundle learn where each setting came from. Gives the CAs
// trusted for vCenter and the package server.
Result<std::shared_ptr<const TrustStore>> completeAndCheckSettings(Settings& conf, SettingsSources& sources) {
  // Before any connection, and before the prompts and the echo show the address.
  TRY(CheckSettings(conf, sources));
  TRY_ASSIGN(std::shared_ptr<const TrustStore> trust, LoadTrustedCas(conf, sources));

  auto console = NewConsole();
  TRY(AskForMissingSettings(conf, *console, &sources));
  conf.NormalizeVcenterAddress();
  TRY(CheckVcenterAddress(conf.vcenter_address, VariableItCameFrom("uri", sources)));
  PrintSettings(conf);
  if (RunLog* run_log = CurrentRunLog()) run_log->AppendOwnLine("[Local] Settings from: " + sources.Text());
  return trust;
}

bool asksForAnAction(const Options& options) {
  return options.install || options.uninstall || options.upgrade || options.dev;
}

// The action that changes the registration: install, else uninstall, else upgrade; none without one.
std::optional<LifecycleAction> lifecycleAction(const Options& options) {
  if (options.install) return LifecycleAction::Install;
  if (options.uninstall) return LifecycleAction::Uninstall;
  if (options.upgrade) return LifecycleAction::Upgrade;
  return std::nullopt;
}

// That action as the result names it; empty without one.
std::string registrationAction(const Options& options) {
  const std::optional<LifecycleAction> action = lifecycleAction(options);
  if (!action) return "";
  switch (*action) {
    case LifecycleAction::Install:
      return "install";
    case LifecycleAction::Uninstall:
      return "uninstall";
    case LifecycleAction::Upgrade:
      return "upgrade";
  }
  return "";
}

// -troubleshoot and -support only read: they run alone; -json is the form of the report or of an
// action's result; -no-restart and -dry-run belong to the actions that change the registration.
Result<void> checkOptionCombinations(const Options& options) {
  const bool action = asksForAnAction(options);
  for (auto [given, name] :
       {std::pair{options.troubleshoot, "-troubleshoot"}, std::pair{options.support, "-support"}}) {
    if (given && action)
      return Fail(std::string(name) +
                  " only reads what vCenter holds and runs alone: it cannot be combined with -install, "
                  "-uninstall, -upgrade or -dev");
  }
  if (options.troubleshoot && options.support)
    return Fail("-troubleshoot and -support cannot be combined: -support holds the troubleshoot report");
  const bool changes_registration = !registrationAction(options).empty();
  if (options.json && !options.troubleshoot && !changes_registration)
    return Fail(
        "-json is the form of the -troubleshoot report and of the result of -install, -upgrade or -uninstall: "
        "use it with one of them");
  if (options.no_restart && !changes_registration)
    return Fail("-no-restart goes with -install, -upgrade or -uninstall: use it with one of them");
  if (options.dry_run && !changes_registration)
    return Fail("-dry-run goes with -install, -upgrade or -uninstall: use it with one of them");
  return {};
}

// What a run is about to do: a dry run says that it changes nothing.
void announce(const Options& options, std::string_view done) {
  if (options.dry_run)
    Log->Print(std::string("Dry run: checking whether vCenter Brivane Plugin can be ") + std::string(done) +
               "; nothing is changed.\n");
  else
    Log->Print(std::string("vCenter Brivane Plugin is going to be ") + std::string(done) + ".\n");
}

// Exactly one action runs: install, else uninstall, else upgrade, else the development wait.
Result<void> dispatch(const Options& options, Deployer& deployer, const Context& ctx, const RunEnv& env) {
  if (options.install) {
    announce(options, "installed");
    return deployer.Install(ctx);
  }
  if (options.uninstall) {
    announce(options, "uninstalled");
    return deployer.Uninstall(ctx, false);
  }
  if (options.upgrade) {
    announce(options, "upgraded");
    return deployer.Upgrade(ctx);
  }
  plainLog("[Server] Wait for installation vCenter Brivane Plugin...");
  env.clock->SleepFor(env.timings.dev_wait);
  Log->Print("OK\n");
  return {};
}

// The result of an action on standard output. Its messages never hold a secret; should one have
// reached it all the same (a peer's text), it is cut out, as in the run log.
Result<void> printActionResult(ActionResult result, const Settings* settings, bool settings_checked,
                               const Result<void>& done, std::chrono::milliseconds duration) {
  SecretRedactor redactor;
  if (settings) {
    if (settings_checked) result.vcenter_address = settings->vcenter_address;
    result.username = settings->username;
    for (const SettingsSecret& secret : SecretsOf(*settings)) redactor.Add(secret.value, secret.user);
  }
  if (!done) result.error = done.error();
  result.duration = duration;
  if (int failure = WriteToConsole(kStandardOutput, redactor.Apply(RenderActionResultJson(result))); failure != 0)
    return Fail("The result could not be written to standard output: " +
                LowercaseFirstLetter(std::strerror(failure)));
  return {};
}

}  // namespace

void ShowMessage() {
  Log->Print("vCenter Brivane Plugin - Deployment\n");
  Log->Print("============================================================\n");
  Log->Print("vcenter-brivane -install\t\t Install vCenter Brivane Plugin\n");
  Log->Print("vcenter-brivane -upgrade\t\t Upgrade vCenter Brivane Plugin\n");
  Log->Print("vcenter-brivane -uninstall\t\t Uninstall vCenter Brivane Plugin\n");
  Log->Print("vcenter-brivane -support\t\t Pull log file to send to support\n");
  Log->Print(
      "vcenter-brivane -troubleshoot\t\t Generate information about vCenter server to identify potential "
      "issues\n");
}

Result<void> RunFlow::HandleOptions() {
  printBanner();
  const ParsedOptions parsed = parseCommandLineOrExit(args);
  const Options& options = parsed.options;
  // A command line with an argument left over runs no action, and so has no result; nor does one
  // that names a read-only command too.
  if (options.json && parsed.positional.empty() && !options.troubleshoot && !options.support) {
    if (std::string action = registrationAction(options); !action.empty()) {
      action_result.emplace();
      action_result->action = std::move(action);
      action_result->dry_run = options.dry_run;
    }
  }
  if (parsed.positional.empty()) TRY(checkOptionCombinations(options));
  if (isVersionRequest(parsed)) {
    showVersion();
    return {};
  }

  // Shared with the server thread, which may outlive this function until the process ends.
  auto ctx = std::make_shared<Context>();
  AtReturn cancel_context([ctx] { ctx->Cancel(); });

  const SettingsFileChoice settings_file = ChooseSettingsFile(options.config);
  TRY_ASSIGN(std::shared_ptr<Settings> conf, ReadSettingsFile(settings_file));
  settings = conf;
  SettingsSources sources = SourcesOfSettingsFile(*conf, settings_file.path);
  WarnOfUnknownVariables();
  TRY(ApplyEnvironment(*conf, sources));
  std::optional<DevelopmentServerRun> development;
  if (options.dev)
    development.emplace(ctx, options.version.empty() ? conf->version : options.version, env.timings);
  choosePackageBase(*conf, development ? &*development : nullptr);
  if (development) sources.Set("server", SettingSource::Option);
  applyOptions(*conf, options, sources);
  redactInRunLog(*conf);
  if (!parsed.positional.empty()) return answerPositional(parsed.positional.front());

  TRY_ASSIGN(std::shared_ptr<const TrustStore> trust, completeAndCheckSettings(*conf, sources));
  settings_checked = true;
  redactInRunLog(*conf);  // the answers to the prompts
  if (options.troubleshoot || options.support) {
    TroubleshootReport report = MakeTroubleshootReport(*ctx, *conf, env, trust);
    if (options.support) return RunSupportCommand(report, *conf, sources, std::chrono::system_clock::now());
    TRY_ASSIGN(exit_status, PrintTroubleshootReport(report, options.json));
    return {};
  }
  if (!asksForAnAction(options)) {
    ShowMessage();
    return {};
  }

  Error login_failure;
  auto client = LogInToVcenter(*ctx, *conf, env.timings, trust, &login_failure);
  // The session outlives the action, which works through it, and is logged out after it.
  SessionVimClient* const session = client.get();
  // vCenter is shown the certificate this tool's own server loaded: nothing to probe.
  PackageServerTrust package_trust{trust,
                                   development ? development->RunningServer().CertificateThumbprint() : ""};
  InterruptibleClock clock(*env.clock, ctx);
  Deployer deployer(*conf, std::move(client), clock, env.timings, std::move(package_trust),
                    login_failure);
  deployer.SkipRestart(options.no_restart);
  deployer.DryRun(options.dry_run);
  // Once the action changes the registration, an interrupt stops it where the run can say what is
  // left to do (an upgrade first puts back what it removed), and the sessions are still logged out.
  deployer.StopOnInterrupt(ProcessInterrupts(), [ctx] { ctx->Cancel(); });
  // Printed lines go where the logger writes: standard output, as a JSON report is no action.
  std::unique_ptr<WaitDisplay> wait_display = NewConsoleWaitDisplay(kStandardOutput);
  deployer.ShowWaitsOn(*wait_display);
  auto done = dispatch(options, deployer, *ctx, env);
  // Whatever the outcome, vCenter is not left holding the run's session until it times out.
  if (session) EndSession("vCenter", [session](const Context& closing) { return session->Logout(closing); });
  if (action_result) {
    action_result->outcome = deployer.Outcome();
    if (const AboutInfo* about = deployer.VcenterAbout()) action_result->about = *about;
  }
  if (done && options.dry_run) Log->Print(DryRunPlanText(deployer.Outcome()));
  if (auto action = lifecycleAction(options); done && action)
    finished = FinishedAction{*action, deployer.Outcome(), options.dry_run, conf->vcenter_address};
  return done;
}

int Main(std::vector<std::string> args, RunEnv env) {
  // First, while this is the only thread: every thread made later leaves the signals to the watcher.
  WatchInterruptSignals();
  HardenProcess();
  PrepareConsole();
  RunFlow deployment;
  deployment.args = std::move(args);
  deployment.env = env;
  // A JSON report owns standard output: everything else the run prints goes to standard error.
  // The run parses the command line again, and says what is wrong with it.
  const ParsedOptions parsed = ParseOptions(deployment.args);
  static std::unique_ptr<LoggerInterface> logger =
      NewConsoleLogger("debug", parsed.options.json ? kStandardError : kStandardOutput);
  Log = logger.get();
  // Help, a usage mistake and the version change nothing and leave no run log behind.
  if (parsed.outcome == ParsedOptions::Outcome::Parsed && parsed.positional.empty()) {
    static RunLog run_log;
    run_log.Start(std::chrono::system_clock::now());
    SetRunLog(&run_log);
  }

  deployment.started = env.clock->SteadyNow();
  auto result = deployment.HandleOptions();
  const auto took = env.clock->SteadyNow() - deployment.started;
  if (deployment.action_result) {
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(took);
    auto printed =
        printActionResult(*deployment.action_result, deployment.settings.get(), deployment.settings_checked,
                          result, duration);
    // A result that never arrived is no result: the run fails rather than end as if it had.
    if (!printed) {
      if (result) result = std::move(printed);
      else Log->Error(printed.error());
    }
  }
  if (!result) Log->Fatal(result.error());
  // Last, once the result is out: a run whose result could not be written has failed.
  if (const auto& f = deployment.finished)
    Log->Print(ActionSummaryText(f->action, f->outcome, f->dry_run, f->vcenter_address, took));
  // A development server thread may still be running; it must not hold the process open.
  ExitProcess(deployment.exit_status);
}

}  // namespace brivane
