#pragma once
// Scratch folders and files the command-line tests make and read back.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace korvex::cli {

// An empty folder under the system's temporary one, named for `tag` and this
// process; anything a previous run left there is removed first.
inline std::filesystem::path fresh_temp_dir(std::string_view tag) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvex-" + std::string(tag) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The text of a gzip file's bytes, inflated until the stream ends or the
// bytes run out; `end` is how inflating must stop: Z_STREAM_END for a
// finished file, which must hold one whole member and nothing after it, or
// Z_BUF_ERROR for a file cut before its end (what a reader finds in one that
// was never finished: everything up to where the bytes end).
inline std::string gunzip_until(const std::string& bytes, int end) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, end);
  if (end == Z_STREAM_END) {
    EXPECT_EQ(z.avail_in, 0u) << "one member, nothing after it";
  }
  inflateEnd(&z);
  return out;
}

inline std::string gunzip(const std::string& bytes) { return gunzip_until(bytes, Z_STREAM_END); }

}  // namespace korvex::cli
