// The tool with its long waits shortened, for end-to-end tests; never shipped.
#include "app/command_line.h"
#include "app/run.h"

int main(int argc, char** argv) {
  brivane::RunEnv env;
  env.timings.settle = std::chrono::milliseconds(300);
  env.timings.poll_pause = std::chrono::milliseconds(100);
  env.timings.dev_wait = std::chrono::milliseconds(2000);
  env.timings.rest_limit = std::chrono::milliseconds(3000);
  env.timings.status_give_up = std::chrono::milliseconds(6000);
  return brivane::Main(brivane::CommandLineArguments(argc, argv), env);
}
