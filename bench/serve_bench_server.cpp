// The development package server alone, for the benchmark: serves ./plugin_<version>.zip from the
// working directory on port 443 until SIGTERM or SIGINT, then shuts down gracefully.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "base/context.h"
#include "devserver/development_server.h"
#include "logging/log.h"

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto logger = brivane::NewConsoleLogger("info", 2);
  brivane::Log = logger.get();
  brivane::Server server;
  server.URL = "127.0.0.1";
  server.Version = argc > 1 ? argv[1] : "bench";
  brivane::Context ctx;
  brivane::Result<void> result;
  std::thread serving([&] { result = server.Serve(ctx); });

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  (void)server.Shutdown(ctx);
  ctx.Cancel();
  serving.join();
  if (!result && result.error().kind != brivane::ErrorKind::Closed) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
