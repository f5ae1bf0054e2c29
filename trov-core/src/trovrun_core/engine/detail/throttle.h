// The rate limiter: one token bucket per target that delays calls so the target
// sees at most the configured rate. It never refuses a call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trov_core_api/grammar.h"
#include "trovrun_core/engine/detail/call.h"
#include "trovrun_core/engine/detail/target_table.h"

namespace trovrun_core::engine {

// Balances are kept in scaled units so that every rate is exact in integers: a call
// costs `period_ms` units, the bucket holds at most `count * period_ms`, and it
// refills `count` units per millisecond. The balance goes negative while calls wait
// for slots they have already reserved.
struct TokenBucket {
  __int128 tokens = 0;
  uint64_t last = 0;  // engine milliseconds of the last refill
  bool initialised = false;

  // Takes one call's slot at `now_ms` and returns how long the call must wait for
  // it (0 = go now). All arithmetic is 128-bit and saturating, so no count, period
  // or clock reading can wrap it.
  uint64_t plan_admit(uint64_t now_ms, uint64_t count, uint64_t period_ms);

  // Returns the slot of a call that reserved one (with this `period_ms`) and then
  // never ran: calls planned later keep their places, and the next call finds the
  // slot free again.
  void give_back(uint64_t period_ms);
};

// The rate-limit layer: owns the token buckets, one per target.
class Throttle {
 public:
  // The slot a delayed call reserved: given back when dropped unless the wait ran
  // to its end (`kept`), so that a call abandoned or interrupted during its wait
  // leaves the bucket as if it had never asked.
  class Reservation {
   public:
    Reservation(Throttle& throttle, const std::string& target, uint64_t period_ms)
        : throttle_(throttle), target_(target), period_ms_(period_ms) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();
    void kept() { kept_ = true; }

   private:
    Throttle& throttle_;
    const std::string& target_;
    uint64_t period_ms_;
    bool kept_ = false;
  };

  // Takes the call's slot from the target's bucket: 0 when it may go now, else how
  // long it must wait for it, with the slot reserved in `reservation`. The slot is
  // reserved before the wait, so concurrent calls are spaced in the order they
  // planned and nobody re-checks the bucket after waking.
  uint64_t plan(const Call& call, const trov_core_api::Rate& rate, std::optional<Reservation>& reservation);

  // Records a planned wait: the outcome's `throttled` and `throttle_wait_ms`, the
  // target's counter and the event. The caller then sleeps `wait` and keeps the
  // reservation.
  static void note_wait(Call& call, uint64_t wait);

 private:
  TargetTable<TokenBucket> buckets_;
};

}  // namespace trovrun_core::engine
