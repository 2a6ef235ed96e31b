#pragma once
// Renderers of the report and the diff that the command line calls, as
// declared by their own folders.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/engine.h"
#include "config/config.h"
#include "i18n/locale.h"
#include "util/json_writer.h"

namespace korvex {

std::vector<std::string> build_recommended_actions(const Report& report, const std::vector<SecurityCategory>& categories,
                                                   const Locale& locale);
std::string report_markdown(const Report& report, const CompiledConfig& config, const Locale& locale);
std::string report_html(const Analysis& analysis);
std::string render_tagged_csv(const Analysis& analysis);

}  // namespace korvex
