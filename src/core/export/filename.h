#pragma once
// The base name for files exported from one report: the audited host made
// safe for a file name, and the report's date.

#include <string>

#include "analysis/report.h"

namespace korvex {

// "{host slug}-robots-audit-{date}", without extension: the host of
// report_host ("pasted" when there is none) with every run of characters
// other than ASCII letters and digits turned into one "-" and no "-" at
// either end, then the first ten characters of the report time, each one
// other than an ASCII letter, digit or "-" turned into "-".
std::string report_filename(const Report& report);

}  // namespace korvex
