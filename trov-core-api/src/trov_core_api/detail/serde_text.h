// The wording shared by every strict reader of JSON values (request envelopes,
// attempt results, policy documents): how an offending value is described and how a
// list of accepted keys or variants is written.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "trov_core_api/json.h"

namespace trov_core_api {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe_found(const Json& value);

// Shortest decimal text that reads back as exactly `x`, without exponent; an
// integral value carries no ".0" (0.5 -> "0.5", 2 -> "2", -1 -> "-1").
std::string format_plain_decimal(double x);

// "`a`"; "`a` or `b`"; "one of `a`, `b`, `c`".
std::string format_expected_list(const std::vector<std::string_view>& names);

std::string invalid_type(const Json& found, std::string_view expectation);
std::string invalid_value(const Json& found, std::string_view expectation);
std::string missing_field(std::string_view key);
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& allowed);
std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& allowed);

}  // namespace trov_core_api
