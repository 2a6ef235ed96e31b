#pragma once
// The renderers behind the formats of `audit`: the report's Markdown, HTML,
// tagged CSV and recommended actions (export). They are used once they are
// part of the build; until then the formats that need them fail with a
// message saying so.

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
