#pragma once
// The real robots.txt files the robustness tests walk: the folder named by
// KORVEX_CORPUS when it is set, else the sample shipped in tests/data/robots.
// Tests that name a file read it from the sample, which always holds it.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/support/corpus_dir.h"

namespace korvex::testing {

// The least number of files a corpus walk sees: the shipped sample holds 300.
inline constexpr std::size_t kMinCorpusFiles = 250;

using robots_corpus::corpus_dir;
using robots_corpus::read_bytes;
using robots_corpus::read_decoded;
using robots_corpus::sample_dir;
using robots_corpus::sample_file;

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

}  // namespace korvex::testing
