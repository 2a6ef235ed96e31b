// Files written whole: replaced by a rename, keeping the old file on any
// failure, following links, and writing pipes and devices in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "cli/io.h"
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
  // written, and so is the file an open descriptor stands for, in place.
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
  EXPECT_EQ(read_file(held), "new");
  EXPECT_EQ(stat_of(held).st_ino, inode);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"fifo", "held"}));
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

  // With room again both are replaced.
  fs::remove(dir_ / "filler");
  ASSERT_TRUE(write_outputs(pair).ok());
  EXPECT_EQ(read_file(dir_ / "meta.json"), "{}\n");
  EXPECT_EQ(read_file(dir_ / "robots.txt"), big);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"robots.txt", "meta.json"}));
}

}  // namespace
}  // namespace korvex::cli
