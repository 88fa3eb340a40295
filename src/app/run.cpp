#include "app/run.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "app/settings_file.h"
#include "app/console.h"
#include "base/context.h"
#include "base/file_io.h"
#include "base/scope_exit.h"
#include "base/interrupt_signals.h"
#include "base/log.h"
#include "app/options.h"
#include "app/process_hardening.h"
#include "devserver/development_server.h"
#include "deploy/package_source.h"
#include "base/trust_store.h"

namespace brivane {
namespace {

// The plain logger: the bare message on standard error, with a line end unless it has one.
void plainLog(std::string_view message) {
  static std::mutex mutex;
  std::string line(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mutex);
  (void)WriteAll(STDERR_FILENO, line);
}

constexpr const char* BANNER_RULE = "###########################################################\n";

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

Result<void> DeploymentVcenterBrivane::HandleOptions() {
  Log->Print(BANNER_RULE);
  Log->Print("########## Marlowick - vCenter Brivane Plugin ##############\n");
  Log->Print(BANNER_RULE);

  ParsedOptions parsed = ParseOptions(Args);
  if (parsed.outcome != ParsedOptions::Outcome::Parsed) {
    (void)WriteAll(STDERR_FILENO, parsed.message);
    ExitProcess(parsed.exit_status);
  }
  const Options& options = parsed.options;

  // Shared with the server thread, which may outlive this function until the process ends.
  auto ctx = std::make_shared<Context>();
  AtReturn cancel_context([ctx] { ctx->Cancel(); });

  std::shared_ptr<ConfFile> conf = ReadConfFile();

  std::shared_ptr<Server> server;
  // Kept until the normal shutdown below is over: an interrupt meanwhile shuts down as well.
  Interrupts::Action shutdown_on_interrupt;
  std::optional<AtReturn> shutdown_server;
  if (options.dev) {
    server = CreateServer(options.version.empty() ? conf->Version : options.version);
    if (!server) Log->Fatal("Failed to start dev server");
    // An interrupt ends the run as its end does: downloads in progress may finish first.
    shutdown_on_interrupt = ProcessInterrupts().OnInterrupt([server, ctx] { (void)server->Shutdown(*ctx); });
    plainLog("[DEBUG] Starting dev server...");
    std::thread([server, ctx] {
      auto served = server->Serve(*ctx);
      if (!served && served.error().kind != ErrorKind::kClosed) Log->Fatal(served.error());
      Log->Info("Server closed");
    }).detach();
    shutdown_server.emplace([server, ctx] { (void)server->Shutdown(*ctx); });
    // An install probes the server's certificate on port 443 before long: be there first. When
    // the server cannot listen, its task ends the run with the reason meanwhile.
    (void)server->WaitUntilListening(Env.timings.probe_limit);
    plainLog("OK");
  }

  if (server) {
    conf->Server = "https://" + server->URL;
  } else if (conf->Server.empty()) {
    conf->Server = DEFAULT_SERVER;
  }

  if (!options.version.empty()) conf->Version = options.version;
  if (!options.user.empty()) conf->Username = options.user;
  if (!options.pass.empty()) conf->Password = options.pass;
  if (!options.url.empty()) conf->Uri = options.url;

  if (!parsed.positional.empty()) {
    const std::string& first = parsed.positional.front();
    ShowMessage();
    if (first == "help") return {};
    Log->Print("Unknown option " + first + " You may use $ vcenter-brivane -help\n");
    return Fail("unknown option");
  }

  // Before any connection, and before the prompts and the echo show the address.
  TRY(CheckSettings(*conf));
  auto trust = TrustStore::Load(conf->CaFile);
  if (!trust)
    return Fail("The setting caFile in vmware.json names a file that cannot be used: " + trust.error().message);

  auto console = NewConsole();
  TRY(CompleteConfFile(*conf, *console));
  conf->TrimUri();
  TRY(CheckVcenterAddress(conf->Uri));
  PrintSettings(*conf);

  if (!options.install && !options.uninstall && !options.upgrade && !options.dev) {
    ShowMessage();
    return {};
  }

  Plugin = CreatePlugin(*ctx, conf, Env, *trust);
  // vCenter is shown the certificate this tool's own server loaded: nothing to probe.
  if (server) Plugin->PackageServerThumbprint = server->CertificateThumbprint();

  if (options.install) {
    Log->Print("vCenter Brivane Plugin is going to be installed.\n");
    return Plugin->Install(*ctx);
  }
  if (options.uninstall) {
    Log->Print("vCenter Brivane Plugin is going to be uninstalled.\n");
    return Plugin->Uninstall(*ctx, false);
  }
  if (options.upgrade) {
    Log->Print("vCenter Brivane Plugin is going to be upgraded.\n");
    return Plugin->Upgrade(*ctx);
  }
  plainLog("[Server] Wait for installation vCenter Brivane Plugin...");
  Env.clock->SleepFor(Env.timings.dev_wait);
  Log->Print("OK\n");
  return {};
}

int Main(int argc, char** argv, RunEnv env) {
  // First, while this is the only thread: every thread made later leaves the signals to the watcher.
  WatchInterruptSignals();
  HardenProcess();
  static std::unique_ptr<LoggerInterface> logger = NewConsoleLogger("debug");
  Log = logger.get();

  DeploymentVcenterBrivane deployment;
  deployment.Args.assign(argv, argv + argc);
  deployment.Env = env;
  auto result = deployment.HandleOptions();
  if (!result) Log->Fatal(result.error());
  // A development server thread may still be running; it must not hold the process open.
  ExitProcess(0);
}

}  // namespace brivane
