#pragma once
// Files and standard streams as the commands use them. The tool writes to
// the process's standard streams directly (file descriptors 1 and 2), not
// through any buffering of the interpreter that may host it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <span>
#include <string>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvex::cli {

// The message for text that is not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Why a write refuses a symbolic link under a folder whose links are never
// followed (`OutputFile::folder`).
inline constexpr std::string_view kLinkNotFollowed = "is a symbolic link; not followed";

// Why a write refuses a symbolic link that the system would not follow
// either: in a sticky folder writable by all (such as /tmp), a link owned by
// neither the folder's owner nor the user the process runs as.
inline constexpr std::string_view kStickyLinkRefused =
    "is a symbolic link in a sticky folder writable by all, owned by neither the folder's owner nor this user; "
    "not followed";

// Why a write refuses a file that was put in place of the one it checked
// (another file, or a link, moved to its name meanwhile).
inline constexpr std::string_view kReplacedMeanwhile = "was replaced while it was being opened; not written";

// Reads and writes that wait on someone else (a FIFO's writer, a pipe's
// reader, a terminal) wait in short spells: under a guard that stops its
// command at once (cli/signals.h) a stop signal ends any of those waits
// within a fraction of a second, and the step fails with "stopped by
// SIGTERM" (or SIGINT). Under crawl and track they wait as long as it takes
// while sites are in flight; a wait for an output's reader sees a stop
// whatever the command, and one begun after the stop gives the reader a
// second.

// A whole file as UTF-8 text. A FIFO is opened without waiting for its
// writer; the read waits for it instead. The failure is the I/O error's
// description alone; callers put the path before it.
Result<std::string> read_text_file(const std::string& path);

// Standard input to its end, as UTF-8 text.
Result<std::string> read_standard_input();

// The descriptor that `path` names when it is one of the process's own and
// open, or none. Decided from what the path leads to, not how it is spelled:
// /dev/stdout, /dev//stdout, /dev/fd/N, /proc/self/fd/N,
// /proc/thread-self/fd/N, /proc/<our pid>/fd/N and any link to one of them
// all name descriptor N (1 for stdout). Such a path is read and written
// through the descriptor itself, where it stands: opened anew it would be a
// new file description, reading or writing a file from its start whatever
// the shell's `>>` or the text already written before, and a socket cannot
// be opened at all.
std::optional<int> own_descriptor(std::string_view path);

// For a file read in pieces (a list of millions of lines): opens it as
// `read_text_file` does, without waiting for a FIFO's writer; the
// descriptor, or -1 with errno set.
int open_to_read(const std::string& path);

// Reads the next piece of `fd` onto the end of `text`, waiting as
// `read_text_file` does: false at the end. The bytes are not checked. The
// failure is the I/O error's description ("stopped by SIGINT" after a stop).
Result<bool> read_more(int fd, std::string& text);

// A descriptor owned: closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Which symbolic links `resolve_path` follows.
enum class Links {
  // Those the system itself would follow (its rule for sticky folders
  // applied whatever its setting), the last name's included; the system's
  // own links under /proc as the system leads them.
  as_the_system_would,
  // None: a folder on the way that is a link fails with ELOOP, and a last
  // name that is a link is handed back as it is.
  none,
};

// Where a path leads, for opening: the folder its last name is in, open
// (O_PATH), and that name, which the caller opens relative to the folder
// without following a link. Every folder on the way was opened before it
// was looked at, so the folder handed back is the one checked, whatever is
// renamed meanwhile.
struct ResolvedPath {
  Descriptor folder;
  std::string name;
  // What the last name was when looked at (`found`), or nothing there.
  bool missing = false;
  struct stat found {};
  // A folder on the way is missing: `folder` is the last one there, and
  // `name` the rest of the path, from it.
  bool folders_missing = false;
  // The process's own open descriptor that the path names (/dev/stdout, a
  // link to /proc/self/fd/N, ...), told by the folder it is in being this
  // process's folder of descriptors.
  std::optional<int> own;
  // The last name is under /proc or /sys, whose files are opened as the
  // system leads to them and written where they are.
  bool kernel = false;
  // The path ends in "/": it names a folder. One found that is no folder
  // ended the walk with ENOTDIR; one missing is for the caller to make, or
  // to refuse as a file.
  bool names_folder = false;
  // Why the path may not be followed (kStickyLinkRefused, naming the link
  // unless it is the path's own name), or the errno that ended the walk.
  std::string refused;
  int error = 0;
};

// Resolves `path` from the folder `start` (AT_FDCWD: the current directory;
// an absolute path starts at the root), one name at a time: each opened
// with O_PATH | O_NOFOLLOW and looked at through what was opened, each
// symbolic link met followed only where `links` says, the rule for sticky
// folders applied from the folder the link is in. "." and ".." are looked
// up as the system looks them up: a name after a missing one is no path at
// all when it is "." or ".." (ENOENT, as for the system), so no folder is
// ever made for a path to lead where it seems to. Every output, the data
// folder, the census and the same-file check find their files here.
ResolvedPath resolve_path(int start, std::string_view path, Links links);

// A folder made for a path: the folder it was made in, its name there, and
// its identity.
struct MadeFolder {
  Descriptor parent;
  std::string name;
  dev_t dev;
  ino_t ino;
};

// Makes the folders `names` ("a/b/c"), each in the one before it, from the
// open folder `dir`, noting each one made in `made`: 0, or the error. A name
// taken meanwhile by anything but a folder fails with ELOOP or ENOTDIR, and
// the caller looks at the path anew.
int make_folders(int dir, std::string_view names, std::vector<MadeFolder>& made);

// Removes the folders `made`, deepest first, each only while it is still the
// folder made (the same device and inode) and empty; anything else stays,
// and so do the ones above it.
void remove_made_folders(std::vector<MadeFolder>& made);

// A file `open_output` made, in the folder it was made in, by its name.
struct MadeFile {
  Descriptor folder;
  std::string name;
};

// An output written where it stands (the census), opened by `open_output`.
struct OpenedOutput {
  int fd = -1;
  // The file this call made (none was there): `remove_if_still` takes it
  // back.
  std::optional<MadeFile> made;
  // One of the process's own descriptors, written where it stands.
  std::optional<int> own;
};

// Opens the output `path` to write it where it stands, never truncating it,
// making it when missing: one of the process's own descriptors as a copy;
// otherwise the file the name leads to (resolve_path), its symbolic links
// followed only where the system would follow them (kStickyLinkRefused
// otherwise), and the file opened is the file checked (one put there
// meanwhile is looked at anew). A FIFO is opened without waiting for its
// reader, but in spells until one comes. The failure is the error's description alone; "stopped by SIGTERM"
// when `cuttable` and a stop ended a wait.
Result<OpenedOutput> open_output(const std::string& path, bool cuttable);

// Removes the file made when it is still the open file `fd` under its name,
// and leaves alone whatever was moved to that name meanwhile.
void remove_if_still(const MadeFile& made, int fd);

// One file a command reads or writes, for `refuse_shared_files`: the name
// it is given as (shown), the path, and whether it is written.
struct FileRole {
  std::string name;
  std::string path;
  bool output = false;
  // A file (or folder) of the run's store, `path` reached from its held
  // descriptor `folder` without following a link: compared with every role
  // that is not the store's, never with the store's own.
  int folder = AT_FDCWD;
  bool store = false;
};

// Refuses two roles of one run that name the same regular file, an input
// and an output or two outputs, before anything is read or written: decided
// by device and inode, so a link, a hard link or another spelling of one
// name is the same file, and so is a file behind one of the process's own
// descriptors; files and folders not made yet are one when they lead to one
// name in one folder. A store's folder clashes with an output naming it.
// Pipes, terminals and devices (/dev/null) never clash, and neither do two
// roles written through the same one of the process's own descriptors,
// which are written in turn.
// Failure: "{first} and {second} name the same file".
Result<void> refuse_shared_files(std::span<const FileRole> roles);

// Refuses each of `ones` (outputs, each given by its held folder and last
// name) that names the same file as one of `roles` or as an earlier one of
// `ones`, as `refuse_shared_files` decides it. Failure: "{role} and {one}
// name the same file".
Result<void> refuse_clash(std::span<const FileRole> ones, std::span<const FileRole> roles);

// One read(2) of at most 64 KiB from `fd`, appended to `into`: straight into
// the string, never through a buffer on the stack (a command may run on a
// thread with a small stack). What read(2) returns; `into` keeps only the
// bytes read.
ssize_t append_read(int fd, std::string& into);

// Writes all of `text` to the descriptor: the write loop of the tool for
// files and standard streams alike, from where the descriptor stands (a
// file rewritten in place at given offsets has a loop of its own, which no
// stop cuts short). A file takes the text in as few
// calls as it will; a pipe, a socket or a terminal takes it in pieces that
// each fit the room it has, so that no write waits on a reader past a stop.
// A write begun after the stop (the line that reports it) waits for room at
// most a second. The failure is the I/O error's description.
Result<void> write_all(int fd, std::string_view text);

// What a whole-file write does when a stop signal (Ctrl-C, SIGTERM) arrives
// while it runs. A command that stops at once abandons its files as long as
// none has changed: the new files are removed and the old ones stay, and a
// pipe or device gets no more text. The stop is looked for once more just
// before the first file is replaced; from there the set is finished whatever
// comes, and the command's own result stands (cli/signals.h). crawl and
// track close their outputs after the first signal, so theirs are finished.
enum class OnStop { abandon, finish };

// Replaces the file at `path` with the whole text. The text goes to a new
// file beside it, created readable by its owner alone, is flushed to disk
// and is then renamed over the old one (and the folder flushed), so a full
// disk, a failure or a crash leaves the old file as it was (and no temporary
// file after a failure), never a mix of both. The replaced file is a new
// file: a hard link to the old one keeps the old text. A symbolic link, the
// file's own name or a folder on the way, is followed and the file it names
// is replaced, where the system itself would follow it (kStickyLinkRefused
// otherwise, naming the link). The path is walked once (resolve_path) and
// every later step goes through the folder that walk opened, so a folder
// on the way renamed or swapped for a link meanwhile never sends the write
// elsewhere. A replaced file keeps its permission bits, its extended
// attributes and ACL, and its owner and group where the process may set
// them.
//
// One of the process's own descriptors (/dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N, any path that leads to one: `own_descriptor`)
// is written through that descriptor as a stream, where it stands: after what it already holds, appended where it
// was opened to append, a socket too; never replaced, truncated or opened
// anew. (`read_text_file` reads these paths, /dev/stdin included, through
// the descriptor too.)
//
// Written in place instead: a path that names no regular file (a pipe, a
// device), written as a stream; and a regular file whose folder
// refuses a new entry or the rename (a folder without write permission,
// another user's file in a sticky folder such as /tmp) while the file itself
// may be written, or whose extended attributes cannot be given to a new
// file. Such a file keeps its old text until the room for the new one is
// reserved, and once its writing has begun it is finished; a crash while it
// is written leaves a mix. What is written in place is the very file that
// was checked: one moved to its name meanwhile, a link included, fails the
// write with kReplacedMeanwhile. The failure is the I/O error's description;
// callers put the path before it.
//
// The hidden new files that killed runs left beside the file (its
// `remove_write_leftovers` names) are removed first.
Result<void> write_output(const std::string& path, std::string_view text, OnStop on_stop = OnStop::abandon);

// One file of `write_outputs`: where it goes and its whole text.
struct OutputFile {
  std::string path;
  std::string_view text;
  // A folder, open, that `path` is relative to. Then no symbolic link on the
  // way is followed, the file's own name included: a folder that is a link
  // fails the write with the system's "too many levels of symbolic links",
  // the file a link with kLinkNotFollowed. Nothing is cleared beside it:
  // whoever holds the folder does that. By default `path` is an ordinary
  // path, and its links are followed as above.
  int folder = AT_FDCWD;
  // `folder` and `path` are an ordinary path's output as `hold_output` held
  // it (its last name, links followed at the hold): cleared beside and
  // locked as an ordinary path's, never walked again.
  bool held = false;
  // Roles of the run that the file found at the write (or the name a new
  // one takes) must not be (`refuse_clash`): a clash fails the write, with
  // `clash` set to its message, before anything is written. `role` is the
  // file's own name in it.
  std::span<const FileRole> roles = {};
  std::string_view role = {};
  std::string* clash = nullptr;
};

// Replaces several files as `write_output` does, all or none: every
// destination is checked and every new file written and flushed, and the
// pipes and devices are written, before the first file is replaced. When one
// cannot be written, none is replaced.
Result<void> write_outputs(std::span<const OutputFile> files, OnStop on_stop = OnStop::abandon);

// Whether `write_outputs` could begin with the files, as far as that shows
// before any text is written: each destination is checked as the write
// checks it, and a new file is created beside it and removed at once. A
// full disk shows only in the write itself.
Result<void> check_outputs(std::span<const OutputFile> files);

// Calls `each` with the name of every entry of the open `folder` but "."
// and "..", read through a descriptor of its own, so the caller's
// descriptor keeps its offset; nothing when the folder cannot be read.
void for_each_entry(int folder, const std::function<void(const char* name)>& each);

// Removes, from the open `folder`, the hidden new files that writes of the
// files named `files` there left when their process was killed: the names
// the writer gives them (".{name}.{16 lowercase hex digits}.tmp"), and only
// those no live write holds (a write keeps its new file locked while it
// lives) and that belong to the user the process runs as. Anything else
// stays, and so does what cannot be removed.
void remove_write_leftovers(int folder, std::span<const std::string_view> files);

// Files replaced as `write_outputs` replaces them, in two steps that other
// work may come between: `stage` checks the destinations and writes and
// flushes the new files beside them; `commit` writes the pipes and devices,
// then the files written in place, then renames the new files over the old
// ones. The texts must live until `commit`. Whatever is not committed (a
// failed stage or commit, `discard`, the end of the object) is removed, and
// the old files stay.
class StagedOutputs {
 public:
  explicit StagedOutputs(OnStop on_stop = OnStop::abandon);
  ~StagedOutputs();
  StagedOutputs(const StagedOutputs&) = delete;
  StagedOutputs& operator=(const StagedOutputs&) = delete;

  // On failure every file staged so far, earlier calls' included, is
  // removed.
  Result<void> stage(std::span<const OutputFile> files);
  Result<void> commit();
  void discard();

 private:
  friend Result<void> check_outputs(std::span<const OutputFile> files);

  struct File;
  std::vector<File> files_;
  OnStop on_stop_;
  bool probing_ = false;  // check_outputs: nothing is kept or written
};

// An output of a run, walked once at its start: the folder its last name
// is in, held open for the run, and that name, the path's links followed as
// `resolve_path` follows them. Everything the run does with the output later
// goes through that folder, so a folder on its path renamed, removed or
// swapped for a link meanwhile never sends the output elsewhere.
struct HeldOutput {
  std::string path;   // as given, for messages
  Descriptor folder;  // O_PATH
  std::string name;
  // Folders `hold_output` made for it, for a run that never starts.
  std::vector<MadeFolder> made;

  // As a role of the run for `refuse_clash`: the file under its held name.
  FileRole role() const { return {path, name, true, folder.get(), false}; }
};

// Walks `path` to the folder of its last name and holds that folder, making
// the missing folders on its way when `make` is set (only where the rest of
// the path has no "." or ".."; else it fails as the system would, "No such
// file or directory"). A path ending in "/" names a folder and is no file's:
// "Is a directory" (or "Not a directory"), and nothing is made. Failures:
// "{path}: {error}", "{folder}: {error}" when a folder cannot be made.
Result<HeldOutput> hold_output(const std::string& path, bool make);

// Whether the output held could be written as the whole-file writer writes
// it (`check_outputs`): a regular file's folder takes a new file, and the
// name is no folder, no link loop; a FIFO, a terminal or a device is looked
// at, never opened. Failure: "{path}: {error}".
Result<void> check_held_output(const HeldOutput& out);

// Replaces the output held with the whole text, as `write_output` does,
// through its held folder: the path is not walked again. What the write
// would replace is compared with `roles` first (`refuse_clash`): a clash
// fails with its message alone, and nothing of the output is written. Other
// failures: "{path}: {error}".
Result<void> write_held_output(const HeldOutput& out, std::string_view text, std::span<const FileRole> roles,
                               OnStop on_stop);

class StyledText;

// Writes all of `text` to standard output or standard error. Every text
// the tool shows passes here, and this alone decides how it reaches the
// stream: on a terminal every byte is shown as `terminal_text` shows it, so
// nothing from outside drives the terminal; into a file or a pipe the bytes
// are written exactly as they are. A reader that closed the stream (a pager
// quit, `head`) is no failure: the rest of the text is dropped, silently.
Result<void> write_stdout(std::string_view text);
Result<void> write_stderr(std::string_view text);

// The tool's own styled text (help, usage, argument errors): on a terminal
// its styles are the tool's own sequences and its spans are escaped as
// above; elsewhere it is the plain text.
Result<void> write_stdout(const StyledText& text);
Result<void> write_stderr(const StyledText& text);

// As `write_stderr`, through the descriptor of a stream of the C library
// (standard error, or the file a test puts in its place), under the
// stream's lock, after what the stream holds. It allocates nothing, so a
// worker that ran out of memory can still say so; a failed write is not
// reported.
void write_stream(std::FILE* stream, std::string_view text);

bool stdout_is_terminal();
bool stderr_is_terminal();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the tool opens takes the place of a standard stream (a census in
// place of standard error would be filled with progress lines). Each is
// opened the other way round (standard input for writing, the others for
// reading), so that reading or writing it fails as it did while closed
// instead of passing silently. Descriptors that are open are left alone,
// and so is a descriptor another thread takes meanwhile.
void open_closed_standard_streams();

// `text` with one "\n" appended.
std::string with_newline(std::string_view text);

}  // namespace korvex::cli
