// Stop-signal guards: what each rule tells the code deep inside a command, a
// signal ignored by the caller left ignored, a guard made on a thread other
// than the main one leaving the process's handlers alone, a second signal
// inside a program, and the process's exit with a command running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cli/signals.h"

namespace korvex::cli {
namespace {

using Handler = void (*)(int);

Handler handler_of(int signal_number) {
  struct sigaction found {};
  EXPECT_EQ(sigaction(signal_number, nullptr, &found), 0);
  return found.sa_handler;
}

void set_handler(int signal_number, Handler handler) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(signal_number, &action, nullptr), 0);
}

std::atomic<int> g_program_hits{0};
extern "C" void program_handler(int) { g_program_hits.fetch_add(1); }

// The program's own handlers, as a host such as the interpreter has them,
// in place during each test; what the test program had before (its own
// host handlers, see host_signal_handlers.cpp) is put back after it, so the
// tests that run after these in the same process keep them.
class StopSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_program_hits = 0;
    ASSERT_EQ(sigaction(SIGINT, nullptr, &before_[0]), 0);
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &before_[1]), 0);
    set_handler(SIGINT, program_handler);
    set_handler(SIGTERM, program_handler);
  }
  void TearDown() override {
    EXPECT_EQ(sigaction(SIGINT, &before_[0], nullptr), 0);
    EXPECT_EQ(sigaction(SIGTERM, &before_[1], nullptr), 0);
  }

 private:
  struct sigaction before_[2] {};
};

TEST_F(StopSignalsTest, EachRuleTellsTheWorkInFlightWhetherToStop) {
  struct Case {
    const char* name;
    StopRule rule;
    int signal_number;
    int told_deep_inside;  // what stop_signal_received gives
  };
  const Case cases[] = {
      {"at once, SIGINT", StopRule::at_once, SIGINT, SIGINT},
      {"at once, SIGTERM", StopRule::at_once, SIGTERM, SIGTERM},
      {"after the work in flight, SIGINT", StopRule::after_work_in_flight, SIGINT, 0},
      {"after the work in flight, SIGTERM", StopRule::after_work_in_flight, SIGTERM, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const StopSignals guard(c.rule);
      EXPECT_NE(handler_of(c.signal_number), program_handler);
      EXPECT_EQ(guard.received(), 0);
      EXPECT_EQ(stop_signal_received(), 0);
      ASSERT_EQ(raise(c.signal_number), 0);
      EXPECT_EQ(guard.received(), c.signal_number);
      EXPECT_EQ(stop_signal_received(), c.told_deep_inside);
      // Delayed, not taken away: the program has not seen it yet.
      EXPECT_EQ(g_program_hits.load(), 0);
    }
    EXPECT_EQ(handler_of(SIGINT), program_handler);
    EXPECT_EQ(handler_of(SIGTERM), program_handler);
    // Once the command has stopped, the program's own handler takes it.
    EXPECT_EQ(g_program_hits.exchange(0), 1);
  }
}

TEST_F(StopSignalsTest, ASignalTheCallerIgnoresStaysIgnored) {
  for (const int ignored : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(ignored);
    const int other = ignored == SIGINT ? SIGTERM : SIGINT;
    set_handler(ignored, SIG_IGN);
    {
      const StopSignals guard;
      EXPECT_EQ(handler_of(ignored), SIG_IGN);
      EXPECT_NE(handler_of(other), program_handler);
      ASSERT_EQ(raise(ignored), 0);
      EXPECT_EQ(guard.received(), 0);
      EXPECT_EQ(stop_signal_received(), 0);
      ASSERT_EQ(raise(other), 0);
      EXPECT_EQ(guard.received(), other);
    }
    EXPECT_EQ(handler_of(ignored), SIG_IGN);
    EXPECT_EQ(handler_of(other), program_handler);
    // The one the guard took goes on to the program; the ignored one is
    // gone, as it would have been without the tool.
    EXPECT_EQ(g_program_hits.exchange(0), 1);
    set_handler(ignored, program_handler);
  }
}

TEST_F(StopSignalsTest, AGuardOffTheMainThreadLeavesTheProgramsHandlers) {
  std::thread([] {
    const StopSignals guard;
    EXPECT_EQ(handler_of(SIGINT), program_handler);
    EXPECT_EQ(handler_of(SIGTERM), program_handler);
    // raise() signals this very thread: the program's handler takes it.
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(g_program_hits.load(), 1);
    EXPECT_EQ(guard.received(), 0);
    EXPECT_EQ(stop_signal_received(), 0);
  }).join();
  EXPECT_EQ(handler_of(SIGINT), program_handler);

  // A guard of the main thread stops the main thread's command only: a
  // command run on another thread meanwhile is not told.
  const StopSignals guard;
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(stop_signal_received(), SIGTERM);
  int told_elsewhere = -1;
  std::thread([&] { told_elsewhere = stop_signal_received(); }).join();
  EXPECT_EQ(told_elsewhere, 0);
}

TEST_F(StopSignalsTest, InsideAProgramASecondSignalStopsTheCommandAtOnce) {
  // A crawl's guard: the first signal lets the work in flight finish; the
  // second reaches the guard's thread and its workers at once, never another
  // command's thread, and the program is not ended.
  {
    const StopSignals guard(StopRule::after_work_in_flight);
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(guard.at_once(), 0);
    EXPECT_EQ(stop_signal_received(), 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(guard.received(), SIGINT);
    EXPECT_EQ(guard.at_once(), SIGINT);
    EXPECT_EQ(stop_signal_received(), SIGINT);
    struct Case {
      const char* name;
      bool worker_of_the_command;
      int told;
    };
    for (const Case& c : {Case{"a worker of the command", true, SIGINT}, Case{"another thread", false, 0}}) {
      SCOPED_TRACE(c.name);
      int told = -1;
      std::thread([&] {
        const GuardedWorker worker(c.worker_of_the_command);
        told = stop_signal_received();
      }).join();
      EXPECT_EQ(told, c.told);
    }
  }
  EXPECT_EQ(handler_of(SIGINT), program_handler);
  EXPECT_EQ(handler_of(SIGTERM), program_handler);
  // Each signal goes on to the program once the command has stopped.
  EXPECT_EQ(g_program_hits.exchange(0), 2);
  // The next command starts afresh.
  const StopSignals next(StopRule::after_work_in_flight);
  EXPECT_EQ(next.at_once(), 0);
}

TEST_F(StopSignalsTest, TheSignalGoesOnToTheProgramsDispositionOnceTheCommandStopped) {
  // A signal that lands after the command's last look for a stop, while the
  // guards still live, is not lost: the program's handler takes it as the
  // outermost guard goes, not before.
  {
    const StopSignals outer(StopRule::at_once);
    {
      const StopSignals inner(StopRule::at_once);
      ASSERT_EQ(raise(SIGTERM), 0);
    }
    EXPECT_EQ(g_program_hits.load(), 0);
  }
  EXPECT_EQ(g_program_hits.exchange(0), 1);

  // The default action ends the process by the signal, once the command is
  // done; the tool's own command line ends with 128 + the signal instead,
  // and hands nothing on.
  struct Case {
    const char* name;
    bool command_line;
    int signal_number;
  };
  for (const Case& c : {Case{"a program, SIGTERM", false, SIGTERM}, Case{"a program, SIGINT", false, SIGINT},
                        Case{"the command line", true, SIGTERM}}) {
    SCOPED_TRACE(c.name);
    auto body = [&] {
      set_handler(c.signal_number, SIG_DFL);
      if (c.command_line) act_as_command_line();
      {
        const StopSignals guard(StopRule::after_work_in_flight);
        if (raise(c.signal_number) != 0 || guard.received() != c.signal_number) std::_Exit(3);
        constexpr char kLine[] = "the command stopped cleanly\n";
        (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
      }
      std::_Exit(0);
    };
    if (c.command_line)
      EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "the command stopped cleanly");
    else
      EXPECT_EXIT(body(), ::testing::KilledBySignal(c.signal_number), "the command stopped cleanly");
  }
}

TEST_F(StopSignalsTest, AChildForkedWhileACommandRunsStartsClean) {
  // The main thread runs a command, with nothing in flight yet and a set of
  // files begun; another thread of the program forks. The child has the
  // program's handlers, not the tool's, hears of no stop, carries none of
  // the command's progress, and waits for no command at its exit.
  const StopSignals guard(StopRule::after_work_in_flight);
  const NothingInFlight nothing_yet;
  begin_replacing();
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_NE(handler_of(SIGTERM), program_handler);
  pid_t child = -1;
  std::thread([&] {
    child = ::fork();
    if (child != 0) return;
    struct sigaction found {};
    int fault = 0;
    for (const int s : {SIGINT, SIGTERM})
      if (sigaction(s, nullptr, &found) != 0 || found.sa_handler != program_handler) fault = 10 + s;
    if (fault == 0 && stop_signal_received() != 0) fault = 2;
    if (fault == 0 && (raise(SIGTERM) != 0 || g_program_hits.load() != 1)) fault = 3;
    if (fault == 0 && replacements_begun() != 0) fault = 5;
    // A command of the child's own: once its work is in flight, a signal
    // lets that work finish.
    { const NothingInFlight reading_inputs; }
    if (fault == 0) {
      const StopSignals own(StopRule::after_work_in_flight);
      if (raise(SIGINT) != 0 || own.received() != SIGINT || stop_signal_received() != 0) fault = 6;
    }
    // A parent's command counted as running would hold this for seconds.
    const auto start = std::chrono::steady_clock::now();
    stop_commands_for_exit();
    if (fault == 0 && std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) fault = 4;
    ::_exit(fault);
  }).join();
  withdraw_replacing();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StopSignalsTest, AtExitEveryCommandStopsAndIsWaitedFor) {
  // A command on another thread, as a daemon thread of a program runs it:
  // the exit tells it to stop at once and waits until it has ended, so what
  // it does after the stop (here a line, a moment later) is done before the
  // process is gone.
  auto body = [] {
    std::atomic<bool> started{false};
    std::thread([&] {
      const StopSignals guard(StopRule::after_work_in_flight);
      started = true;
      while (stop_signal_received() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (guard.at_once() == 0 || !process_exiting()) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      constexpr char kLine[] = "the command ended\n";
      (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    }).detach();
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "the command ended");
}

}  // namespace
}  // namespace korvex::cli
