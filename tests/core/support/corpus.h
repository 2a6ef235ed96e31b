#pragma once
// The real robots.txt files the robustness tests walk: the folder named by
// KORVEX_CORPUS when it is set, else the sample shipped in tests/data/robots.
// Tests that name a file read it from the sample, which always holds it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/unicode.h"

namespace korvex::testing {

// The least number of files a corpus walk sees: the shipped sample holds 300.
inline constexpr std::size_t kMinCorpusFiles = 250;

inline std::filesystem::path sample_dir() { return std::filesystem::path(KORVEX_SOURCE_DIR) / "tests/data/robots"; }

inline std::filesystem::path corpus_dir() {
  const char* env = std::getenv("KORVEX_CORPUS");
  if (env != nullptr && *env != '\0') return env;
  return sample_dir();
}

// A file of the shipped sample by name.
inline std::filesystem::path sample_file(const std::string& name) { return sample_dir() / name; }

// The regular files of the corpus in directory order; a missing folder is a
// failure of the calling test, never a pass on nothing.
inline std::vector<std::filesystem::path> corpus_files() {
  const std::filesystem::path dir = corpus_dir();
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(dir)) {
    ADD_FAILURE() << "no corpus at " << dir;
    return files;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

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

}  // namespace korvex::testing
