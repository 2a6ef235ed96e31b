// How text reaches standard output and standard error: escaped on a
// terminal, byte for byte into a pipe or a file, and no failure when the
// reader has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "cli/arg_parser.h"
#include "cli/io.h"
#include "cli/terminal_text.h"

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

}  // namespace
}  // namespace korvex::cli
