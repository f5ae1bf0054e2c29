// One call's whole working state, from its start to its outcome: what the layer
// chain's coroutine frames used to hold as locals, kept in one record so that the
// chain can run without any frame while nothing waits.
//
// Engine::advance runs a call from where its record stands for as long as every
// step completes at once (no throttle wait, the first attempt answered at once and
// judged, no cache, no polling), and stops where something would wait;
// Engine::continue_call is the coroutine that goes on from that very point (or from
// the start: Engine::execute is a record in a frame and continue_call). Both run the
// same step functions on the same record, so each step happens once, whichever of
// the two runs it.
//
// The record's members are declared in the order the chain creates them, so that
// destroying a record part-way (an abandoned or interrupted call) releases them
// innermost first: the attempt's span, the throttle slot, then the call's end
// ("abandoned") on the feed, then the call's span.
#pragma once

#include <cstdint>
#include <optional>

#include "trov_core_api/log.h"
#include "trov_core_api/records.h"
#include "trovrun_core/engine/detail/attempts.h"
#include "trovrun_core/engine/detail/cache.h"
#include "trovrun_core/engine/detail/call.h"
#include "trovrun_core/engine/driver.h"
#include "trovrun_core/engine/detail/metrics.h"
#include "trovrun_core/engine/detail/throttle.h"

namespace trovrun_core::engine {

class Engine;

// Closes a call on the feed when it never reaches its end: its record is destroyed
// while it waits (a cancelled asyncio call), or the driver throws out of it (Ctrl-C
// in a back-off). Its call_end says "abandoned", with the attempts made so far, so
// that no call_start is left without an end.
class AbandonedCallEnd {
 public:
  AbandonedCallEnd(EventHook* events, const LayerContext& ctx, const trov_core_api::Request& request,
                   const trov_core_api::Outcome& live)
      : events_(events), ctx_(ctx), request_(request), live_(live) {}
  AbandonedCallEnd(const AbandonedCallEnd&) = delete;
  AbandonedCallEnd& operator=(const AbandonedCallEnd&) = delete;
  ~AbandonedCallEnd();
  void ended() { ended_ = true; }

 private:
  EventHook* events_;
  const LayerContext& ctx_;
  const trov_core_api::Request& request_;
  const trov_core_api::Outcome& live_;
  bool ended_ = false;
};

class CallRun {
 public:
  // Where the call stands; each stage names the step that comes next.
  enum class Stage : uint8_t {
    Policy,        // the envelope's version, then the policy
    Cache,         // the response cache
    Throttle,      // the rate limit's plan
    ThrottleWait,  // a throttle wait planned (slot reserved), not yet recorded
    Admit,         // the breaker's admission, then the attempts or the poll loop
    Attempts,      // the attempt loop, at its own phase
    Done,          // the outcome is final
  };

  // Starts the call on `engine`: counts it, gives it its trace id, opens its span
  // and reports its start. `driver` must outlive the record.
  CallRun(Engine& engine, trov_core_api::Request&& request, Driver& driver);
  CallRun(const CallRun&) = delete;
  CallRun& operator=(const CallRun&) = delete;

  Stage stage() const { return stage_; }

  // Stopped because the driver answers attempt `attempt_number()` later: it fills
  // `attempt_output()` and then calls `attempt_answered()` before the call goes on
  // (Engine::advance, or Engine::continue_call).
  bool awaits_attempt() const {
    return stage_ == Stage::Attempts && attempts_.phase == AttemptLoop::Phase::Waiting;
  }
  uint32_t attempt_number() const { return attempts_.n; }
  std::optional<uint64_t> attempt_timeout_ms() const { return attempts_.timeout_ms; }
  AttemptOutput& attempt_output() { return attempts_.out; }
  void attempt_answered() { attempts_.phase = AttemptLoop::Phase::Answered; }

  // The outcome, once the stage is Done.
  const trov_core_api::Outcome& outcome() const { return outcome_; }
  trov_core_api::Outcome take_outcome() { return std::move(outcome_); }

 private:
  friend class Engine;

  Engine& engine_;
  trov_core_api::Request request_;
  TargetEntry* target_ = nullptr;
  // The target's current policy when its entry held it (begin_call); moved into the
  // call, which resolves it otherwise.
  std::shared_ptr<const trov_core_api::ResolvedPolicy> known_policy_;
  trov_core_api::Outcome outcome_;
  trov_core_api::log::Span span_;
  AbandonedCallEnd abandoned_;
  Call call_;
  CachePlan cache_plan_;
  Stage stage_ = Stage::Policy;
  bool continued_ = false;  // continue_call has taken the call over
  uint64_t throttle_wait_ = 0;
  std::optional<Throttle::Reservation> reservation_;
  AttemptLoop attempts_;
};

}  // namespace trovrun_core::engine
