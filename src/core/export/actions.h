#pragma once
// The recommended actions of a report: one translated sentence per thing the
// site owner should change, most urgent first, from a broken fetch down to
// cosmetic fixes. The Markdown report, the command line's summary and the
// Python API all show this list.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/report.h"
#include "config/config.h"
#include "i18n/locale.h"
#include "model/issue.h"

namespace korvex {

// The actions in their fixed order. Never empty: a report with nothing to fix
// gives the single sentence of "md.actions.none".
std::vector<std::string> build_recommended_actions(const Report& report, std::span<const SecurityCategory> categories,
                                                   const Locale& locale);

// The issues whose id is one of `ids`, in report order.
std::vector<const Issue*> issues_with_ids(std::span<const Issue> issues, std::span<const std::string_view> ids);

// `key` translated with the single argument "n", which also picks the plural form.
std::string counted_message(const Locale& locale, std::string_view key, std::uint64_t n);

// " (line 4)", " (lines 2, 9)", or " (lines 1, 2, 3, 4, 5, 6 and more)" for the
// lines of the issues, ascending with repeats kept; "" when none has a line.
std::string where_suffix(const Locale& locale, std::span<const Issue* const> issues);

// The number of sensitive-looking paths the security findings name, each
// path once: a path that several groups disallow has a finding in each, and
// is still one path exposed.
std::uint64_t sensitive_path_count(const Report& report);

// The first `limit` numbers in decimal, in list order.
std::vector<std::string> line_numbers(std::span<const std::uint32_t> numbers, std::size_t limit);

}  // namespace korvex
