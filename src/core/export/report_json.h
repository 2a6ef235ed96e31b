#pragma once
// The report as JSON, and the member writers that every JSON output of the
// system shares (the report, the diff, the access-check and Clean-param
// answers, the crawler catalogue, the census summary, snapshot metadata).
//
// Every key of the report is always written: an absent value is null, an
// empty list []. The compact and the pretty text come from the same member
// writers over json::Writer, whose layout decides the whitespace, so the
// pretty text stripped of whitespace outside strings is the compact text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "analysis/report.h"
#include "model/robots.h"
#include "model/verdict.h"
#include "util/json_writer.h"

namespace korvex {

// The report JSON without whitespace outside strings.
std::string report_json_compact(const Report& report);

// The report JSON with one member per line and a two-space indent. No line
// end follows the closing brace; a caller that prints it adds its own.
std::string report_json_pretty(const Report& report);

// Writes the whole report object with the writer's layout.
void write_report_json(const Report& report, json::Writer& writer);

// Writes the "recon" object alone.
void write_recon_json(const Recon& recon, json::Writer& writer);

// Member writers of the report's own kinds of value, beside the plain ones
// of the JSON writer (json::json_field): each writes one member (key and
// value) of the object being written, in the writer's layout.
using json::json_field;
void json_field(json::Writer& w, std::string_view key, Verdict verdict);
// Always under "crawlDelay"; null when there is no delay or it is not finite.
void json_field_crawl_delay(json::Writer& w, std::optional<double> delay);
// Always under "type": "allow" or "disallow".
void json_field_rule_type(json::Writer& w, RuleType type);
// A list of {"path", "line", "kind"} objects.
void json_field(json::Writer& w, std::string_view key, std::span<const recon::DataFinding> findings);

// A whole rule as a value: {"type", "path", "line"}.
void json_rule_object(json::Writer& w, const Rule& rule);

}  // namespace korvex
