#include "app/process_hardening.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brivane {
namespace {

// In a child, so that the test process itself stays debuggable.
TEST(HardenProcess, NoCoreDumpsAndNotDumpable) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HardenProcess();
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    const bool ok = prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "still dumpable or core limit not zero";
}

}  // namespace
}  // namespace brivane
