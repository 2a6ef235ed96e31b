// Files written whole: replaced by a rename, keeping the old file (and its
// owner) on any failure, following links, writing pipes and devices in
// place, replacing several files all or none, abandoned on a stop signal
// until the first file changes and finished after.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "cli/io.h"
#include "cli/signals.h"
#include "cli/stop_report.h"
#include "test_files.h"

namespace korvex::cli {
namespace {

namespace fs = std::filesystem;

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fresh_temp_dir("io"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WholeFile, ReplacedByANewFileThatKeepsTheOldBits) {
  // The bits a plain create gives under this process's umask.
  const int plain = ::open((dir_ / "plain").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(plain, 0);
  ::close(plain);
  ASSERT_TRUE(write_output((dir_ / "new").string(), "fresh").ok());
  EXPECT_EQ(read_file(dir_ / "new"), "fresh");
  EXPECT_EQ(stat_of(dir_ / "new").st_mode, stat_of(dir_ / "plain").st_mode);

  for (const mode_t mode : {0600, 0640, 0755, 0444, 04750}) {
    SCOPED_TRACE(mode);
    const fs::path file = dir_ / "kept";
    fs::remove(file);
    std::ofstream(file) << "a much longer old text than the new one";
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    const ino_t old_inode = stat_of(file).st_ino;
    // A reader holding the old file keeps reading the old text.
    std::ifstream reader(file);
    const Result<void> r = write_output(file.string(), "new");
    if (mode == 0444 && ::geteuid() != 0) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(stat_of(file).st_mode & 07777, mode);
    EXPECT_NE(stat_of(file).st_ino, old_inode);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "a much longer old text than the new one");
  }
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"plain", "new", "kept"}));
}

TEST_F(WholeFile, LinksAreFollowedAndKept) {
  fs::create_directories(dir_ / "real");
  fs::create_directories(dir_ / "links");
  const struct {
    const char* name;
    const char* link;    // under links/
    const char* target;  // what the link holds
    const char* file;    // the file replaced, under the test folder
  } cases[] = {
      {"absolute", "abs", "", "real/a"},
      {"relative", "rel", "../real/b", "real/b"},
      {"chain", "chain", "rel2", "real/c"},
      {"dangling", "dangling", "../real/missing", "real/missing"},
  };
  fs::create_symlink("../real/c", dir_ / "links" / "rel2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / c.file;
    const std::string target = *c.target ? std::string(c.target) : file.string();
    if (std::string(c.name) != "dangling") {
      std::ofstream(file) << "old";
      ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    }
    fs::create_symlink(target, dir_ / "links" / c.link);
    const Result<void> r = write_output((dir_ / "links" / c.link).string(), "new text");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(fs::is_symlink(dir_ / "links" / c.link));
    EXPECT_EQ(fs::read_symlink(dir_ / "links" / c.link).string(), target);
    EXPECT_EQ(read_file(file), "new text");
    if (std::string(c.name) != "dangling") {
      EXPECT_EQ(stat_of(file).st_mode & 07777, 0604u);
    }
  }
  EXPECT_EQ(names_in(dir_ / "real"), (std::set<std::string>{"a", "b", "c", "missing"}));
  EXPECT_EQ(names_in(dir_ / "links"), (std::set<std::string>{"abs", "rel", "rel2", "chain", "dangling"}));
}

TEST_F(WholeFile, PipesDevicesAndOpenFilesAreWrittenInPlace) {
  // A named pipe: its reader gets the text and the pipe stays a pipe.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string from_fifo;
  std::thread reader([&] { from_fifo = read_file(fifo); });
  const Result<void> to_fifo = write_output(fifo.string(), "through the pipe");
  reader.join();
  ASSERT_TRUE(to_fifo.ok()) << to_fifo.error();
  EXPECT_EQ(from_fifo, "through the pipe");
  EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));

  ASSERT_TRUE(write_output("/dev/null", "nothing").ok());
  EXPECT_TRUE(S_ISCHR(stat_of("/dev/null").st_mode));

  // A descriptor's own name, as /dev/stdout is: an anonymous pipe is
  // written, and so is the file an open descriptor stands for, through the
  // descriptor where it stands: never truncated nor replaced.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const Result<void> to_pipe = write_output("/dev/fd/" + std::to_string(ends[1]), "down the pipe");
  ::close(ends[1]);
  ASSERT_TRUE(to_pipe.ok()) << to_pipe.error();
  char buffer[64];
  const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
  ::close(ends[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "down the pipe");

  const fs::path held = dir_ / "held";
  std::ofstream(held) << "old text";
  const ino_t inode = stat_of(held).st_ino;
  const int fd = ::open(held.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const Result<void> to_held = write_output("/proc/self/fd/" + std::to_string(fd), "new");
  ::close(fd);
  ASSERT_TRUE(to_held.ok()) << to_held.error();
  EXPECT_EQ(read_file(held), "new text");
  EXPECT_EQ(stat_of(held).st_ino, inode);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"fifo", "held"}));
}

TEST_F(WholeFile, AReplacedFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  for (const mode_t mode : {0640, 04750, 02750}) {
    SCOPED_TRACE(mode);
    const fs::path file = dir_ / "owned";
    std::ofstream(file) << "old";
    ASSERT_EQ(::chown(file.c_str(), 4242, 4343), 0);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    const Result<void> r = write_output(file.string(), "new");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(file), "new");
    const struct stat st = stat_of(file);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"owned"}));
}

// A snapshot's two files: when the second cannot be written (a link to a
// full device), the first is not replaced either.
TEST_F(WholeFile, SeveralFilesAreReplacedAllOrNone) {
  std::ofstream(dir_ / "robots.txt") << "old rules";
  ASSERT_EQ(::symlink("/dev/full", (dir_ / "meta.json").c_str()), 0);
  const OutputFile pair[] = {{(dir_ / "robots.txt").string(), "new rules"}, {(dir_ / "meta.json").string(), "{}\n"}};
  const Result<void> r = write_outputs(pair);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No space left on device");
  EXPECT_EQ(read_file(dir_ / "robots.txt"), "old rules");
  EXPECT_TRUE(fs::is_symlink(dir_ / "meta.json"));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"robots.txt", "meta.json"}));

  // Staged files wait for their commit; those never committed are removed.
  {
    StagedOutputs staged;
    const OutputFile one[] = {{(dir_ / "robots.txt").string(), "staged rules"}};
    ASSERT_TRUE(staged.stage(one).ok());
    EXPECT_EQ(read_file(dir_ / "robots.txt"), "old rules");
    EXPECT_EQ(names_in(dir_).size(), 3u);
  }
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"robots.txt", "meta.json"}));
  EXPECT_EQ(read_file(dir_ / "robots.txt"), "old rules");
}

// Runs `body` in a child process as the user nobody, without root's
// privileges; returns what it wrote to its pipe, or why it could not run.
template <class Body>
std::string as_nobody(Body body) {
  int ends[2];
  if (::pipe(ends) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    std::string said = "cannot become nobody";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0)
      said = body();
    if (::write(ends[1], said.data(), said.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(ends[1]);
  const std::string said = read_file("/proc/self/fd/" + std::to_string(ends[0]));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return said;
}

// Another user's file that this process may write, where the folder takes no
// new file (no write permission) or refuses the rename (a sticky folder such
// as /tmp): written in place, keeping its owner. A file that may not be
// written stays refused, and so do the files written with it.
TEST_F(WholeFile, AnotherUsersFileIsWrittenInPlaceWhereTheFolderRefusesTheRename) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root to make";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const struct {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    mode_t file_mode;
    const char* outcome;  // "" for success, else the error
  } cases[] = {
      {"sticky", 01777, 0, 0666, ""},
      {"closed", 0755, 0, 0666, ""},
      {"read-only", 0755, 65534, 0644, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    const fs::path file = folder / "shared.txt";
    std::ofstream(file) << "old text, longer than the new";
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    const ino_t inode = stat_of(file).st_ino;
    const std::string said = as_nobody([&] {
      const Result<void> r = write_output(file.string(), "new text");
      return r ? std::string() : r.error();
    });
    EXPECT_EQ(said, c.outcome);
    EXPECT_EQ(read_file(file), *c.outcome ? "old text, longer than the new" : "new text");
    const struct stat st = stat_of(file);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_mode & 07777, c.file_mode);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"shared.txt"}));
  }

  // The pair with a file this process may not write: neither is replaced.
  const fs::path own = dir_ / "read-only" / "robots.txt";
  std::ofstream(own) << "old rules";
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  const std::string said = as_nobody([&] {
    const OutputFile pair[] = {{own.string(), "new rules"}, {(dir_ / "read-only" / "shared.txt").string(), "{}"}};
    const Result<void> r = write_outputs(pair);
    return r ? std::string() : r.error();
  });
  EXPECT_EQ(said, "Permission denied");
  EXPECT_EQ(read_file(own), "old rules");
  EXPECT_EQ(names_in(dir_ / "read-only"), (std::set<std::string>{"shared.txt", "robots.txt"}));
}

// A stop signal that arrives before any file has changed abandons the
// write: no file is replaced, the new ones are removed, and a pipe gets no
// more text; so does one received before the write began, which its command
// then reports. A write that finishes on a stop (crawl and track close their
// outputs) goes on.
TEST_F(WholeFile, AStopSignalAbandonsTheWrite) {
  const fs::path a = dir_ / "a.txt", b = dir_ / "b.txt";
  const struct {
    const char* name;
    OnStop on_stop;
    bool abandoned;
  } cases[] = {{"abandon", OnStop::abandon, true}, {"finish", OnStop::finish, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StopSignals signals;  // forgets the last case's signal
    std::ofstream(a) << "old a";
    std::ofstream(b) << "old b";
    StagedOutputs staged(c.on_stop);
    const OutputFile pair[] = {{a.string(), "new a"}, {b.string(), "new b"}};
    ASSERT_TRUE(staged.stage(pair).ok());
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(stop_signal_received(), SIGINT);
    const Result<void> r = staged.commit();
    EXPECT_EQ(r.ok(), !c.abandoned);
    if (c.abandoned) {
      EXPECT_EQ(r.error(), "stopped by SIGINT");
    }
    EXPECT_EQ(read_file(a), c.abandoned ? "old a" : "new a");
    EXPECT_EQ(read_file(b), c.abandoned ? "old b" : "new b");
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt"}));
    // Received before the write began.
    const Result<void> after = write_output(a.string(), "after", c.on_stop);
    EXPECT_EQ(after.ok(), !c.abandoned);
    EXPECT_EQ(read_file(a), c.abandoned ? "old a" : "after");
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt"}));
  }
}

// Has the kernel send this process `signal_number` the moment an entry of
// `folder` changes as `events` (DN_*) say, once: a real signal that lands
// between two exact steps of a write. The notice lasts while the returned
// descriptor is open.
int signal_on_change(const fs::path& folder, long events, int signal_number) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fcntl(fd, F_SETSIG, signal_number) != 0 || ::fcntl(fd, F_NOTIFY, events) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "Stopped" means nothing was written. A stop that lands before the first
// file is replaced (before the write, or while the new file is written)
// leaves every old file and is the command's outcome, 128 + the signal. One
// that lands once a file has changed (after the first rename of a pair,
// after the rename while the folder is flushed) finds the set finished:
// every file new, and the command's own result. A file named by an open
// descriptor is a stream, as standard output is: a stop cuts it between
// pieces, and nothing more is written.
TEST_F(WholeFile, AStopLandingAtEachStepOfAWrite) {
  const std::string big_old(3000, 'o');
  // Larger than one piece of a write, so a write cut between pieces shows.
  const std::string big_new(3 << 20, 'n');
  const struct {
    const char* name;
    long events;       // DN_* that send the signal; 0 to send it just before the write
    bool pair;         // a.txt and b.txt together, else a.txt alone
    bool in_place;     // a.txt written through /proc/self/fd, where it stands
    bool replaced;
  } cases[] = {
      {"before the write", 0, false, false, false},
      {"while the new file is written", DN_CREATE, true, false, false},
      {"between the renames of a pair", DN_RENAME, true, false, true},
      {"after the rename, while the folder is flushed", DN_RENAME, false, false, true},
      {"once a descriptor's file has begun to change", DN_MODIFY, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path a = dir_ / "a.txt", b = dir_ / "b.txt";
    std::ofstream(a) << big_old;
    std::ofstream(b) << "old b";
    const int held = c.in_place ? ::open(a.c_str(), O_RDWR) : -1;
    const std::string a_path = c.in_place ? "/proc/self/fd/" + std::to_string(held) : a.string();
    const OutputFile files[] = {{a_path, big_new}, {b.string(), "new b"}};
    const Result<int> code = run_stopping_at_once([&]() -> Result<int> {
      int notice = -1;
      if (c.events == 0) {
        ::raise(SIGTERM);
      } else if (notice = signal_on_change(dir_, c.events, SIGTERM); notice < 0) {
        return make_error(std::string("directory notices: ") + std::strerror(errno));
      }
      const Result<void> w = write_outputs(std::span(files, c.pair ? 2 : 1));
      if (notice >= 0) ::close(notice);
      if (!w) return make_error(w.error());
      return 0;
    });
    if (held >= 0) ::close(held);
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, c.replaced ? 0 : 128 + SIGTERM);
    if (c.in_place) {
      // Cut between pieces: the first of them, over the old text, and no more.
      const std::string got = read_file(a);
      EXPECT_TRUE(got.size() > big_old.size() && got.size() < big_new.size() && big_new.starts_with(got))
          << got.size() << " bytes";
    } else {
      EXPECT_TRUE(read_file(a) == (c.replaced ? big_new : big_old)) << read_file(a).size() << " bytes";
    }
    EXPECT_EQ(read_file(b), c.pair && c.replaced ? "new b" : "old b");
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt"}));
  }
}

TEST_F(WholeFile, AStopSignalEndsALargeWriteBetweenPieces) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const StopSignals signals;
  const std::string text(16 << 20, 'x');
  std::size_t got = 0;
  // The reader sends the signal once the text has begun to come, then reads
  // until the writer closes its end.
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      if (got == 0) ::raise(SIGTERM);
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const Result<void> r = write_output(fifo.string(), text);
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stopped by SIGTERM");
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, text.size());
}

// A small file system of its own, mounted for the test and unmounted after.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    dir_ = fresh_temp_dir("io-full");
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      const int error = errno;
      fs::remove_all(dir_);
      if (error == EPERM) GTEST_SKIP() << "mounting is not allowed here";
      FAIL() << "mount: " << std::strerror(error);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(::umount2(dir_.c_str(), MNT_DETACH), 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Fills the file system, then frees `spare` bytes of it.
  void fill(std::size_t spare) {
    const fs::path filler = dir_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    off_t size = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    ::close(fd);
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::truncate(filler.c_str(), size - static_cast<off_t>(spare)), 0);
  }
  fs::path dir_;
  bool mounted_ = false;
};

TEST_F(FullDisk, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const std::string old_text = "User-agent: *\nDisallow: /private\n";
  const std::string old_meta = "{\"bytes\": 33}\n";
  std::ofstream(dir_ / "robots.txt") << old_text;
  std::ofstream(dir_ / "meta.json") << old_meta;
  ASSERT_EQ(::chmod((dir_ / "robots.txt").c_str(), 0640), 0);
  fill(8192);
  const std::string big(64 * 1024, 'x');

  const Result<void> one = write_output((dir_ / "robots.txt").string(), big);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error(), "No space left on device");

  // Two files together: the small first one fits, the second does not, and
  // neither replaces its old file.
  const OutputFile pair[] = {{(dir_ / "meta.json").string(), "{}\n"}, {(dir_ / "robots.txt").string(), big}};
  const Result<void> both = write_outputs(pair);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error(), "No space left on device");

  EXPECT_EQ(read_file(dir_ / "robots.txt"), old_text);
  EXPECT_EQ(read_file(dir_ / "meta.json"), old_meta);
  EXPECT_EQ(stat_of(dir_ / "robots.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"robots.txt", "meta.json", "filler"}));

  // Through the name of an open descriptor (a log the shell appends to),
  // the text goes on as a stream after what the file held, as far as it
  // fits, and the failure is told.
  const int log = ::open((dir_ / "build.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(log, 0);
  fs::remove(dir_ / "filler");
  ASSERT_EQ(::write(log, "earlier\n", 8), 8);
  fill(8192);
  const Result<void> streamed = write_output("/proc/self/fd/" + std::to_string(log), big);
  ::close(log);
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error(), "No space left on device");
  EXPECT_TRUE(read_file(dir_ / "build.log").starts_with("earlier\nxxx"));
  fs::remove(dir_ / "build.log");

  // With room again both are replaced.
  fs::remove(dir_ / "filler");
  ASSERT_TRUE(write_outputs(pair).ok());
  EXPECT_EQ(read_file(dir_ / "meta.json"), "{}\n");
  EXPECT_EQ(read_file(dir_ / "robots.txt"), big);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"robots.txt", "meta.json"}));
}

}  // namespace
}  // namespace korvex::cli

namespace korvex::cli {
namespace {

// Every spelling of one of the process's own descriptors, a link to one
// included, names that descriptor; a name of any other file names none.
TEST_F(WholeFile, EverySpellingOfAnOwnDescriptorNamesIt) {
  const fs::path to_stdout = dir_ / "to-stdout", to_stderr = dir_ / "to-stderr", plain = dir_ / "plain.txt";
  fs::create_symlink("/dev/stdout", to_stdout);
  fs::create_symlink("/proc/self/fd/2", to_stderr);
  std::ofstream(plain) << "x";
  const std::string pid = std::to_string(::getpid());
  // Another thread's own folder of descriptors holds the same table.
  std::string other_thread;
  std::thread([&] { other_thread = "/proc/" + pid + "/task/" + std::to_string(::gettid()) + "/fd/1"; }).join();
  std::string running_thread;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    running_thread = "/proc/" + pid + "/task/" + std::to_string(::gettid()) + "/fd/1";
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (running_thread.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const struct {
    std::string path;
    std::optional<int> fd;
  } cases[] = {
      {"/dev/stdout", 1},
      {"/dev//stdout", 1},
      {"/dev/./stdout", 1},
      {"/dev/fd/../fd/1", 1},
      {"/proc/thread-self/fd/1", 1},
      {"/proc/" + pid + "/fd/1", 1},
      {running_thread, 1},
      {to_stdout.string(), 1},
      {to_stderr.string(), 2},
      {"/dev/stdin", 0},
      {plain.string(), std::nullopt},
      {"/dev/null", std::nullopt},
      {"/proc/1/fd/1", std::nullopt},  // another process's
      {"/proc/self/fd/999", std::nullopt},  // not open
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(own_descriptor(c.path), c.fd);
  }
  done = true;
  runner.join();
}

// Roles of one run naming one regular file are refused, however it is
// named; pipes, devices and two inputs are not.
TEST_F(WholeFile, TwoRolesNamingOneFileAreRefused) {
  const fs::path list = dir_ / "list.txt", link = dir_ / "link.txt", hard = dir_ / "hard.txt";
  std::ofstream(list) << "a.example\n";
  fs::create_symlink(list, link);
  fs::create_hard_link(list, hard);
  const fs::path was = fs::current_path();
  fs::current_path(dir_);
  const struct {
    std::vector<FileRole> roles;
    std::string outcome;  // "" for none
  } cases[] = {
      {{{"list.txt", list.string(), false}, {"out", list.string(), true}}, "list.txt and out name the same file"},
      {{{"list.txt", list.string(), false}, {"link", link.string(), true}}, "list.txt and link name the same file"},
      {{{"list.txt", list.string(), false}, {"hard", hard.string(), true}}, "list.txt and hard name the same file"},
      {{{"a", "new.gz", true}, {"b", "./new.gz", true}}, "a and b name the same file"},
      {{{"a", (dir_ / "new.gz").string(), true}, {"b", "new.gz", true}}, "a and b name the same file"},
      {{{"a", "dangling", true}, {"b", "new.gz", true}}, "a and b name the same file"},
      {{{"list.txt", list.string(), false}, {"link", link.string(), false}}, ""},  // two inputs
      {{{"a", "/dev/null", true}, {"b", "/dev/null", true}}, ""},
      {{{"a", "new.gz", true}, {"b", "other.gz", true}}, ""},
  };
  fs::create_symlink("new.gz", dir_ / "dangling");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    const Result<void> r = refuse_shared_files(c.roles);
    EXPECT_EQ(r ? std::string() : r.error(), c.outcome);
  }
  fs::current_path(was);
  EXPECT_EQ(read_file(list), "a.example\n");
}

// Runs `staged` then `commit` in a child process as the user nobody, and
// `between` in this process after the first and before the second; what
// the commit said ("" for success), or why it could not run.
std::string staged_as_nobody(const std::function<std::string()>& stage, const std::function<void()>& between,
                             const std::function<std::string()>& commit) {
  int told[2], go[2], said[2];
  if (::pipe(told) != 0 || ::pipe(go) != 0 || ::pipe(said) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(told[0]);
    ::close(go[1]);
    ::close(said[0]);
    std::string outcome = "cannot become nobody";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      outcome = stage();
      char byte = 's';
      if (outcome.empty() && ::write(told[1], &byte, 1) == 1 && ::read(go[0], &byte, 1) == 1) outcome = commit();
    }
    if (::write(said[1], outcome.data(), outcome.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(said[1]);
  ::close(go[0]);
  char byte = 0;
  if (::read(told[0], &byte, 1) == 1) {
    between();
    if (::write(go[1], &byte, 1) != 1) return "write failed";
  }
  ::close(go[1]);
  const std::string outcome = read_file("/proc/self/fd/" + std::to_string(said[0]));
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (const int fd : {told[0], said[0]}) ::close(fd);
  return outcome;
}

// Between the check of a file written in place and its opening, the file is
// swapped for a link to another file (a rename with exchange, as a hostile
// user would): the write refuses it and the other file keeps its text.
// Before, the name was opened again with its links followed and the other
// file was overwritten. A regular file swapped for a FIFO is refused too,
// at once: no reader is waited for where a file was found (before, the
// commit waited for good).
TEST_F(WholeFile, AFileSwappedForALinkBetweenItsCheckAndItsOpeningIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root to make";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
  ASSERT_EQ(::chown(victim.c_str(), 4243, 4243), 0);
  const fs::path swap = dir_ / "swap";
  struct Case {
    const char* kind;
    bool fifo_found;    // the destination is a FIFO when checked
    bool fifo_swapped;  // what takes its place is a FIFO rather than a link
  };
  for (const Case c : {Case{"another user's file, written in place", false, false}, Case{"a FIFO", true, false},
                       Case{"another user's file swapped for a FIFO", false, true}}) {
    SCOPED_TRACE(c.kind);
    fs::remove_all(dir_ / "shared");
    fs::remove(swap);
    const fs::path folder = dir_ / "shared";
    fs::create_directories(folder);
    const fs::path out = folder / "report.json";
    if (c.fifo_found) {
      ASSERT_EQ(::mkfifo(out.c_str(), 0666), 0);
    } else {
      std::ofstream(out) << "old report";
      ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
      ASSERT_EQ(::chown(out.c_str(), 4242, 4242), 0);
    }
    // Root's folder: nobody may write the file in it, not make one.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    if (c.fifo_swapped) {
      ASSERT_EQ(::mkfifo(swap.c_str(), 0666), 0);
      ASSERT_EQ(::chmod(swap.c_str(), 0666), 0);
    } else {
      fs::create_symlink(victim, swap);
    }
    StagedOutputs* staged = nullptr;
    const OutputFile file{out.string(), "new report"};
    const std::string said = staged_as_nobody(
        [&] {
          staged = new StagedOutputs(OnStop::finish);
          const Result<void> r = staged->stage(std::span<const OutputFile>(&file, 1));
          return r ? std::string() : "stage: " + r.error();
        },
        [&] {
          ASSERT_EQ(::renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, out.c_str(), RENAME_EXCHANGE), 0);
        },
        [&] {
          // A commit that waits for a reader is ended, and says nothing.
          ::alarm(30);
          const Result<void> r = staged->commit();
          return r ? std::string("written") : r.error();
        });
    EXPECT_EQ(said, "was replaced while it was being opened; not written");
    EXPECT_EQ(read_file(victim), "precious");
    if (c.fifo_swapped) {
      EXPECT_TRUE(fs::is_fifo(out));
      EXPECT_EQ(read_file(swap), "old report");
    } else {
      EXPECT_TRUE(fs::is_symlink(out));
    }
  }
}

// In a sticky folder writable by all, a folder on the way to the outputs is
// swapped again and again (a rename with exchange, as a hostile user would)
// with another user's link to a folder of root's. Each write lands in the
// folder itself, whatever its name when reached, or is refused naming the
// link; nothing is ever written through the link, and no write fails for
// the swap. Before, the folders on the way were looked at by path and
// opened by path again: the link swapped in between was followed, and the
// root's file behind it replaced, or the write failed.
TEST_F(WholeFile, AFolderOnTheWaySwappedForALinkIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs root to make";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const fs::path shared = dir_ / "shared", victim = dir_ / "victim", folder = shared / "d", link = shared / "l";
  fs::create_directories(folder);
  fs::create_directories(victim);
  std::ofstream(victim / "out.txt") << "precious";
  std::ofstream(folder / "out.txt") << "old report";
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_symlink(victim, link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    const Result<void> replaced = write_output((folder / "out.txt").string(), "report");
    if (replaced)
      ++written;
    else
      EXPECT_NE(replaced.error().find(kStickyLinkRefused), std::string::npos) << replaced.error();
    const Result<OpenedOutput> census = open_output((folder / "census.gz").string(), false);
    if (census)
      ::close(census->fd);
    else
      EXPECT_NE(census.error().find(kStickyLinkRefused), std::string::npos) << census.error();
  }
  done = true;
  swapper.join();
  EXPECT_GT(written, 0);
  EXPECT_EQ(read_file(victim / "out.txt"), "precious");
  EXPECT_FALSE(fs::exists(victim / "census.gz"));
}


}  // namespace
}  // namespace korvex::cli
