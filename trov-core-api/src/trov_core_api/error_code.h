// The stable error codes and the core's error type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trov_core_api {

enum class ErrorCode : uint8_t {
  E001, E002, E003, E004, E005,
  E010, E011, E012, E013, E014, E015, E016,
  E020,
  E030, E031, E032, E033,
  E040,
};

inline constexpr ErrorCode kAllErrorCodes[] = {
    ErrorCode::E001, ErrorCode::E002, ErrorCode::E003, ErrorCode::E004,
    ErrorCode::E005, ErrorCode::E010, ErrorCode::E011, ErrorCode::E012,
    ErrorCode::E013, ErrorCode::E014, ErrorCode::E015, ErrorCode::E016,
    ErrorCode::E020, ErrorCode::E030, ErrorCode::E031, ErrorCode::E032,
    ErrorCode::E033, ErrorCode::E040,
};

// The nine-character code, "TROV-E0NN".
std::string_view to_string(ErrorCode code);
std::optional<ErrorCode> error_code_from_string(std::string_view s);

// A code and a full-sentence message. The Python module raises it as TrovCoreError,
// whose string form is "{code}: {message}".
struct TrovError {
  ErrorCode code;
  std::string message;

  std::string display() const;
  bool operator==(const TrovError&) const = default;
};

}  // namespace trov_core_api
