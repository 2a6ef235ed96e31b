// The name resolver's thread when the system refuses it (a limit on the
// user's threads, RLIMIT_NPROC): every lookup says why, naming the error,
// as this side's failure; none fails for a library that was never set up.

#include <grp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/http_client.h"
#include "cli/resolver.h"

namespace korvex::cli {
namespace {

constexpr const char* kRefused = "cannot start the name resolver: Resource temporarily unavailable";

// In a forked child made another user (the limit binds no root), with a
// few threads started: the limit is then set at the count of the user's
// threads, and the threads look names up at once, again and again. The
// child's exit code says what they met: 0 when every lookup named the
// refused start.
int looked_up_under_a_thread_limit() {
  constexpr int kLookers = 6;
  constexpr int kRounds = 20;
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int finished = 0;
  std::atomic<int> wrong{0};
  std::vector<std::thread> lookers;
  for (int i = 0; i < kLookers; ++i) {
    lookers.emplace_back([&] {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
      }
      for (int round = 0; round < kRounds; ++round) {
        try {
          const NameLookup found =
              look_up_name("refused.invalid", std::chrono::steady_clock::now() + std::chrono::seconds(5));
          if (found.outcome != NameLookup::Outcome::failed || found.local_failure != kRefused) {
            std::fprintf(stderr, "lookup: outcome %d, status %d, \"%s\"\n", static_cast<int>(found.outcome),
                         found.status, found.local_failure.c_str());
            ++wrong;
          }
        } catch (const LocalFailure& e) {
          if (std::string(e.what()) != kRefused) {
            std::fprintf(stderr, "thrown: %s\n", e.what());
            ++wrong;
          }
        } catch (...) {
          ++wrong;
        }
      }
      // Ended only once all are done: a thread that ends gives its place
      // to the resolver's.
      std::unique_lock lock(mu);
      if (++finished == kLookers) cv.notify_all();
      cv.wait(lock, [&] { return finished == kLookers; });
    });
  }
  // This process and its threads are all the user has.
  const rlimit limit{static_cast<rlim_t>(kLookers + 1), static_cast<rlim_t>(kLookers + 1)};
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 11;

  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (std::thread& t : lookers) t.join();
  return wrong.load() == 0 ? 0 : 1;
}

TEST(Resolver, AThreadTheSystemRefusesIsNamedByEveryLookup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can become another user to meet the limit on threads";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(looked_up_under_a_thread_limit());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvex::cli
