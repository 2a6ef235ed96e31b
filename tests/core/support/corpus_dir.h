#pragma once
// Where the real robots.txt files live, for the tests and the benchmarks
// alike: the folder named by KORVEX_CORPUS when it is set, else the sample
// shipped in tests/data/robots. A file named by its test or benchmark is read
// from the sample, which always holds it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "util/unicode.h"

namespace korvex::robots_corpus {

inline std::filesystem::path sample_dir() { return std::filesystem::path(KORVEX_SOURCE_DIR) / "tests/data/robots"; }

inline std::filesystem::path corpus_dir() {
  const char* env = std::getenv("KORVEX_CORPUS");
  if (env != nullptr && *env != '\0') return env;
  return sample_dir();
}

// A file of the shipped sample by name.
inline std::filesystem::path sample_file(const std::string& name) { return sample_dir() / name; }

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A file as the front ends hand it to the engine: UTF-8 with undecodable
// bytes replaced.
inline std::string read_decoded(const std::filesystem::path& path) {
  return unicode::decode_utf8_lossy(read_bytes(path));
}

}  // namespace korvex::robots_corpus
