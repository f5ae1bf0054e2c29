// The journal's wall clock: milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <string_view>

namespace trov_journal {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ms() const = 0;
  virtual std::string_view debug_name() const = 0;
};

// The operating system's wall clock: whole milliseconds (sub-millisecond parts
// dropped); a clock set before the epoch reads 0, one beyond the signed 64-bit
// range reads the largest signed value.
class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override;
  std::string_view debug_name() const override { return "SystemClock"; }
};

}  // namespace trov_journal
