// Durable flows: one run of a user entry point whose calls are journaled as
// numbered steps, so that a later run with the same identity resumes it by
// replaying the finished steps instead of executing them again.
//
//   FlowManager::enter_flow  derives the flow id, creates or finds its row, decides
//                            between a fresh start, a resume and a pure replay of a
//                            completed run, counts the attempt (at most 3), takes
//                            the lease and starts its heartbeat thread;
//   FlowHandle               the open flow: numbers, plans, runs and journals each
//                            step (effect steps and value steps), and completes it.
//
// The flow layer writes nothing to the event feed (only the engine does, for steps
// that run live); its diagnostics go to the log under "trovrun_core::flow".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "trov_core_api/error_code.h"
#include "trov_core_api/policy.h"
#include "trov_core_api/records.h"
#include "trov_core_api/result.h"
#include "trov_core_api/mutex.h"
#include "trov_journal/clock.h"
#include "trov_journal/journal.h"
#include "trovrun_core/engine/driver.h"
#include "trovrun_core/engine/engine.h"
#include "trovrun_core/engine/task.h"

namespace trovrun_core::flow {

using trov_journal::Bytes;
using trov_journal::FlowId;
using trov_journal::FlowStatus;
using trov_journal::StepKey;
using trov_journal::StepKind;
using trov_journal::StepOutcome;

// Who a flow is: the flow id is "{entrypoint}#{args_hash}#{explicit_key}" (an
// absent key and an empty one name the same flow). The code hash is not part of
// the id: a changed entry point resumes the same flow, and the change is noted.
struct FlowIdentity {
  std::string entrypoint;
  std::string args_hash;
  std::optional<std::string> explicit_key;
  std::optional<std::string> code_hash;
  // What the entry records with its attempt count (the payload of the counter
  // step at seq 0): a durable function's arguments, so that recovery can call it
  // again. Absent: the record of an earlier entry is kept.
  std::optional<Bytes> entry_record;
};

FlowId flow_id_of(const FlowIdentity& identity);

// The key of the attempt counter step, at seq 0 of every entered flow.
inline constexpr std::string_view kAttemptCounterKey = "flow:attempt";
// Where a "branch" marker goes, relative to the step that diverged.
inline constexpr uint64_t kBranchOffset = 1000000;
// Where a completed flow's result is recorded (a durable function's return value):
// far past any step a run takes, so no replay plans it.
inline constexpr uint64_t kResultSeq = uint64_t{1} << 62;
inline constexpr std::string_view kResultKey = "flow:result";

// The lease as this run knows it, shared by the handle and its heartbeat thread:
// the instant of its last successful renewal (or of the entry) on the monotonic
// clock, and whether it is lost.
//
//   held ──(a renewal or a fenced write refused)──> lost
//
// Lost is final: the journal refused this holder once, so another entry may own
// the flow now; only a new entry, which reads the history afresh, may go on.
class LeaseHeartbeatMonitor {
 public:
  LeaseHeartbeatMonitor() : renewed_(std::chrono::steady_clock::now()) {}
  void mark_renewed();
  std::chrono::steady_clock::time_point last_renewed() const;
  // Set when the flow is being completed: a renewal refused from then on is the
  // completion's doing (a completed flow holds no lease), not another holder's.
  void mark_completing() { completing_.store(true, std::memory_order_relaxed); }
  bool completing() const { return completing_.load(std::memory_order_relaxed); }
  void mark_lost() { lost_.store(true, std::memory_order_release); }
  bool lost() const { return lost_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> completing_{false};
  std::atomic<bool> lost_{false};
  mutable trov_core_api::Mutex mu_;
  std::chrono::steady_clock::time_point renewed_ TROV_GUARDED_BY(mu_);
};

// The running heartbeat thread ("trov-lease-heartbeat"): it renews the lease every
// half lease (at least every millisecond). Destroying the handle tells the thread
// to stop and joins it, so no renewal happens afterwards; the thread never needs
// the Python interpreter, so this can always be done.
//
// A renewal renews only this holder's own live lease; once one is refused the
// lease is lost (the monitor says so) and the thread renews no more. In a child
// of fork the thread does not exist: destroying the handle there leaves its
// remains alone instead of joining a thread that is not there.
class HeartbeatHandle {
 public:
  HeartbeatHandle() = default;
  HeartbeatHandle(const HeartbeatHandle&) = delete;
  HeartbeatHandle& operator=(const HeartbeatHandle&) = delete;
  ~HeartbeatHandle();

 private:
  friend std::unique_ptr<HeartbeatHandle> spawn_heartbeat(
      trov_journal::SharedJournal, FlowId, std::string, trov_journal::TtlMs,
      std::shared_ptr<LeaseHeartbeatMonitor>);
  struct Stop {
    trov_core_api::Mutex mu;
    std::condition_variable cv;
    bool stop TROV_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<Stop> stop_;
  std::unique_ptr<std::thread> thread_;
  int owner_pid_ = 0;  // the process the thread runs in
};

// Starts the heartbeat; null when the thread cannot be started (the lease then
// lapses after one lease period, and entering still succeeds).
std::unique_ptr<HeartbeatHandle> spawn_heartbeat(trov_journal::SharedJournal journal, FlowId flow_id,
                                                 std::string holder, trov_journal::TtlMs lease,
                                                 std::shared_ptr<LeaseHeartbeatMonitor> monitor);

// How a step was decided from the journal.
struct PlanLive {};
struct PlanReplay {
  StepOutcome recorded;
};
struct PlanDiverged {
  StepKey recorded;
};
using StepPlan = std::variant<PlanLive, PlanReplay, PlanDiverged>;

struct BranchMarker {
  StepKey expected;  // the key recorded at this seq
  StepKey observed;  // the key this run produced
  trov_core_api::NondeterminismResponse mode;  // Warn or Branch
  uint64_t seq = 0;
  bool offset = false;  // Branch: the marker goes to seq + kBranchOffset
};

// How the next step of a flow goes, decided once for effect steps and value steps
// alike: replayed from its record, refused (a divergence the policy refuses, a
// step past a completed flow's record, a lost lease), or run live at `seq` (after
// a branch marker when the policy lets a divergence through).
struct StepDecision {
  enum Kind : uint8_t { Replay, Live, Refused } kind = Live;
  uint64_t seq = 0;
  StepOutcome recorded;                // Replay
  trov_core_api::TrovError refusal{};  // Refused: TROV-E030 or TROV-E031
};

// What a call inside a flow gives back: the outcome, and whether it was
// substituted from the journal; or, instead of any outcome, the error the call
// must raise (TROV-E040: the journal could not record or read the step, so the
// step neither ran unrecorded nor is reported done unrecorded).
struct StepResult {
  trov_core_api::Outcome outcome;
  bool replayed = false;
  std::optional<trov_core_api::TrovError> error;
};

class FlowHandle;

// The longest lease a flow may ask for: a hundred years, far inside both
// journals' range for now + lease.
inline constexpr uint64_t kMaxLeaseMs = 100ull * 365 * 24 * 3600 * 1000;
// Why a flow cannot be entered on a handle without a journal.
inline constexpr const char* kNoJournalMessage =
    "Tier 2 durable flows require a native core with a journal; this core is in-memory. Pass a "
    "journal_path (the front end attaches one under .trov/).";
// What an entry gets unless it asks otherwise.
inline constexpr uint64_t kDefaultLeaseMs = 30000;
inline constexpr uint32_t kDefaultMaxAttempts = 3;

// A flow's status in the journal, and the function that moves it:
//
//   (none) ──begin_flow──> running ──complete(completed)──> completed
//                          │  ^  │                          (final: entries replay only)
//          complete(failed)│  │  └──enter past the attempt cap──> dead
//                          v  │                                    (final: entries refused)
//                        failed ──enter (acquire_lease reopens it)
//
// Every arrow but begin_flow is taken under the entry's live lease: acquire_lease
// for the reopening, complete_flow_under_lease for the rest (FlowManager::enter
// marks dead, FlowHandle::complete completes or fails). A completed or dead flow
// holds no lease, so nothing moves it again.

// One entry into a flow; built for every enter, nothing of it survives but what the
// handle copies.
struct FlowManager {
  std::string holder;  // unique to this entry: new_holder()
  trov_journal::TtlMs lease{30000};
  uint32_t max_attempts = 3;
  std::shared_ptr<engine::Engine> engine;
  trov_journal::SharedJournal journal;
  std::shared_ptr<const trov_journal::Clock> clock;

  // A lease holder that names one entry of one flow and nothing else:
  //   "pid-{pid}@{host}:{boot}:{pidns}:{start}:{nonce}"
  // The pid comes first for people reading the journal; the host, the boot id, the
  // PID namespace and the process's start time say which process that pid is
  // (containers on one host may all run pid 1), and a random nonce tells apart two
  // entries of one process (two handles, or a flow entered again).
  static std::string new_holder();

  trov_core_api::Result<std::unique_ptr<FlowHandle>, trov_core_api::TrovError> enter_flow(
      const FlowIdentity& identity) const;
  // Blocks on the journal; errors are TROV-E030 (leased elsewhere), TROV-E032
  // (dead, or the attempt cap reached now) and TROV-E040 (a journal failure, a
  // NUL in an identifier, or a lease outside 1 ms .. kMaxLeaseMs). The lease is
  // taken before anything else is written: a refused entry leaves no trace.
  trov_core_api::Result<std::unique_ptr<FlowHandle>, trov_core_api::TrovError> enter(
      const FlowId& flow_id, const std::string& entrypoint, const std::string& args_hash,
      const std::optional<std::string>& code_hash, const std::optional<Bytes>& entry_record = std::nullopt) const;

  std::unique_ptr<FlowHandle> new_handle(FlowId flow_id, FlowStatus status_at_entry, bool code_changed,
                                         std::unique_ptr<HeartbeatHandle> heartbeat,
                                         std::shared_ptr<LeaseHeartbeatMonitor> monitor,
                                         bool replay_only) const;
};

// Enters the flow as every front end does: on the engine's current journal, with a
// holder unique to this entry, `lease_ms` (default kDefaultLeaseMs), the attempt
// cap kDefaultMaxAttempts and the system clock. TROV-E040 when the engine has no
// journal; otherwise FlowManager::enter's errors.
trov_core_api::Result<std::unique_ptr<FlowHandle>, trov_core_api::TrovError> open_flow(
    const std::shared_ptr<engine::Engine>& engine, const FlowIdentity& identity, std::optional<uint64_t> lease_ms);

// What the policy's flows.durability asks of a record once a step, an entry or a
// completion is reported done: Process, or Power ("power"). Process without an
// engine.
trov_journal::Durability settled_durability(const engine::Engine* engine);

// Leaves an open flow: with a status (Completed or Failed) it is completed under
// its lease (FlowHandle::complete's errors); with none it is left running for a
// later resume, its lease given back at once. The handle is gone either way.
trov_core_api::Status<trov_core_api::TrovError> leave_flow(std::unique_ptr<FlowHandle> flow,
                                                           std::optional<FlowStatus> status,
                                                           std::optional<Bytes> result = std::nullopt);

// Whether a lease holder names a process of this machine (the same host, boot and
// PID namespace) that no longer runs, or whose pid now belongs to another process:
// its lease may then be taken at once. Holders elsewhere lapse by time alone.
bool holder_is_gone(std::string_view holder);

// The flows an entry may resume now, by flow id: running or failed, with no live
// lease, or with the lease of a holder that is gone (holder_is_gone).
trov_journal::JournalResult<std::vector<trov_journal::FlowDescriptor>> resumable_flows(trov_journal::Journal& journal);

// Managing unfinished flows (outside any entry; both refuse while another holder's
// lease is live):
// brings a dead flow back to running with its attempt count reset (TROV-E040 when
// it is not dead);
trov_core_api::Status<trov_core_api::TrovError> revive_flow(trov_journal::Journal& journal, const FlowId& flow_id);
// gives an unfinished flow up: marks it dead, so that entering it is refused
// (TROV-E032) and recovery skips it (TROV-E040 for a completed or unknown flow).
trov_core_api::Status<trov_core_api::TrovError> cancel_flow(trov_journal::Journal& journal, const FlowId& flow_id);

// The open flow. Not shared: the handle's active-flow slot owns it, and whoever
// holds the slot uses it, one step at a time. The journal calls block on the
// thread that drives the step.
class FlowHandle {
 public:
  FlowHandle(const FlowHandle&) = delete;
  FlowHandle& operator=(const FlowHandle&) = delete;
  // Stops and joins the heartbeat; an uncompleted flow stays running in the
  // journal (its lease lapses, and a later entry resumes it).
  ~FlowHandle();

  const FlowId& flow_id() const { return flow_id_; }
  FlowStatus status_at_entry() const { return status_at_entry_; }
  bool replay_only() const { return replay_only_; }
  bool code_changed() const { return code_changed_; }
  bool branched() const { return branched_; }
  uint64_t seq() const { return seq_; }
  int64_t now() const { return clock_->now_ms(); }

  // Stamps the terminal status (Completed or Failed) under this run's lease. The
  // handle is closed either way, and refuses with TROV-E030 when the lease is
  // lost, with TROV-E040 "complete_flow failed: {error}" when the journal fails,
  // in a forked child, and for Completed when a step of this run failed to record
  // (the flow stays running for a later resume).
  trov_core_api::Status<trov_core_api::TrovError> complete(FlowStatus status,
                                                           std::optional<Bytes> result = std::nullopt);

  // The result a completing run recorded (kResultSeq), for a flow completed at
  // entry; none when it recorded none.
  trov_core_api::Result<std::optional<Bytes>, trov_core_api::TrovError> recorded_result() const;

  // Whether a live step must be refused: a renewal or a fenced write was refused,
  // or the lease has not been renewed for a whole lease period (a paused process
  // finds out here before the journal tells it).
  bool lease_lost() const;

  // Whether this handle was opened by another process (this is a child of fork):
  // then it refuses every step and writes nothing.
  bool foreign() const;
  // The refusal a forked child gets for any use of the flow.
  trov_core_api::TrovError foreign_error() const;

  // Runs the call as this flow's next step (the driver performs its attempts).
  // Every refusal is an error outcome, except what the call must raise (a step the
  // journal could not record or read): that is the result's `error`.
  engine::Task<StepResult> execute_step(trov_core_api::Request request, engine::Driver& driver,
                                        std::optional<std::string> idempotency_key);

  static StepKey step_key(const trov_core_api::Request& request);

  // Value steps: the value the flow must use (the recorded one on a resumed run,
  // else the caller's, which is then recorded). TROV-E031 on a divergence the
  // policy refuses or past the end of a completed flow's record.
  trov_core_api::Result<int64_t, trov_core_api::TrovError> journal_time(const std::string& key, int64_t now_ms);
  trov_core_api::Result<Bytes, trov_core_api::TrovError> journal_random(const std::string& key, Bytes data);
  // The idempotency key of the next step, when its previous run started it and
  // never finished; consumes no seq and never fails.
  std::optional<std::string> recorded_idempotency_key(const std::string& step_key) const;

 private:
  friend struct FlowManager;
  FlowHandle() = default;

  // ---- How a step is run (steps.cc) ----
  // Takes the next seq for `key` and decides the step (see StepDecision); an
  // error (TROV-E040) when the journal cannot be read or written, or the key
  // cannot be stored.
  trov_core_api::Result<StepDecision, trov_core_api::TrovError> decide(const StepKey& key);
  // TROV-E040 when the journal cannot be read there: a step that may be recorded
  // is never run again on a guess.
  trov_core_api::Result<StepPlan, trov_core_api::TrovError> plan_step(uint64_t seq, const StepKey& key);
  engine::Task<StepResult> run_live(uint64_t seq, StepKey key, trov_core_api::Request request,
                                    engine::Driver& driver, std::optional<std::string> idempotency_key);
  trov_core_api::Status<trov_core_api::TrovError> journal_branch_marker(const BranchMarker& marker);
  trov_core_api::NondeterminismResponse effective_response() const;

  // How a fenced write of this run went.
  enum class Recorded : uint8_t {
    Yes,
    LeaseLost,  // refused: another holder may own the flow; the lease is lost for good
    Failed,     // the journal failed (after its own retries); see `why`
  };
  // record_step_under_lease on the journal with this run's holder, as durable as
  // `durability` asks (by default what the policy's flows.durability asks of a
  // finished step).
  Recorded record(uint64_t seq, const StepKey& key, const StepOutcome& outcome, std::string* why,
                  std::optional<trov_journal::Durability> durability = std::nullopt);

  // A value step of either kind: the recorded value, or `payload` recorded.
  trov_core_api::Result<Bytes, trov_core_api::TrovError> resolve_value_step(const std::string& key,
                                                                            StepKind kind, Bytes payload);

  trov_core_api::Status<trov_core_api::TrovError> record_value(uint64_t seq, const StepKey& key, StepKind kind,
                                                               Bytes payload);
  // What the journal holds at `seq`, from the history read at the first step;
  // null when it holds nothing there. Each seq is asked for at most once, in
  // increasing order. A failed read is read again at the next step.
  trov_journal::JournalResult<std::optional<trov_journal::KeyedStep>> recorded_at(uint64_t seq);
  // After a divergence the policy lets through: writes the marker; the step then
  // takes the handle's new seq.
  trov_core_api::Status<trov_core_api::TrovError> branch_and_continue(uint64_t seq, const StepKey& recorded,
                                                                      const StepKey& observed,
                                                                      trov_core_api::NondeterminismResponse mode);
  // The error of a write that did not land (TROV-E030 lost, TROV-E040 failed).
  trov_core_api::TrovError unrecorded_error(Recorded how, uint64_t seq, const StepKey& key,
                                            std::string_view what, const std::string& why) const;

  std::unique_ptr<HeartbeatHandle> heartbeat_;
  std::string holder_;
  FlowId flow_id_;
  trov_journal::TtlMs lease_{0};
  std::shared_ptr<engine::Engine> engine_;
  trov_journal::SharedJournal journal_;
  std::shared_ptr<const trov_journal::Clock> clock_;
  std::shared_ptr<LeaseHeartbeatMonitor> monitor_;
  uint64_t seq_ = 0;
  // The flow's steps after the attempt counter as recorded before this run's first
  // step (while the lease is held nobody else writes them, and this run writes
  // only seqs it has planned already), consumed as the steps are planned.
  bool history_read_ = false;
  std::optional<std::vector<trov_journal::NumberedStep>> history_;
  size_t history_next_ = 0;
  bool code_changed_ = false;
  bool branched_ = false;
  bool replay_only_ = false;
  bool closed_ = false;
  // A write of this run failed: the journal lacks a record this run relied on, so
  // the flow may not be completed by it.
  bool unrecorded_ = false;
  FlowStatus status_at_entry_ = FlowStatus::Running;
  int owner_pid_ = 0;  // the process that entered the flow
};

// The outcomes a step gets without the engine; their trace id is
// "flow-{flow_id}-s{seq}".
// TROV-E040 when the recorded payload is corrupt: it is never replayed as a value.
trov_core_api::Result<trov_core_api::Outcome, trov_core_api::TrovError> replay_outcome(const FlowId& flow_id,
                                                                                       uint64_t seq,
                                                                                       const StepOutcome& recorded);
trov_core_api::Outcome diverged_outcome(const FlowId& flow_id, uint64_t seq, const StepKey& recorded,
                                        const StepKey& current);
trov_core_api::Outcome lease_lost_outcome(const FlowId& flow_id, uint64_t seq);
trov_core_api::Outcome replay_miss_outcome(const FlowId& flow_id, uint64_t seq, const StepKey& current);

}  // namespace trovrun_core::flow
