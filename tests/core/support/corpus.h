#pragma once
// The real robots.txt corpus, as the robustness tests walk it: its folder,
// its files in directory order, and their bytes.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/unicode.h"

namespace korvex::testing {

inline std::filesystem::path corpus_dir() { return KORVEX_CORPUS_DIR; }

// The regular files of the corpus in directory order; nullopt when the corpus
// folder is missing, so a test can skip rather than pass on nothing.
inline std::optional<std::vector<std::filesystem::path>> corpus_files() {
  const std::filesystem::path dir = corpus_dir();
  if (!std::filesystem::is_directory(dir)) return std::nullopt;
  std::vector<std::filesystem::path> files;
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
