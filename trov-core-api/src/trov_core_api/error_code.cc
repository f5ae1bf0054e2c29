/*
 * Maps each ErrorCode to its "TROV-E0NN" name and back through one name table, and formats a
 * TrovError as its code, ": ", then its message.
 */
#include "trov_core_api/error_code.h"

namespace trov_core_api {

namespace {
// Entry i names kAllErrorCodes[i], which is also the enumerator with value i; the assertion checks
// only the count, not the order.
constexpr std::string_view kNames[] = {
    "TROV-E001", "TROV-E002", "TROV-E003", "TROV-E004", "TROV-E005",
    "TROV-E010", "TROV-E011", "TROV-E012", "TROV-E013", "TROV-E014",
    "TROV-E015", "TROV-E016", "TROV-E020", "TROV-E030", "TROV-E031",
    "TROV-E032", "TROV-E033", "TROV-E040",
};
static_assert(std::size(kNames) == std::size(kAllErrorCodes));
}  // namespace

std::string_view to_string(ErrorCode code) {
  return kNames[static_cast<size_t>(code)];
}

// Exact, case-sensitive linear search; "trov-e001" gives nothing.
std::optional<ErrorCode> error_code_from_string(std::string_view s) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == s) return kAllErrorCodes[i];
  }
  return std::nullopt;
}

std::string TrovError::display() const {
  std::string out(to_string(code));
  out += ": ";
  out += message;
  return out;
}

}  // namespace trov_core_api
