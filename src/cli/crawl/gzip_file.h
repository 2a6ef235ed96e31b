#pragma once
// A gzip file written as a stream: one member whose header is fixed (no
// flags, no time, no name, operating system "unknown"), so the same input
// always gives the same bytes. Compressed data is written out in blocks as it
// is produced; memory stays bounded whatever the amount written. A flush
// brings everything written so far to the file while the stream goes on, so
// a reader of a file cut at any point finds every byte written before the
// last flush.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvex::cli {

class GzipFile {
 public:
  // Opens the file for the run as `open_output` opens it (cli/io.h), making
  // it when missing, and changes nothing in it yet: an existing file keeps
  // its text until `begin`. A regular file is held for the run
  // (cli/run_lock.h) whatever names it, one of the process's own
  // descriptors included, so a second run over it ends here; a FIFO is
  // waited for until a reader comes, in spells that a stop signal ends.
  // Failure: "{path}: {error}".
  static Result<std::unique_ptr<GzipFile>> open(const std::string& path);
  // Empties the file: the old text is gone from here. Failure:
  // "{path}: {error}". A file that `open` made and that never began is
  // removed when the object goes (while its name still leads to it), so a run
  // that could not start leaves no file where there was none.
  Result<void> begin();
  ~GzipFile();
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;

  // Compresses `bytes` into the stream. Failure: the error text alone.
  Result<void> write(std::string_view bytes);
  // Ends the current DEFLATE block on a byte boundary (a sync flush, so the
  // file stays one gzip member) and writes all compressed data to the file.
  // Failure: the error text alone.
  Result<void> flush();
  // Writes the rest of the compressed data and the trailer, then closes the
  // file. Failure: the error text alone. After a failure of any call the
  // file is closed on destruction and holds what was written.
  Result<void> finish();

 private:
  struct State;
  explicit GzipFile(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace korvex::cli
