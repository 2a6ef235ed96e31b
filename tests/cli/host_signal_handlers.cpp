// The test program stands for a program that hosts the tool: it has
// handlers of its own for SIGINT and SIGTERM. A stop signal a test raises
// is handed on to them once the command it stopped has ended; under the
// default action it would end the test process there. Tests that want
// another disposition set it themselves.
#include <gtest/gtest.h>
#include <signal.h>

namespace {

extern "C" void host_handler(int) {}

class HostSignalHandlers : public ::testing::Environment {
 public:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = host_handler;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGINT, SIGTERM}) {
      struct sigaction found {};
      if (sigaction(s, nullptr, &found) == 0 && found.sa_handler == SIG_DFL) sigaction(s, &action, nullptr);
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kHostSignalHandlers =
    ::testing::AddGlobalTestEnvironment(new HostSignalHandlers);

}  // namespace
