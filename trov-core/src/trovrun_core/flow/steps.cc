// The steps of an open flow: numbering, keying, planning against the journal,
// running live or replaying, divergence, and value steps.
#include <limits>

#include "trov_core_api/log.h"
#include "trov_journal/payload.h"
#include "trovrun_core/flow/flow.h"

namespace trovrun_core::flow {

using namespace trov_core_api;
using engine::Task;
using trov_journal::StepStatus;

namespace {

// Skips the write when Warn is disabled for the flow category; the caller has already built the
// fields either way.
void flow_warn(std::string_view message, log::Fields fields) {
  if (!log::enabled(log::Level::Warn, log::kFlow)) return;
  log::write(log::Level::Warn, log::kFlow, message, fields);
}

// An Outcome for a step the engine did not run: not from cache, not throttled, breaker closed,
// with a trace id built from the flow id and sequence number, so flow "abc" at seq 3 gets
// "flow-abc-s3". Callers fill in ok, attempts, error and payload.
Outcome engine_free_outcome(const FlowId& flow_id, uint64_t seq) {
  Outcome out;
  out.v = 1;
  out.from_cache = false;
  out.throttled = false;
  out.throttle_wait_ms = 0;
  out.breaker = BreakerState::Closed;
  out.trace_id = "flow-" + flow_id.str() + "-s" + std::to_string(seq);
  return out;
}

// A failed outcome with zero attempts, the given code and ErrorClass::Other, shared by divergence,
// lost lease and replay miss, so a refused step looks like a failed call rather than a raised
// error.
Outcome refused_outcome(const FlowId& flow_id, uint64_t seq, ErrorCode code, std::string message) {
  Outcome out = engine_free_outcome(flow_id, seq);
  out.ok = false;
  out.attempts = 0;
  out.error = OutcomeError{code, ErrorClass::Other, std::nullopt, std::move(message), std::nullopt};
  return out;
}

std::string diverged_message(const FlowId& flow_id, uint64_t seq, const StepKey& recorded, const StepKey& current) {
  return "flow " + flow_id.str() + " diverged at step " + std::to_string(seq) + ": expected " +
         recorded.str() + ", got " + current.str() + " (TROV-E031)";
}

// Wraps a message in ErrorCode::E040, the code for a step this run cannot run or replay.
TrovError e040(std::string message) { return TrovError{ErrorCode::E040, std::move(message)}; }

// The "flow F step N (key)" prefix that step errors start with.
std::string step_name(const FlowId& flow_id, uint64_t seq, const StepKey& key) {
  return "flow " + flow_id.str() + " step " + std::to_string(seq) + " (" + key.str() + ")";
}

std::string lease_lost_message(const FlowId& flow_id, uint64_t seq) {
  return "flow " + flow_id.str() + " lost its lease before step " + std::to_string(seq) +
         "; another holder may be resuming it (TROV-E030). Refusing to run the effect to avoid double execution.";
}

std::string replay_miss_message(const FlowId& flow_id, uint64_t seq, const StepKey& current) {
  return "flow " + flow_id.str() + " replay reached unrecorded step " + std::to_string(seq) + " (" +
         current.str() + "); the completed flow's code changed (TROV-E031)";
}

// A stored value as "trov.step/v1" bytes; absent when it cannot be written.
std::optional<Bytes> step_payload(const Json& value) {
  // A value that cannot be encoded yields no payload, so its step is recorded without one rather
  // than failing.
  auto bytes = trov_journal::encode_payload(value);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// Rebuilds a recorded step's outcome without the engine; attempts come from the record. An Ok
// record with a payload must decode, or the step raises E040 instead of replaying a value it
// cannot read. A failed record becomes E015 with the recorded error class (Other when none was
// kept); its original message is not in the record, so the replay carries a fixed one.
Result<Outcome, TrovError> replay_outcome(const FlowId& flow_id, uint64_t seq, const StepOutcome& recorded) {
  Outcome out = engine_free_outcome(flow_id, seq);
  out.attempts = recorded.attempt;
  if (recorded.status == StepStatus::Ok) {
    out.ok = true;
    if (recorded.payload) {
      auto value = trov_journal::read_step_payload(*recorded.payload);
      if (!value) {
        flow_warn("recorded step payload is corrupt; refusing to replay it",
                  {{"flow", flow_id.str()}, {"seq", seq}, {"error", value.error()}});
        return unexpected(e040("flow " + flow_id.str() + " step " + std::to_string(seq) +
                               " cannot be replayed: its recorded payload is corrupt (" + value.error() + ")"));
      }
      out.payload = Payload(std::move(value).value());
    }
  } else {
    out.ok = false;
    out.error = OutcomeError{ErrorCode::E015, recorded.error_class.value_or(ErrorClass::Other), std::nullopt,
                             "replayed failed step", std::nullopt};
  }
  return out;
}

Outcome diverged_outcome(const FlowId& flow_id, uint64_t seq, const StepKey& recorded, const StepKey& current) {
  return refused_outcome(flow_id, seq, ErrorCode::E031, diverged_message(flow_id, seq, recorded, current));
}

Outcome lease_lost_outcome(const FlowId& flow_id, uint64_t seq) {
  return refused_outcome(flow_id, seq, ErrorCode::E030, lease_lost_message(flow_id, seq));
}

Outcome replay_miss_outcome(const FlowId& flow_id, uint64_t seq, const StepKey& current) {
  return refused_outcome(flow_id, seq, ErrorCode::E031, replay_miss_message(flow_id, seq, current));
}

// The step's identity is "target#hash", with "-" when the request has no args hash: target "pay"
// with hash "h1" gives "pay#h1", and without a hash "pay#-". Two unhashed calls of one target
// therefore share a key and cannot be told apart by divergence checks.
StepKey FlowHandle::step_key(const Request& request) {
  std::string key;
  const std::string_view hash = request.args_hash ? std::string_view(*request.args_hash) : "-";
  key.reserve(request.target.size() + 1 + hash.size());
  key += request.target;
  key += '#';
  key += hash;
  return StepKey(std::move(key));
}

namespace {

// A StepResult that carries only an error; execute_step uses it for every failure that is not a
// refused outcome.
StepResult raise(TrovError error) {
  StepResult r;
  r.error = std::move(error);
  return r;
}

}  // namespace

Result<StepDecision, TrovError> FlowHandle::decide(const StepKey& key) {
  // The number is taken before any check, so every call of the flow uses up one sequence number,
  // even a refused one, and the next call's number stays aligned with the journal.
  const uint64_t seq = ++seq_;
  if (key.str().find('\0') != std::string::npos) {
    return unexpected(e040(step_name(flow_id_, seq, key) +
                           " was refused: its key contains a NUL character, which a journal cannot store"));
  }
  // The plan compares the journal's record at this seq with the key: replay, diverged, or live.
  auto plan = plan_step(seq, key);
  if (!plan) return unexpected(std::move(plan).error());
  if (auto* replay = std::get_if<PlanReplay>(&*plan)) {
    return StepDecision{StepDecision::Replay, seq, std::move(replay->recorded), {}};
  }
  // A flow completed at entry runs and writes nothing.
  if (replay_only_) {
    return StepDecision{StepDecision::Refused, seq, {}, {ErrorCode::E031, replay_miss_message(flow_id_, seq, key)}};
  }
  if (auto* diverged = std::get_if<PlanDiverged>(&*plan)) {
    // With Fail the step is refused; otherwise a branch marker is written and the step runs live,
    // unless the lease is already lost, which is turned into the same E030 as a lost write.
    const NondeterminismResponse response = effective_response();
    if (response == NondeterminismResponse::Fail) {
      return StepDecision{StepDecision::Refused, seq, {},
                          {ErrorCode::E031, diverged_message(flow_id_, seq, diverged->recorded, key)}};
    }
    auto marked = lease_lost() ? Status<TrovError>(unexpected(TrovError{ErrorCode::E030, ""}))
                               : branch_and_continue(seq, diverged->recorded, key, response);
    if (!marked) {
      // Only a lost lease becomes a refused outcome; a failed marker write is raised as an error.
      if (marked.error().code != ErrorCode::E030) return unexpected(std::move(marked).error());
      return StepDecision{StepDecision::Refused, seq, {}, {ErrorCode::E030, lease_lost_message(flow_id_, seq)}};
    }
  }
  // Live: at this seq, or after a branch marker at the handle's new seq.
  return StepDecision{StepDecision::Live, seq_, {}, {}};
}

Task<StepResult> FlowHandle::execute_step(Request request, engine::Driver& driver,
                                          std::optional<std::string> idempotency_key) {
  // A foreign handle raises before decide, so it consumes no sequence number.
  if (foreign()) co_return raise(foreign_error());
  StepKey key = step_key(request);
  auto decided = decide(key);
  if (!decided) co_return raise(std::move(decided).error());
  switch (decided->kind) {
    case StepDecision::Replay: {
      auto out = replay_outcome(flow_id_, decided->seq, decided->recorded);
      if (!out) co_return raise(std::move(out).error());
      // The second field is true only here, for a step answered from the journal.
      co_return StepResult{std::move(out).value(), true, std::nullopt};
    }
    case StepDecision::Refused:
      co_return StepResult{refused_outcome(flow_id_, decided->seq, decided->refusal.code,
                                           std::move(decided->refusal.message)),
                           false, std::nullopt};
    case StepDecision::Live:
      break;
  }
  co_return co_await run_live(decided->seq, std::move(key), std::move(request), driver, std::move(idempotency_key));
}

trov_journal::JournalResult<std::optional<trov_journal::KeyedStep>> FlowHandle::recorded_at(uint64_t seq) {
  // The history is loaded once per run and then walked by a cursor that only moves forward, so
  // steps must be asked for in increasing seq. With recorded seqs 1, 2, 4, asking for 3 moves the
  // cursor to 4 and finds nothing, and asking for 4 then returns it.
  if (!history_read_) {
    // Read once this run holds the lease, so nobody else writes the flow's steps
    // any more; a failed read is not a history, and is read again next time.
    auto steps = journal_->steps_from(flow_id_, 1);
    if (!steps) return unexpected(std::move(steps).error());
    history_ = std::move(*steps);
    history_read_ = true;
  }
  auto& steps = *history_;
  while (history_next_ < steps.size() && steps[history_next_].seq < seq) ++history_next_;
  if (history_next_ == steps.size() || steps[history_next_].seq != seq) return std::optional<trov_journal::KeyedStep>();
  // The record's key and outcome are moved out and the cursor passes it, so each recorded step is
  // handed out at most once.
  trov_journal::NumberedStep& found = steps[history_next_++];
  return std::optional<trov_journal::KeyedStep>(std::in_place, std::move(found.key), std::move(found.outcome));
}

Result<StepPlan, TrovError> FlowHandle::plan_step(uint64_t seq, const StepKey& key) {
  // After a branch the journal's old steps no longer match the numbering, so every later step runs
  // live without reading them.
  if (branched_) return StepPlan{PlanLive{}};
  auto recorded = recorded_at(seq);
  if (!recorded) {
    // Not knowing what the journal holds is no licence to run the step again.
    flow_warn("step_at failed; refusing the step",
              {{"flow", flow_id_.str()}, {"seq", seq}, {"error", recorded.error().display()}});
    return unexpected(e040(step_name(flow_id_, seq, key) +
                           " was not run: its record could not be read from the journal (" +
                           recorded.error().display() + ")"));
  }
  if (!*recorded) return StepPlan{PlanLive{}};
  auto& [recorded_key, outcome] = **recorded;
  if (recorded_key != key) return StepPlan{PlanDiverged{std::move(recorded_key)}};
  // Started and never finished (the process died inside it): run it again here.
  if (outcome.status == StepStatus::Running) return StepPlan{PlanLive{}};
  return StepPlan{PlanReplay{std::move(outcome)}};
}

TrovError FlowHandle::unrecorded_error(Recorded how, uint64_t seq, const StepKey& key, std::string_view what,
                                       const std::string& why) const {
  // A lost lease is E030 and says nothing more is written; any other failure is E040 with the
  // journal's reason, leaving the flow running so a later resume can finish it.
  if (how == Recorded::LeaseLost) {
    return TrovError{ErrorCode::E030, step_name(flow_id_, seq, key) + ": " + std::string(what) +
                                          " was refused because this run's lease is lost (it lapsed, or "
                                          "another holder took the flow); this run writes nothing more"};
  }
  return e040(step_name(flow_id_, seq, key) + ": " + std::string(what) + " could not be written to the journal (" +
              why + "); the flow stays running for a later resume");
}

Task<StepResult> FlowHandle::run_live(uint64_t seq, StepKey key, Request request, engine::Driver& driver,
                                      std::optional<std::string> idempotency_key) {
  // Checked before the running record is written, so a run known to have lost its lease never
  // touches the journal or the effect.
  if (lease_lost()) {
    flow_warn("lease lost before live step; refusing to double-execute (TROV-E030)",
              {{"flow", flow_id_.str()}, {"seq", seq}});
    co_return StepResult{lease_lost_outcome(flow_id_, seq), false, std::nullopt};
  }
  StepOutcome step;
  step.kind = StepKind::Effect;
  step.attempt = 0;
  step.status = StepStatus::Running;
  step.started_at = now();
  // The running record holds only the idempotency key, which recorded_idempotency_key reads back
  // after a crash.
  if (idempotency_key) step.payload = step_payload(Json{{"idempotency_key", *idempotency_key}});
  std::string why;
  // Nothing runs live unless its running record is in the journal: a crash inside
  // the effect must leave a trace that makes the next run execute it again (with
  // the same idempotency key) rather than skip it. A record with a key is synced
  // before the effect runs, whatever the policy: lost in a power cut, the re-run
  // would send a new key and the remote side would do the work twice. One without
  // a key may be lost: the step then only looks unstarted.
  const auto running_durability =
      idempotency_key ? trov_journal::Durability::Power : trov_journal::Durability::Relaxed;
  // Failed and LeaseLost both stop before the effect: the effect runs only when its running record
  // is in the journal.
  switch (record(seq, key, step, &why, running_durability)) {
    case Recorded::Yes:
      break;
    case Recorded::LeaseLost:
      flow_warn("lease lost before live step; refusing to double-execute (TROV-E030)",
                {{"flow", flow_id_.str()}, {"seq", seq}});
      co_return StepResult{lease_lost_outcome(flow_id_, seq), false, std::nullopt};
    case Recorded::Failed:
      co_return raise(e040(step_name(flow_id_, seq, key) +
                           " was not run: its running record could not be written to the journal (" + why + ")"));
  }

  // From here the effect has run, and the outcome below overwrites the running record at the same
  // seq.
  Outcome out = co_await engine_->execute(std::move(request), driver);

  step.ended_at = now();
  step.attempt = out.attempts;
  // The idempotency key is dropped so the final record holds the result payload, or nothing when
  // the call returned none or its payload cannot be encoded.
  step.payload.reset();
  if (out.ok) {
    step.status = StepStatus::Ok;
    if (out.payload) step.payload = step_payload(out.payload->json());
  } else {
    step.status = StepStatus::Error;
    if (out.error) step.error_class = out.error->cls;
  }
  // Nothing is reported done unless its final record is in the journal.
  const Recorded final_record = record(seq, key, step, &why);
  if (final_record != Recorded::Yes) {
    co_return raise(unrecorded_error(final_record, seq, key, "the step ran, but its result", why));
  }
  co_return StepResult{std::move(out), false, std::nullopt};
}

Status<TrovError> FlowHandle::journal_branch_marker(const BranchMarker& marker) {
  const std::string mode(to_string(marker.mode));
  flow_warn("flow nondeterminism; abandoning replay", {{"flow", flow_id_.str()},
                                                       {"seq", marker.seq},
                                                       {"mode", mode},
                                                       {"expected", marker.expected.str()},
                                                       {"observed", marker.observed.str()}});
  // Set before the write, so even when the marker cannot be recorded, later steps of this run no
  // longer consult the old history.
  branched_ = true;
  const uint64_t marker_seq = marker.offset ? marker.seq + kBranchOffset : marker.seq;
  StepOutcome record_of;
  record_of.kind = StepKind::Marker;
  record_of.attempt = 0;
  record_of.status = StepStatus::Ok;
  record_of.payload = step_payload(
      Json{{"expected", marker.expected.str()}, {"mode", mode}, {"observed", marker.observed.str()}});
  record_of.started_at = now();
  record_of.ended_at = record_of.started_at;
  StepKey marker_key("flow:branch:" + mode);
  std::string why;
  const Recorded done = record(marker_seq, marker_key, record_of, &why);
  // seq_ moves past the marker whether or not it was written, so decide's live step never reuses
  // the marker's number.
  seq_ = marker_seq + 1;
  if (done != Recorded::Yes) return unexpected(unrecorded_error(done, marker_seq, marker_key, "the branch marker", why));
  return Ok{};
}

Status<TrovError> FlowHandle::branch_and_continue(uint64_t seq, const StepKey& recorded, const StepKey& observed,
                                                  NondeterminismResponse mode) {
  // Only Branch puts the marker at the offset; Warn writes it at the diverged seq.
  return journal_branch_marker(
      BranchMarker{recorded, observed, mode, seq, mode == NondeterminismResponse::Branch});
}

NondeterminismResponse FlowHandle::effective_response() const {
  NondeterminismResponse r = engine_->policies().nondeterminism_response();
  // A flow whose code is known to have changed is not failed on divergence; it is warned about and
  // branched instead.
  if (r == NondeterminismResponse::Fail && code_changed_) return NondeterminismResponse::Warn;
  return r;
}

FlowHandle::Recorded FlowHandle::record(uint64_t seq, const StepKey& key, const StepOutcome& outcome,
                                        std::string* why, std::optional<trov_journal::Durability> durability) {
  // A lease known to be lost fails fast, with no journal write.
  if (monitor_->lost()) return Recorded::LeaseLost;
  auto done = journal_->record_step_under_lease(flow_id_, holder_, seq, key, outcome,
                                                durability ? *durability : settled_durability(engine_.get()));
  // A failed write sets unrecorded_ and, when the caller asked, fills in the reason, so the caller
  // can quote it in its error.
  if (!done) {
    unrecorded_ = true;
    flow_warn("record_step failed; step not journaled",
              {{"flow", flow_id_.str()}, {"seq", seq}, {"error", done.error().display()}});
    if (why != nullptr) *why = done.error().display();
    return Recorded::Failed;
  }
  if (!*done) {
    // The journal answered but refused the write under this holder: the lease is marked lost so
    // every later step refuses early.
    monitor_->mark_lost();
    return Recorded::LeaseLost;
  }
  return Recorded::Yes;
}

// ---- Value steps ------------------------------------------------------------

Result<Bytes, TrovError> FlowHandle::resolve_value_step(const std::string& key_text, StepKind kind, Bytes payload) {
  // A value step goes through the same decide as an effect: a replay returns the recorded payload
  // (empty when none was kept), a refusal becomes an error, and a live value is returned only
  // after record_value has stored it.
  if (foreign()) return unexpected(foreign_error());
  StepKey key(key_text);
  auto decided = decide(key);
  if (!decided) return unexpected(std::move(decided).error());
  switch (decided->kind) {
    case StepDecision::Replay:
      return decided->recorded.payload.value_or(Bytes{});
    case StepDecision::Refused:
      return unexpected(std::move(decided->refusal));
    case StepDecision::Live:
      break;
  }
  if (auto recorded = record_value(decided->seq, key, kind, payload); !recorded) {
    return unexpected(std::move(recorded).error());
  }
  return payload;
}

Status<TrovError> FlowHandle::record_value(uint64_t seq, const StepKey& key, StepKind kind, Bytes payload) {
  // A live value is the flow's only once it is recorded: a run that lost its
  // lease, or whose write failed, must not go on with a value nobody recorded.
  if (lease_lost()) return unexpected(unrecorded_error(Recorded::LeaseLost, seq, key, "the value", ""));
  StepOutcome step;
  step.kind = kind;
  step.attempt = 0;
  step.status = StepStatus::Ok;
  step.payload = std::move(payload);
  step.started_at = now();
  step.ended_at = step.started_at;
  std::string why;
  const Recorded done = record(seq, key, step, &why);
  if (done != Recorded::Yes) return unexpected(unrecorded_error(done, seq, key, "the value", why));
  return Ok{};
}

Result<int64_t, TrovError> FlowHandle::journal_time(const std::string& key, int64_t now_ms) {
  // The live reading is encoded first, so a live step records it and a replay compares nothing but
  // the key.
  auto live = trov_journal::encode_payload(Json(now_ms));
  // An integer always encodes; should it not, the live reading is kept unrecorded.
  if (!live) return now_ms;
  auto bytes = resolve_value_step(key, StepKind::Time, std::move(*live));
  if (!bytes) return unexpected(std::move(bytes).error());
  auto value = trov_journal::read_step_payload(*bytes);
  if (!value) {
    // seq_ here is the step's own number, since decide leaves seq_ at the seq it used.
    return unexpected(e040("flow " + flow_id_.str() + " step " + std::to_string(seq_) +
                           " cannot be replayed: its recorded clock reading is corrupt (" + value.error() + ")"));
  }
  // Readings above the int64 maximum, or values that are not integers, fall back to the live
  // reading.
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return now_ms;
    return static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return now_ms;
}

Result<Bytes, TrovError> FlowHandle::journal_random(const std::string& key, Bytes data) {
  // Like journal_time, but the bytes are stored and returned as they are, with nothing decoded.
  return resolve_value_step(key, StepKind::Random, std::move(data));
}

std::optional<std::string> FlowHandle::recorded_idempotency_key(const std::string& step_key) const {
  // Only a run that still reads old history can have a crashed step to resume, so branched,
  // completed and foreign handles never reuse a key.
  if (branched_ || replay_only_ || foreign()) return std::nullopt;
  // seq_ + 1 is the number the next decide will take. This reads the journal directly, not the
  // history cursor, so it works before the history is loaded and does not move that cursor.
  auto next = journal_->step_at(flow_id_, seq_ + 1);
  if (!next || !*next) return std::nullopt;
  const auto& [key, outcome] = **next;
  // The key is reused only for the same step, still Running, whose record carries a payload;
  // anything else gives a fresh key.
  if (key.str() != step_key || outcome.status != StepStatus::Running || !outcome.payload) return std::nullopt;
  auto value = trov_journal::decode_payload(*outcome.payload);
  // A payload that does not decode to an object holding a string idempotency_key gives no key, so
  // that call gets a new one.
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("idempotency_key");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace trovrun_core::flow
