#include "trov_core_api/detail/serde_text.h"

#include <charconv>
#include <cmath>

#include "trov_core_api/utf8.h"

namespace trov_core_api {

namespace {

// Rust-style float display: shortest round trip, always with a fractional part.
std::string format_float_found(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string s = format_plain_decimal(x);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string format_plain_decimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string fixed(buf, res.ptr);
  // Fixed notation with no precision is the shortest exact form, but it may be
  // long for huge or tiny magnitudes; that is what "no exponent" asks for.
  return fixed;
}

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float_found(v.get<double>()) + "`";
    case Json::value_t::string:
      // Quoted the way literals are quoted in parse errors, so one value reads the
      // same in every message.
      return "string " + utf8::quote(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string format_expected_list(const std::vector<std::string_view>& names) {
  std::string out;
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string invalid_type(const Json& found, std::string_view expectation) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expectation);
}

std::string invalid_value(const Json& found, std::string_view expectation) {
  return "invalid value: " + describe_found(found) + ", expected " + std::string(expectation);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& allowed) {
  return "unknown field `" + std::string(key) + "`, expected " + format_expected_list(allowed);
}

std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& allowed) {
  return "unknown variant `" + std::string(value) + "`, expected " + format_expected_list(allowed);
}

}  // namespace trov_core_api
