#include "trovrun_core/engine/detail/throttle.h"

#include <algorithm>


namespace trovrun_core::engine {

using namespace trov_core_api;

namespace {
using i128 = __int128;
using u128 = unsigned __int128;
constexpr i128 kI128Min = static_cast<i128>(static_cast<u128>(1) << 127);
}  // namespace

uint64_t TokenBucket::plan_admit(uint64_t now_ms, uint64_t count, uint64_t period_ms) {
  // count < 2^64 and period_ms < 2^64, but a Rate only ever carries periods of at
  // most an hour; clamp so that the capacity stays far inside the signed range.
  count = std::max<uint64_t>(count, 1);
  period_ms = std::min<uint64_t>(period_ms, uint64_t{1} << 62);
  const i128 capacity = static_cast<i128>(static_cast<u128>(count) * period_ms);  // < 2^126
  if (!initialised) {
    initialised = true;
    tokens = capacity;
    last = now_ms;
  }
  const uint64_t elapsed = now_ms > last ? now_ms - last : 0;
  last = std::max(last, now_ms);

  // Refill, clamped to the capacity. The balance may sit above the capacity when the
  // rate was lowered by a new policy; the clamp applies then too.
  const u128 refill = static_cast<u128>(count) * elapsed;  // < 2^128, cannot wrap
  if (tokens >= capacity) {
    tokens = capacity;
  } else {
    // capacity > tokens >= -2^127, so the true gap is below 2^128.
    const u128 gap = static_cast<u128>(capacity) - static_cast<u128>(tokens);
    tokens = refill >= gap ? capacity : tokens + static_cast<i128>(refill);
  }

  // Take this call's slot, saturating at the bottom of the range.
  const i128 cost = static_cast<i128>(period_ms);
  tokens = tokens < kI128Min + cost ? kI128Min : tokens - cost;
  if (tokens >= 0) return 0;

  // ceil(-tokens / count); -tokens can be 2^127, which only the unsigned type holds.
  const u128 owed = static_cast<u128>(0) - static_cast<u128>(tokens);
  const u128 wait = owed / count + (owed % count != 0 ? 1 : 0);
  return wait > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(wait);
}

void TokenBucket::give_back(uint64_t period_ms) {
  period_ms = std::min<uint64_t>(period_ms, uint64_t{1} << 62);
  // The balance is at most the capacity (< 2^126) after any plan, so this cannot
  // overflow; the next plan clamps it to the capacity again.
  tokens += static_cast<i128>(period_ms);
}

uint64_t Throttle::plan(const Call& call, const Rate& rate, std::optional<Reservation>& reservation) {
  const uint64_t now = call.ctx.now_ms();
  TokenBucket& bucket = buckets_.entry(call.request.target, call.target->bucket);
  const uint64_t wait = buckets_.with_entry(bucket, [&](TokenBucket& b) {
    return b.plan_admit(now, rate.count, rate.period_ms);
  });
  if (wait != 0) reservation.emplace(*this, call.request.target, rate.period_ms);
  return wait;
}

Throttle::Reservation::~Reservation() {
  if (!kept_) throttle_.buckets_.with(target_, [&](TokenBucket& b) { b.give_back(period_ms_); });
}

void Throttle::note_wait(Call& call, uint64_t wait) {
  bump(call.metrics->throttled);
  call.outcome.throttled = true;
  call.outcome.throttle_wait_ms = wait;
  emit(call, [&] { return events::Event::throttle(call.outcome.trace_id, call.request.target, wait); });
}

}  // namespace trovrun_core::engine
