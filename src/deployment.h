#pragma once
// Entry point and run flow: options, banner, settings, dispatch to one action.
#include <memory>

#include "plugin.h"

namespace brivane {

struct DeploymentVcenterBrivane {
  std::unique_ptr<VCenterBrivanePlugin> Plugin;
};

// Builds the logger, runs the flow, picks the exit status.
int Main(int argc, char** argv, RunEnv env);

}  // namespace brivane
