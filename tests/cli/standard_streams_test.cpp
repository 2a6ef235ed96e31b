// How text reaches standard output and standard error: escaped on a
// terminal, byte for byte into a pipe or a file, and no failure when the
// reader has gone. How the standard streams and input files are waited on:
// a stop signal ends every wait of a command that stops at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "cli/arg_parser.h"
#include "cli/io.h"
#include "cli/signals.h"
#include "cli/stop_report.h"
#include "cli/terminal_text.h"
#include "test_files.h"

namespace korvex::cli {
namespace {

// What a hostile file may hold: a window title, a screen wipe, backspaces
// over text, C1 controls, a right-to-left override and bytes that are no
// UTF-8.
const std::string kHostile =
    "Disallow: /a\x1b]0;title\x07/b\x1b[2J\x08\x08x\xc2\x9b" "31m\xc2\x85/backup/\xe2\x80\xaelqs.pmud\xff\xc0\n\tend\n";
const std::string kHostileShown =
    "Disallow: /a\\x1b]0;title\\x07/b\\x1b[2J\\x08\\x08x\\u009b31m\\u0085/backup/\\u202elqs.pmud\\xff\\xc0\n\tend\n";

// A terminal that passes every byte through as written (no line-end
// translation), as a program sees one.
struct Terminal {
  int main = -1;
  int child = -1;
  Terminal() {
    EXPECT_EQ(::openpty(&main, &child, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(child, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(child, TCSANOW, &raw);
  }
  ~Terminal() {
    if (child >= 0) ::close(child);
    ::close(main);
  }
  // What was written to the terminal so far (it holds a few kilobytes).
  std::string shown() {
    ::close(child);
    child = -1;
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(main, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
};

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() { EXPECT_EQ(::pipe(&read_end), 0); }
  ~Pipe() {
    if (write_end >= 0) ::close(write_end);
    if (read_end >= 0) ::close(read_end);
  }
  std::string received() {
    ::close(write_end);
    write_end = -1;
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
};

// Puts `fd` in place of a standard stream for as long as it lives.
struct Redirect {
  int stream;
  int saved;
  Redirect(int stream_fd, int fd) : stream(stream_fd), saved(::dup(stream_fd)) { ::dup2(fd, stream_fd); }
  ~Redirect() {
    ::dup2(saved, stream);
    ::close(saved);
  }
};

using Write = Result<void> (*)(std::string_view);

struct Stream {
  const char* name;
  int fd;
  Write write;
  Result<void> (*write_styled)(const StyledText&);
};
const Stream kStreams[] = {
    {"standard output", STDOUT_FILENO, &write_stdout, &write_stdout},
    {"standard error", STDERR_FILENO, &write_stderr, &write_stderr},
};

TEST(StandardStreams, ATerminalGetsEscapedTextAPipeTheBytes) {
  for (const Stream& s : kStreams) {
    SCOPED_TRACE(s.name);
    {
      Terminal terminal;
      {
        Redirect to(s.fd, terminal.child);
        ASSERT_TRUE(s.write(kHostile).ok());
      }
      EXPECT_EQ(terminal.shown(), kHostileShown);
    }
    {
      Pipe pipe;
      {
        Redirect to(s.fd, pipe.write_end);
        ASSERT_TRUE(s.write(kHostile).ok());
      }
      EXPECT_EQ(pipe.received(), kHostile);
    }
  }
}

TEST(StandardStreams, TheToolsOwnStylesSurviveAndOnlyItsSpansAreEscaped) {
  StyledText text;
  text.add("error:", Style::error).add(" invalid value '").add("\x1b[2J\xe2\x80\xae", Style::invalid).add("'\n");
  for (const Stream& s : kStreams) {
    SCOPED_TRACE(s.name);
    {
      Terminal terminal;
      {
        Redirect to(s.fd, terminal.child);
        ASSERT_TRUE(s.write_styled(text).ok());
      }
      EXPECT_EQ(terminal.shown(), "\x1b[1m\x1b[31merror:\x1b[0m invalid value '\x1b[33m\\x1b[2J\\u202e\x1b[0m'\n");
    }
    {
      Pipe pipe;
      {
        Redirect to(s.fd, pipe.write_end);
        ASSERT_TRUE(s.write_styled(text).ok());
      }
      EXPECT_EQ(pipe.received(), "error: invalid value '\x1b[2J\xe2\x80\xae'\n");
    }
  }
}

TEST(StandardStreams, AStreamOfTheCLibraryIsShownTheSameWay) {
  {
    Terminal terminal;
    std::FILE* stream = ::fdopen(::dup(terminal.child), "w");
    ASSERT_NE(stream, nullptr);
    write_stream(stream, kHostile);
    std::fclose(stream);
    EXPECT_EQ(terminal.shown(), kHostileShown);
  }
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  write_stream(file, kHostile);
  std::rewind(file);
  std::string back(kHostile.size() + 1, '\0');
  back.resize(std::fread(back.data(), 1, back.size(), file));
  std::fclose(file);
  EXPECT_EQ(back, kHostile);
}

TEST(StandardStreams, AReaderThatLeftIsNoFailureAFullDeviceIs) {
  // As under the interpreter, which ignores the signal: the write itself
  // reports the closed pipe.
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // More than a pipe holds, on a terminal and off it.
  const std::string big(1 << 20, 'x');
  for (const Stream& s : kStreams) {
    SCOPED_TRACE(s.name);
    for (const bool styled : {false, true}) {
      Pipe pipe;
      ::close(pipe.read_end);
      pipe.read_end = -1;
      Redirect to(s.fd, pipe.write_end);
      StyledText text;
      text.add(big);
      const Result<void> written = styled ? s.write_styled(text) : s.write(big);
      EXPECT_TRUE(written.ok()) << written.error();
    }
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    {
      Redirect to(s.fd, full);
      const Result<void> written = s.write(big);
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(), "No space left on device");
    }
    ::close(full);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

using namespace std::chrono_literals;

// A wait that ended: its failure ("" for none).
struct Ended {
  std::string failure;
};

// Runs `wait` under a guard that stops at once, with SIGTERM received before
// the wait begins (the race of a signal just before a blocking call) or sent
// from another thread while it waits. A wait the stop has not ended after
// 540 s (no machine however loaded takes that long to see the stop) is ended
// from outside by `unblock`, which ends it otherwise than the stop does, so
// that a test of it fails, by its failure text, rather than hangs.
Ended wait_stopped(bool signal_before, const std::function<std::string()>& wait,
                   const std::function<void()>& unblock) {
  const StopSignals signals(StopRule::at_once);
  if (signal_before) ::raise(SIGTERM);
  std::atomic<bool> ended{false};
  std::thread signaller([&] {
    if (signal_before) return;
    std::this_thread::sleep_for(200ms);
    ::raise(SIGTERM);  // taken by this thread: the waiting one sees only the flag
  });
  std::thread watchdog([&] {
    const auto give_up = std::chrono::steady_clock::now() + 540s;
    while (!ended && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    if (!ended) unblock();
  });
  Ended out{wait()};
  ended = true;
  signaller.join();
  watchdog.join();
  return out;
}

std::string failure_of(const Result<std::string>& r) { return r ? std::string() : r.error(); }
std::string failure_of(const Result<void>& r) { return r ? std::string() : r.error(); }

TEST(StandardStreams, AStopSignalEndsEveryWaitOfACommandThatStopsAtOnce) {
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  const std::filesystem::path dir = fresh_temp_dir("waits");
  const std::string fifo = (dir / "robots.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "received before the wait" : "received during the wait");
    {
      SCOPED_TRACE("a FIFO no writer has opened: its open, then its read");
      const Ended e = wait_stopped(
          before, [&] { return failure_of(read_text_file(fifo)); },
          [&] { ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); });
      EXPECT_EQ(e.failure, "stopped by SIGTERM");
    }
    {
      SCOPED_TRACE("standard input held open by a silent writer");
      Pipe pipe;
      Ended e;
      {
        Redirect to(STDIN_FILENO, pipe.read_end);
        e = wait_stopped(
            before, [&] { return failure_of(read_standard_input()); },
            [&] {
              ::close(pipe.write_end);
              pipe.write_end = -1;
            });
      }
      EXPECT_EQ(e.failure, "stopped by SIGTERM");
    }
    {
      // Received before, the write is the stop's own line: it waits for
      // room a second, then gives up.
      SCOPED_TRACE("standard output into a pipe its reader does not read");
      Pipe pipe;
      const std::string fill(static_cast<std::size_t>(::fcntl(pipe.write_end, F_GETPIPE_SZ)), 'f');
      ASSERT_EQ(::write(pipe.write_end, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
      Ended e;
      {
        Redirect to(STDOUT_FILENO, pipe.write_end);
        e = wait_stopped(
            before, [&] { return failure_of(write_stdout(std::string(1 << 20, 'x'))); },
            [&] {
              ::close(pipe.read_end);
              pipe.read_end = -1;
            });
      }
      EXPECT_EQ(e.failure, "stopped by SIGTERM");
      if (pipe.read_end >= 0) {
        EXPECT_EQ(pipe.received(), fill);  // nothing after the stop
      }
    }
  }
  {
    SCOPED_TRACE("the stop's own line, where there is room for it");
    const StopSignals signals(StopRule::at_once);
    ::raise(SIGTERM);
    Pipe pipe;
    {
      Redirect to(STDERR_FILENO, pipe.write_end);
      EXPECT_EQ(report_stop(SIGTERM), 128 + SIGTERM);
    }
    EXPECT_EQ(pipe.received(), "korvex: stopped by SIGTERM\n");
  }
  std::filesystem::remove_all(dir);
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace korvex::cli
