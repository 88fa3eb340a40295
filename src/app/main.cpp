#include "app/command_line.h"
#include "app/run.h"

int main(int argc, char** argv) {
  return brivane::Main(brivane::CommandLineArguments(argc, argv), brivane::RunEnv{});
}
