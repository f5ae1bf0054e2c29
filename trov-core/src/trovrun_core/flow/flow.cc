// Entering, leasing and completing a flow.
#include "trovrun_core/flow/flow.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "trov_core_api/log.h"

namespace trovrun_core::flow {

using namespace trov_core_api;
using trov_journal::NewFlow;
using trov_journal::StepStatus;

namespace {

TrovError e040(std::string message) { return TrovError{ErrorCode::E040, std::move(message)}; }

void flow_log(log::Level level, std::string_view message, log::Fields fields) {
  if (!log::enabled(level, log::kFlow)) return;
  log::write(level, log::kFlow, message, fields);
}

// The renewal interval: half the lease, at least a millisecond, and at most a day
// (a longer wait would only wake up to wait again; the bound keeps the deadline
// arithmetic of the wait far from overflowing).
std::chrono::milliseconds renewal_interval(trov_journal::TtlMs lease) {
  constexpr uint64_t kDayMs = 24ull * 3600 * 1000;
  uint64_t half = lease.count() / 2;
  return std::chrono::milliseconds(std::clamp<uint64_t>(half, 1, kDayMs));
}

}  // namespace

FlowId flow_id_of(const FlowIdentity& identity) {
  std::string id;
  id.reserve(identity.entrypoint.size() + identity.args_hash.size() + 2 +
             (identity.explicit_key ? identity.explicit_key->size() : 0));
  id += identity.entrypoint;
  id += '#';
  id += identity.args_hash;
  id += '#';
  if (identity.explicit_key) id += *identity.explicit_key;
  return FlowId(std::move(id));
}

void LeaseHeartbeatMonitor::mark_renewed() {
  std::lock_guard lock(mu_);
  renewed_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point LeaseHeartbeatMonitor::last_renewed() const {
  std::lock_guard lock(mu_);
  return renewed_;
}

HeartbeatHandle::~HeartbeatHandle() {
  if (stop_) {
    {
      std::lock_guard lock(stop_->mu);
      stop_->stop = true;
    }
    stop_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<HeartbeatHandle> spawn_heartbeat(trov_journal::SharedJournal journal, FlowId flow_id,
                                                 std::string holder, trov_journal::TtlMs lease,
                                                 std::shared_ptr<LeaseHeartbeatMonitor> monitor) {
  auto handle = std::make_unique<HeartbeatHandle>();
  handle->stop_ = std::make_shared<HeartbeatHandle::Stop>();
  try {
    handle->thread_ = std::thread([stop = handle->stop_, journal = std::move(journal),
                                   flow_id = std::move(flow_id), holder = std::move(holder), lease,
                                   monitor = std::move(monitor)]() mutable {
      // "trov-lease-heartbeat", cut to the 15 bytes a thread name may have.
      pthread_setname_np(pthread_self(), "trov-lease-hear");
      std::chrono::milliseconds interval = renewal_interval(lease);
      for (;;) {
        {
          std::unique_lock lock(stop->mu);
          if (stop->cv.wait_for(lock, interval, [&] { return stop->stop; })) return;
        }
        auto renewed = journal->acquire_lease(flow_id, holder, lease);
        if (!renewed) {
          flow_log(log::Level::Warn, "lease heartbeat renewal failed",
                   {{"flow", flow_id.str()}, {"error", renewed.error().display()}});
        } else if (*renewed) {
          monitor->mark_renewed();
        } else if (!monitor->completing()) {
          flow_log(log::Level::Warn, "lease heartbeat: lease lost to another holder", {{"flow", flow_id.str()}});
        }
      }
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return handle;
}

std::string FlowManager::process_holder() { return "pid-" + std::to_string(::getpid()); }

Result<std::unique_ptr<FlowHandle>, TrovError> FlowManager::enter_flow(const FlowIdentity& identity) const {
  return enter(flow_id_of(identity), identity.entrypoint, identity.args_hash, identity.code_hash);
}

Result<std::unique_ptr<FlowHandle>, TrovError> FlowManager::enter(const FlowId& flow_id,
                                                                 const std::string& entrypoint,
                                                                 const std::string& args_hash,
                                                                 const std::optional<std::string>& code_hash) const {
  auto begun = journal->begin_flow(NewFlow{flow_id, entrypoint, args_hash, code_hash});
  if (!begun) return unexpected(e040("begin_flow failed: " + begun.error().display()));

  auto row = journal->get_flow(flow_id);
  if (!row) return unexpected(e040("get_flow failed: " + row.error().display()));
  const FlowStatus status = *row ? (*row)->status : FlowStatus::Running;

  switch (status) {
    case FlowStatus::Completed:
      return new_handle(flow_id, FlowStatus::Completed, false, nullptr,
                        std::make_shared<LeaseHeartbeatMonitor>(), true);
    case FlowStatus::Dead:
      return unexpected(TrovError{ErrorCode::E032,
                                  "flow " + flow_id.str() + " is dead; refusing to resume (TROV-E032)"});
    case FlowStatus::Running:
    case FlowStatus::Failed:
      break;
  }

  auto counter = journal->step_at(flow_id, 0);
  if (!counter) return unexpected(e040("attempt lookup failed: " + counter.error().display()));
  uint32_t attempt = 1;
  if (*counter) {
    uint32_t stored = (*counter)->second.attempt;
    attempt = stored == std::numeric_limits<uint32_t>::max() ? stored : stored + 1;
  }

  if (attempt > max_attempts) {
    auto marked = journal->complete_flow(flow_id, FlowStatus::Dead);
    if (!marked) return unexpected(e040("mark-dead failed: " + marked.error().display()));
    return unexpected(TrovError{ErrorCode::E032, "flow " + flow_id.str() + " exceeded its " +
                                                     std::to_string(max_attempts) +
                                                     " attempt cap; marked dead (TROV-E032)"});
  }

  if (status == FlowStatus::Failed) {
    auto reset = journal->complete_flow(flow_id, FlowStatus::Running);
    if (!reset) return unexpected(e040("reset-to-running failed: " + reset.error().display()));
  }

  auto leased = journal->acquire_lease(flow_id, holder, lease);
  if (!leased) return unexpected(e040("acquire_lease failed: " + leased.error().display()));
  if (!*leased) {
    return unexpected(TrovError{ErrorCode::E030, "flow " + flow_id.str() +
                                                     " is leased by another holder; not resuming (TROV-E030)"});
  }

  const int64_t now = clock->now_ms();
  StepOutcome marker;
  marker.kind = StepKind::Marker;
  marker.attempt = attempt;
  marker.status = StepStatus::Ok;
  marker.started_at = now;
  marker.ended_at = now;
  auto counted = journal->record_step(flow_id, 0, StepKey(std::string(kAttemptCounterKey)), marker);
  if (!counted) return unexpected(e040("attempt-counter record failed: " + counted.error().display()));

  const bool code_changed = *row && code_hash && (*row)->code_hash && *(*row)->code_hash != *code_hash;
  auto monitor = std::make_shared<LeaseHeartbeatMonitor>();
  auto heartbeat = spawn_heartbeat(journal, flow_id, holder, lease, monitor);
  return new_handle(flow_id, status, code_changed, std::move(heartbeat), std::move(monitor), false);
}

std::unique_ptr<FlowHandle> FlowManager::new_handle(FlowId flow_id, FlowStatus status_at_entry, bool code_changed,
                                                    std::unique_ptr<HeartbeatHandle> heartbeat,
                                                    std::shared_ptr<LeaseHeartbeatMonitor> monitor,
                                                    bool replay_only) const {
  std::unique_ptr<FlowHandle> h(new FlowHandle());
  h->heartbeat_ = std::move(heartbeat);
  h->holder_ = holder;
  h->flow_id_ = std::move(flow_id);
  h->lease_ = lease;
  h->engine_ = engine;
  h->journal_ = journal;
  h->clock_ = clock;
  h->monitor_ = std::move(monitor);
  h->seq_ = 0;
  h->code_changed_ = code_changed;
  h->branched_ = false;
  h->replay_only_ = replay_only;
  h->closed_ = replay_only;
  h->status_at_entry_ = status_at_entry;
  return h;
}

FlowHandle::~FlowHandle() {
  heartbeat_.reset();
  if (!closed_) {
    flow_log(log::Level::Debug, "flow handle dropped uncompleted; left running for recovery",
             {{"flow", flow_id_.str()}});
  }
}

Status<TrovError> FlowHandle::complete(FlowStatus status) {
  closed_ = true;
  monitor_->mark_completing();
  auto done = journal_->complete_flow(flow_id_, status);
  if (!done) return unexpected(e040("complete_flow failed: " + done.error().display()));
  return Ok{};
}

bool FlowHandle::lease_lost() const {
  auto row = journal_->get_flow(flow_id_);
  if (row && *row && (*row)->lease_holder != holder_) return true;
  auto since = std::chrono::steady_clock::now() - monitor_->last_renewed();
  auto since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return since_ms >= 0 && static_cast<uint64_t>(since_ms) >= lease_.count();
}

}  // namespace trovrun_core::flow
