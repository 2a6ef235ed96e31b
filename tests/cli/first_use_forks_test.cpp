// A program forks while another of its threads uses korvex for the first
// time in the process. What the library makes once per process (patterns,
// word sets, marker tables, the English dictionary and locale, the
// configuration memo, the stop state's exit hook) is made as it
// initialises, so a fork never finds one of them half made, and every
// child's own first use ends. Each round runs in a process of its own (this
// program again, running the one round), so that each round's use is a
// first one; the forks come back to back while the other thread works, and
// each fork holds the pattern compiler, so the thread is often caught inside
// a step that compiles.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "analysis/engine.h"
#include "cli/run.h"
#include "export/markdown.h"

extern char** environ;

// AddressSanitizer's allocator (clang 14's) takes no lock across a fork: a
// child forked while another thread allocates waits in its own first
// allocation for good, whatever the library does.
#if defined(__SANITIZE_ADDRESS__)
#define KORVEX_FORKS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEX_FORKS_UNDER_ASAN 1
#endif
#endif

namespace korvex {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 125;
constexpr int kForksPerRound = 8;  // 1,000 forks in all
constexpr int kSteps = 3;
constexpr const char* kRoundVariable = "KORVEX_FIRST_USE_ROUND";

// Comments with web addresses, domain names, a version number, an e-mail
// address and letters outside ASCII, a placeholder and a pattern in rule
// values: every fixed pattern, word set and table of the parser and the
// reconnaissance has a text to look at.
constexpr const char* kText =
    "# Shop robots, build 2.4.1, by webmaster@shop.example\n"
    "# Mirror: https://cdn.shop.example/assets and staging.shop.example.\n"
    "# \xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 Stra\xC3\x9F\x65 \xC4\xB0stanbul \xE2\x84\xAA\n"
    "User-agent: *\n"
    "Disallow: /yourdomain/admin\n"
    "Disallow: /*.php$\n"
    "Allow: /admin/public\n"
    "Sitemap: https://shop.example/sitemap.xml\n";

// The steps of a first use, in order; each ends the process on a failure.
void plain_analysis() {
  if (!analyse("User-agent: *\nDisallow: /x\n", Options{})) std::_Exit(4);
}

void full_analysis() {
  Options options;
  options.site_url = "https://shop.example/";
  Result<Analysis> analysis = analyse(kText, options);
  if (!analysis) std::_Exit(5);
  (void)report_markdown(analysis->report, *analysis->config, *analysis->locale);
}

void audit(const std::string& file) {
  const std::vector<std::string> argv = {"korvex", "audit", file, "--format", "json", "--out", "/dev/null"};
  if (cli::run_cli(argv) != 0) std::_Exit(6);
}

void steps(int from, int to, const std::string& file) {
  for (int step = from; step < to; ++step) {
    if (step == 0) plain_analysis();
    if (step == 1) full_analysis();
    if (step == 2) audit(file);
  }
}

// What became of a child: its exit code, or -1 when it had not ended by
// `deadline` (it is killed then).
int end_of(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// One round, in a process of its own: the thread takes the steps before
// the round's, then waits; the forks begin, and the thread, let go, takes
// the rest while they go on. Each child takes every step itself.
TEST(FirstUseForks, OneRound) {
  const char* round_text = std::getenv(kRoundVariable);
  if (round_text == nullptr) GTEST_SKIP() << "run by ForksDuringAFirstUseNeverHangTheChild";
  const int round = std::atoi(round_text);
  const int stage = round % kSteps;
  const std::string file = "/tmp/korvex-first-use-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(file) << kText;

  std::atomic<int> phase{0};  // 1: ready for the forks, 2: go
  std::thread user([&] {
    steps(0, stage, file);
    phase.store(1);
    while (phase.load() != 2) std::this_thread::yield();
    steps(stage, kSteps, file);
  });
  while (phase.load() != 1) std::this_thread::yield();
  phase.store(2);
  std::vector<pid_t> children;
  for (int i = 0; i < kForksPerRound; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      steps(0, kSteps, file);
      std::_Exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  user.join();
  // A child that has not finished its own first use in half a minute (it
  // takes a few milliseconds) never will.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int hung = 0;
  for (const pid_t pid : children) {
    const int end = end_of(pid, deadline);
    if (end == -1) ++hung;
    else EXPECT_EQ(end, 0) << "a child of round " << round << " failed its first use";
  }
  std::filesystem::remove(file);
  EXPECT_EQ(hung, 0) << hung << " of " << kForksPerRound << " children of round " << round
                     << " (forks from step " << stage << " on) never finished their first use";
}

TEST(FirstUseForks, ForksDuringAFirstUseNeverHangTheChild) {
  if (std::getenv(kRoundVariable) != nullptr) GTEST_SKIP() << "a round's own process";
#ifdef KORVEX_FORKS_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator is not kept whole across a fork";
#endif
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> failed;
  for (int round = 0; round < kRounds; ++round) {
    const std::string variable = std::string(kRoundVariable) + "=" + std::to_string(round);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=FirstUseForks.OneRound";
    std::string quiet = "--gtest_brief=1";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), quiet.data(), nullptr};
    // The round's report goes to a file, shown when the round fails.
    const std::string report = "/tmp/korvex-first-use-" + std::to_string(::getpid()) + "-round.out";
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    // Bounded below the suite's limit for a test: a round's own wait ends
    // within half a minute, and three failed rounds are enough to tell.
    const int end = end_of(pid, std::chrono::steady_clock::now() + 60s);
    std::filesystem::remove("/tmp/korvex-first-use-" + std::to_string(pid) + ".txt");
    if (end != 0) {
      std::ifstream in(report);
      const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      failed.push_back("round " + std::to_string(round) + (end == -1 ? " never ended" : " failed") + ":\n" + said);
    }
    std::filesystem::remove(report);
    if (failed.size() == 3) break;
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " rounds failed (of " << kRounds << "; the test stops at 3), the first: "
                              << (failed.empty() ? "" : failed.front());
}

}  // namespace
}  // namespace korvex
