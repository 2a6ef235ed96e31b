#pragma once
// Stored snapshots of `korvex track`: per site, under the data directory, the
// last accepted robots.txt and meta.json with the facts of the fetch that
// produced it. Also the small file operations the track outputs share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// Snapshots of several sites replaced at once, together with the leaderboard
// that summarises them, after the run's reports are written. `stage` creates
// the site directory and keeps the new robots.txt and meta.json texts in
// memory: nothing is written beside the stored files while the run goes on,
// so a run that is killed, or stops before its commit, leaves them as they
// were. `commit` replaces the README given (first) and every staged pair, all
// or none (write_outputs): a failure leaves every change still to be found
// by the next run, which then writes the README and the snapshots again.
// Each site's meta.json is renamed before its robots.txt, so that a kill
// between the two leaves the old robots.txt, against which the next run finds
// the change again. A site staged twice keeps its last texts. `text` must
// live until the commit. Failures as `write_snapshot`'s.
class StagedSnapshots {
 public:
  Result<void> stage(const std::filesystem::path& site_dir, std::string_view text, const SnapshotMeta& meta);
  Result<void> commit(const std::optional<OutputFile>& readme = std::nullopt);

 private:
  struct Pending {
    std::filesystem::path site_dir;
    std::string_view text;
    std::string meta_json;
  };
  std::vector<Pending> pending_;
  std::unordered_map<std::string, std::size_t> index_;  // site directory: its entry in pending_
};

// Whether the site's meta.json can describe the stored robots.txt `text`: it
// is a snapshot meta whose byte count is that of the text (of the body as
// fetched, which the decoding may have changed only where it put U+FFFD), or
// whose fetch was not usable, which stores the empty text. A pair that fails
// this was left half replaced (or meta.json is missing or damaged).
bool snapshot_meta_describes(const std::filesystem::path& site_dir, std::string_view text);

// Removes what a killed run left in the data directory: the hidden new files
// of the whole-file writer (".{name}.{16 hex digits}.tmp") beside README.md
// and beside the robots.txt and meta.json of every site directory. Nothing
// else is touched; what cannot be removed stays.
void remove_staged_leftovers(const std::filesystem::path& data_dir);

// The stored robots.txt of a site; none when it cannot be read as UTF-8 text
// for any reason.
std::optional<std::string> read_snapshot(const std::filesystem::path& site_dir);

// Replaces an output file whole, creating its parent directories. Failures:
// "{parent}: {error}" or "{path}: {error}".
Result<void> write_text_file(const std::filesystem::path& path, std::string_view text);

// Whether the file system reports anything at `path` (links followed).
bool path_exists(const std::filesystem::path& path);

}  // namespace korvex::cli
