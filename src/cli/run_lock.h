#pragma once
// One run at a time over a store: track's data folder, crawl's census. A run
// holds an exclusive lock on the store's own open file (the folder itself,
// the census file) from before it reads or changes anything there until it
// ends, and a second run over the same store ends at once. The lock is the
// system's, on the open file: it leaves nothing in the folder for version
// control to pick up, and it goes with the process however that ends, a
// kill included.

#include <string>
#include <string_view>

#include "util/result.h"

namespace korvex::cli {

// What a second run is told.
inline constexpr std::string_view kStoreInUse = "another korvex run is using it";

// Takes the lock on `fd` without waiting. Failure: "{path}: another korvex
// run is using it", or "{path}: {error}". A file system that keeps no such
// locks leaves the store unlocked rather than refuse every run. A child that
// the process forks while it holds the lock closes its copy of `fd` at once,
// so the lock goes with this run and never lives on in the child.
Result<void> hold_for_run(int fd, const std::string& path);

// Closes a descriptor `hold_for_run` locked, which releases the lock.
int close_held(int fd);

}  // namespace korvex::cli
