// The journal's wall clock: milliseconds since the Unix epoch.
#pragma once

#include <atomic>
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

// A clock that moves only when told to, for tests of anything that reads a Clock.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t now_ms = 0) : now_(now_ms) {}
  int64_t now_ms() const override { return now_.load(std::memory_order_relaxed); }
  std::string_view debug_name() const override { return "ManualClock"; }

  void set(int64_t now_ms) { now_.store(now_ms, std::memory_order_relaxed); }
  void advance(int64_t ms) { now_.fetch_add(ms, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace trov_journal
