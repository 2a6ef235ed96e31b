#pragma once
// The renderers behind the formats of `audit` and `diff`: the report's
// Markdown, HTML, tagged CSV and recommended actions (export) and the
// semantic diff (diff). Each is used once its folder is part of the build;
// until then the formats that need it fail with a message saying so.
// The checks go once both folders are built everywhere.

#if __has_include("export/actions.h") && __has_include("export/markdown.h") && \
    __has_include("export/html.h") && __has_include("export/csv.h")
#define KORVEX_CLI_REPORT_RENDERERS 1
#include "export/actions.h"
#include "export/csv.h"
#include "export/html.h"
#include "export/markdown.h"
#else
#define KORVEX_CLI_REPORT_RENDERERS 0
#endif

#if __has_include("diff/report_diff.h") && __has_include("diff/diff_json.h") && __has_include("diff/diff_text.h")
#define KORVEX_CLI_DIFF 1
#include "diff/diff_json.h"
#include "diff/diff_text.h"
#include "diff/report_diff.h"
#else
#define KORVEX_CLI_DIFF 0
#endif
