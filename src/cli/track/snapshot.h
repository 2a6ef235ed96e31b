#pragma once
// Stored snapshots of `korvex track`: per site, under the data directory, the
// last accepted robots.txt and meta.json with the facts of the fetch that
// produced it. Also the small file operations the track outputs share.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/fetch.h"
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

// Every file of the data directory is reached from the directory's held
// descriptor (DataFolder) one name at a time, and no symbolic link under it
// is followed: a site directory, robots.txt, meta.json or README.md that is
// a link fails as "{path}: is a symbolic link; not followed", and nothing
// outside the data directory is read or written through it. Only regular
// files are read or written there, each opened without waiting and looked
// at through what was opened: a FIFO, a socket or a device where a file
// belongs fails as "{path}: is not a regular file", a folder as "{path}:
// Is a directory" (never a wait for a FIFO's other end, never a write into
// a device).

// The data folder of a run, opened once and held for the whole run
// (hold_for_run): a second run over it ends at once, and every read, write,
// rename and clean-up of the run goes through this descriptor, so that a
// folder renamed away and another made under its name meanwhile is never
// taken for it. The path's links are followed as every output's are
// (resolve_path): one in a sticky folder writable by
// all only where the system's rule for such links would follow it,
// whatever the system's setting of that rule (kStickyLinkRefused), so
// another user's link planted there never sends the run into someone
// else's folder; the folder reached is opened without following a link.
class DataFolder {
 public:
  // Opens and holds the folder at `path`, making it (and the folders above
  // it) first when `make` is set. A folder that is missing and not made is
  // held by nobody (`fd` -1): there is nothing in it to read or change.
  // Failures: "{path}: {error}", "{path}: another korvex run is using it".
  static Result<DataFolder> hold(const std::string& path, bool make);
  DataFolder(DataFolder&& other) noexcept;
  DataFolder& operator=(DataFolder&&) = delete;
  ~DataFolder();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // For a run that never started: removes the folders `hold` made, deepest
  // first, each only while it is still the folder made (the same device and
  // inode) and empty; anything else stays. Done once.
  void remove_made();

  // A folder `hold` made.
  using Made = MadeFolder;

 private:
  DataFolder(int fd, std::filesystem::path path, std::vector<Made> made);
  int fd_ = -1;
  std::filesystem::path path_;
  std::vector<Made> made_;
};

// The largest robots.txt a run stores: the body bytes a fetch keeps, each
// of which its decoding may have made into the three bytes of U+FFFD.
inline constexpr std::size_t kStoredRobotsBound = 3 * kRobotsBytesKept;

// The largest meta.json a run writes.
std::size_t meta_json_bound();

// Snapshots of several sites replaced at once, together with the leaderboard
// that summarises them, after the run's reports are written, all in the
// data folder given open. `stage` creates
// the site directory, makes sure that the site's two files could be written
// there (a failure is that site's alone), and keeps their new texts in memory: nothing is written beside the stored
// files while the run goes on, so a run that is killed, or stops before its
// commit, leaves them as they were. `commit` writes the README given and
// every staged pair beside the files they replace, and only once all of them
// are written and flushed (write_outputs) renames them over the old ones,
// the README first: a failure in the writing (a full disk) replaces none,
// and leaves every change still to be found by the next run, which then
// writes the README and the snapshots again. A rename that fails once the
// renaming has begun leaves the files renamed before it replaced, and the
// rest as they were. Each site's meta.json is renamed before its robots.txt,
// so that a kill or a failure between the two leaves the old robots.txt,
// against which the next run finds the change again. A site staged twice
// keeps its last texts. `text` must live until the commit. Failures,
// "{site dir}: {error}" for the folders and "{file}: {error}" for a file
// found unfit or one whose write fails (a full disk), each naming its file
// or folder; a README that is unfit
// fails the commit as "{path}: {error}" before anything is written. Each
// site's folder and files are looked at again at the commit: a site whose
// folder or file is found unfit then (a link, a FIFO put there since the
// staging) is left out and named among the commit's failures, and every
// other site is still stored.
class StagedSnapshots {
 public:
  // A site left out of the commit, and why: "{path}: {error}".
  struct SiteFailure {
    std::string site;
    std::string message;
  };

  // `data` is the held data folder's descriptor (-1: none, and no site can
  // be stored), `data_dir` its path as messages name it.
  StagedSnapshots(int data, std::filesystem::path data_dir);
  ~StagedSnapshots();
  StagedSnapshots(const StagedSnapshots&) = delete;
  StagedSnapshots& operator=(const StagedSnapshots&) = delete;

  Result<void> stage(const std::string& site, std::string_view text, const SnapshotMeta& meta);
  Result<std::vector<SiteFailure>> commit(std::optional<std::string_view> readme = std::nullopt);
  // False when there is no data folder: no site can be stored.
  bool has_folder() const { return data_ >= 0; }

 private:

  struct Pending {
    std::string site;
    std::string_view text;
    std::string meta_json;
  };
  int data_ = -1;
  std::filesystem::path data_dir_;
  std::vector<Pending> pending_;
  std::unordered_map<std::string, std::size_t> index_;  // site: its entry in pending_
};

// Whether the site's meta.json can describe the stored robots.txt `text`: it
// is a snapshot meta whose byte count is that of the text (of the body as
// fetched, which the decoding may have changed only where it put U+FFFD), or
// whose fetch was not usable, which stores the empty text. A pair that fails
// this was left half replaced (or meta.json is missing, damaged, larger than
// any a run writes, a link, or no regular file). `data` is the data folder's
// descriptor.
bool snapshot_meta_describes(int data, const std::string& site, std::string_view text);

// The files of the data folder `data` (its descriptor) that a run reads and
// replaces, as roles of the store for `refuse_shared_files`: README.md, and
// each site's folder, robots.txt and meta.json, named under `data_dir`.
std::vector<FileRole> store_roles(int data, const std::filesystem::path& data_dir,
                                  std::span<const std::string> sites);

// Removes what a killed run left in the data folder `data` (its descriptor):
// the hidden new files of the whole-file writer beside README.md and beside
// the robots.txt and meta.json of every site directory
// (remove_write_leftovers). Nothing else is touched, and no site directory
// that is a link is entered.
void remove_staged_leftovers(int data);

// Whether README.md in the data folder `data` is absent or a regular file,
// which a run may replace: else "{data_dir}/README.md: {error}" (a link, a
// FIFO, a socket, a device, a folder). `exists` is set when it is there.
Result<void> check_readme(int data, const std::filesystem::path& data_dir, bool* exists = nullptr);

// The stored robots.txt of a site, as a run reads it back.
struct StoredSnapshot {
  enum class Kind {
    absent,     // no file, or one that is not UTF-8 text: the site is seen for the first time
    text,       // `text` holds it
    oversized,  // larger than any a run stores (kStoredRobotsBound): not read
  };
  Kind kind = Kind::absent;
  std::string text;
};

// Reads `data_dir`/`site`/robots.txt. Failures, "{path}: {error}": a site
// directory or robots.txt that is a link, that is no directory or no regular
// file, or that cannot be read. A data directory that cannot be opened holds
// no snapshot; storing one there fails the run instead. `data` is the data
// folder's descriptor (-1: none), `data_dir` its path as messages name it.
Result<StoredSnapshot> read_snapshot(int data, const std::filesystem::path& data_dir, const std::string& site);

// Replaces an output file whole, creating its parent directories
// (hold_output, write_held_output). Failures: "{parent}: {error}" or
// "{path}: {error}".
Result<void> write_text_file(const std::filesystem::path& path, std::string_view text);

// Whether the file system reports anything at `path`: a link counts,
// wherever it points.
bool path_exists(const std::filesystem::path& path);

}  // namespace korvex::cli
