#include "trov_journal/clock.h"

#include <chrono>
#include <limits>

namespace trov_journal {

int64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  // system_clock's representation is 64-bit nanoseconds or finer, so the cast to
  // milliseconds always fits; the saturation guards coarser platforms.
  auto ms = duration_cast<milliseconds>(since).count();
  if (ms < 0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

}  // namespace trov_journal
