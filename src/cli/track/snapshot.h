#pragma once
// Stored snapshots of `korvex track`: per site, under the data directory, the
// last accepted robots.txt and meta.json with the facts of the fetch that
// produced it. Also the small file operations the track outputs share.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/io.h"
#include "model/options.h"
#include "util/result.h"

namespace korvex::cli {

struct SnapshotMeta {
  std::string domain;
  std::string robots_url;
  std::string final_url;
  std::uint16_t http_status = 0;
  std::uint64_t bytes = 0;
  std::string fetched_at;
  std::uint64_t redirects = 0;
  bool unavailable = false;  // stopped at the redirect limit, or a status outside 200..299
  bool html = false;
};

SnapshotMeta snapshot_meta(std::string domain, const FetchInfo& fetch, bool html, std::string fetched_at);

// meta.json: two-space-indented JSON and one line end.
std::string snapshot_meta_json(const SnapshotMeta& meta);

// Creates the site directory (and its parents), then replaces robots.txt and
// meta.json together: when either cannot be written, both stay as they
// were. Failures: "{site dir}: {error}" for the directory, the error
// text alone for either file.
Result<void> write_snapshot(const std::filesystem::path& site_dir, std::string_view text, const SnapshotMeta& meta);

// Snapshots of several sites replaced at once, after the run's reports are
// written: `stage` creates the site directory and writes and flushes the new
// robots.txt and meta.json beside the stored ones; `commit` puts every
// staged pair in place. Until then the stored snapshots stay as they were,
// and whatever is not committed (a failed stage, the end of the object) is
// removed. `text` must live until the commit. Failures as `write_snapshot`'s.
class StagedSnapshots {
 public:
  Result<void> stage(const std::filesystem::path& site_dir, std::string_view text, const SnapshotMeta& meta);
  Result<void> commit();

 private:
  std::deque<std::string> meta_texts_;  // the staged files' texts, kept in place
  StagedOutputs files_{OnStop::finish};
};

// The stored robots.txt of a site; none when it cannot be read as UTF-8 text
// for any reason.
std::optional<std::string> read_snapshot(const std::filesystem::path& site_dir);

// Replaces an output file whole, creating its parent directories. Failures:
// "{parent}: {error}" or "{path}: {error}".
Result<void> write_text_file(const std::filesystem::path& path, std::string_view text);

// Whether the file system reports anything at `path` (links followed).
bool path_exists(const std::filesystem::path& path);

}  // namespace korvex::cli
