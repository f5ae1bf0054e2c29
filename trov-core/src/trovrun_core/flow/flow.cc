// Entering, leasing and completing a flow.
#include "trovrun_core/flow/flow.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <stdlib.h>
#else
#include <sys/random.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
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

// The first `n` characters of the file's first line; empty when unreadable.
std::string first_line(const char* path, size_t n) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return {};
  line.erase(std::remove(line.begin(), line.end(), '-'), line.end());
  return line.substr(0, n);
}

// The process's start time in clock ticks since boot (field 22 of its stat line);
// with the boot id it names one process for the life of a machine, where a pid
// alone may be reused. 0 where unknown.
unsigned long long process_start_ticks() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold spaces: count the
  // fields after its closing one.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long long ticks = 0;
  size_t pos = close + 1;
  for (int field = 3; field <= 22 && pos < stat.size(); ++field) {
    while (pos < stat.size() && stat[pos] == ' ') ++pos;
    size_t end = stat.find(' ', pos);
    if (field == 22) ticks = std::strtoull(stat.substr(pos, end - pos).c_str(), nullptr, 10);
    pos = end;
  }
  return ticks;
}

uint64_t random_nonce() {
  uint64_t v = 0;
#if defined(__APPLE__)
  arc4random_buf(&v, sizeof v);
#else
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    std::random_device rd;
    v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
#endif
  return v;
}

// What names this process among every process of every machine sharing a
// journal, but the pid: "{host}:{boot}:{pidns}:{start}". Read anew after a fork.
std::string process_identity() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string boot = first_line("/proc/sys/kernel/random/boot_id", 12);
  struct stat ns {};
  unsigned long long pidns = ::stat("/proc/self/ns/pid", &ns) == 0 ? static_cast<unsigned long long>(ns.st_ino) : 0;
  return std::string(host) + ":" + (boot.empty() ? "-" : boot) + ":" + std::to_string(pidns) + ":" +
         std::to_string(process_start_ticks());
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Refuses an identity the journals cannot both store intact (PostgreSQL's text
// holds no NUL), and a lease outside what both can count, before anything is
// written.
Status<TrovError> validate_entry(const FlowId& flow_id, const std::string& entrypoint, const std::string& args_hash,
                                 const std::optional<std::string>& code_hash, trov_journal::TtlMs lease) {
  auto nul = [](const char* what) {
    return unexpected(e040(std::string("flow ") + what + " contains a NUL character, which a journal cannot store"));
  };
  if (has_nul(entrypoint)) return nul("entrypoint");
  if (has_nul(args_hash)) return nul("args_hash");
  if (code_hash && has_nul(*code_hash)) return nul("code_hash");
  if (has_nul(flow_id.str())) return nul("explicit_key");
  if (lease.count() < 1 || lease.count() > kMaxLeaseMs) {
    return unexpected(e040("lease_ms must be between 1 and " + std::to_string(kMaxLeaseMs) + ", got " +
                           std::to_string(lease.count())));
  }
  return Ok{};
}

// TROV-E030 for an entry refused because another holder's lease is live; names
// the holder and how long its lease has left, when the row says.
TrovError leased_elsewhere(const FlowId& flow_id, const std::optional<trov_journal::FlowDescriptor>& row,
                           int64_t now_ms) {
  std::string message = "flow " + flow_id.str() + " is leased by another holder";
  if (row && row->lease_holder) {
    message += " (" + *row->lease_holder;
    if (row->lease_expires) {
      int64_t left = std::max<int64_t>(0, *row->lease_expires - now_ms);
      message += ", about " + std::to_string(left) + " ms of its lease left";
    }
    message += ")";
  }
  message += "; not resuming. Retry after its lease lapses, or once it completes.";
  return TrovError{ErrorCode::E030, std::move(message)};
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
  if (thread_ && ::getpid() != owner_pid_) {
    // A child of fork: the thread is not here, and its stop channel is as the fork
    // left it. Left alone; the remains go with the child.
    (void)thread_.release();
    (void)new std::shared_ptr<Stop>(std::move(stop_));
    return;
  }
  if (stop_) {
    {
      std::lock_guard lock(stop_->mu);
      stop_->stop = true;
    }
    stop_->cv.notify_all();
  }
  if (thread_ && thread_->joinable()) thread_->join();
}

std::unique_ptr<HeartbeatHandle> spawn_heartbeat(trov_journal::SharedJournal journal, FlowId flow_id,
                                                 std::string holder, trov_journal::TtlMs lease,
                                                 std::shared_ptr<LeaseHeartbeatMonitor> monitor) {
  auto handle = std::make_unique<HeartbeatHandle>();
  handle->stop_ = std::make_shared<HeartbeatHandle::Stop>();
  handle->owner_pid_ = ::getpid();
  try {
    handle->thread_ = std::make_unique<std::thread>([stop = handle->stop_, journal = std::move(journal),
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
        if (monitor->lost()) return;
        auto renewed = journal->renew_lease(flow_id, holder, lease);
        if (!renewed) {
          // The journal failed: try again at the next interval. Should that go on
          // for a whole lease period, the run refuses live steps by itself.
          flow_log(log::Level::Warn, "lease heartbeat renewal failed",
                   {{"flow", flow_id.str()}, {"error", renewed.error().display()}});
        } else if (*renewed) {
          monitor->mark_renewed();
        } else {
          // Refused: the lease lapsed (a pause longer than the lease) or another
          // holder has it. Lost for good; never taken back from here.
          monitor->mark_lost();
          if (!monitor->completing()) {
            flow_log(log::Level::Warn, "lease heartbeat: lease lost to another holder", {{"flow", flow_id.str()}});
          }
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return handle;
}

std::string FlowManager::new_holder() {
  // Computed once per process (and again in a child of fork, whose pid differs).
  static std::mutex mu;
  static int identity_pid = 0;
  static std::string identity;
  const int pid = ::getpid();
  std::string ident;
  {
    std::lock_guard lock(mu);
    if (identity_pid != pid) {
      identity = process_identity();
      identity_pid = pid;
    }
    ident = identity;
  }
  char nonce[17];
  std::snprintf(nonce, sizeof nonce, "%016llx", static_cast<unsigned long long>(random_nonce()));
  return "pid-" + std::to_string(pid) + "@" + ident + ":" + nonce;
}

Result<std::unique_ptr<FlowHandle>, TrovError> FlowManager::enter_flow(const FlowIdentity& identity) const {
  return enter(flow_id_of(identity), identity.entrypoint, identity.args_hash, identity.code_hash);
}

Result<std::unique_ptr<FlowHandle>, TrovError> FlowManager::enter(const FlowId& flow_id,
                                                                 const std::string& entrypoint,
                                                                 const std::string& args_hash,
                                                                 const std::optional<std::string>& code_hash) const {
  if (auto valid = validate_entry(flow_id, entrypoint, args_hash, code_hash, lease); !valid) {
    return unexpected(std::move(valid).error());
  }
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
      return unexpected(TrovError{ErrorCode::E032, "flow " + flow_id.str() + " is dead; refusing to resume"});
    case FlowStatus::Running:
    case FlowStatus::Failed:
      break;
  }

  // The lease first: until this entry holds the flow it writes nothing, so a
  // contender refused here leaves no trace (no attempt counted, no status
  // changed). Taking it also reopens a failed flow.
  auto leased = journal->acquire_lease(flow_id, holder, lease);
  if (!leased) return unexpected(e040("acquire_lease failed: " + leased.error().display()));
  if (!*leased) {
    auto now_row = journal->get_flow(flow_id);
    std::optional<trov_journal::FlowDescriptor> seen;
    if (now_row && *now_row) seen = **now_row;
    if (seen && seen->status == FlowStatus::Completed) {
      // Completed while this entry looked: a pure replay, as if it had come later.
      return new_handle(flow_id, FlowStatus::Completed, false, nullptr,
                        std::make_shared<LeaseHeartbeatMonitor>(), true);
    }
    if (seen && seen->status == FlowStatus::Dead) {
      return unexpected(TrovError{ErrorCode::E032, "flow " + flow_id.str() + " is dead; refusing to resume"});
    }
    return unexpected(leased_elsewhere(flow_id, seen, clock->now_ms()));
  }

  auto counter = journal->step_at(flow_id, 0);
  if (!counter) {
    (void)journal->release_lease(flow_id, holder);
    return unexpected(e040("attempt lookup failed: " + counter.error().display()));
  }
  uint32_t attempt = 1;
  if (*counter) {
    uint32_t stored = (*counter)->second.attempt;
    attempt = stored == std::numeric_limits<uint32_t>::max() ? stored : stored + 1;
  }

  if (attempt > max_attempts) {
    auto marked = journal->complete_flow_under_lease(flow_id, holder, FlowStatus::Dead);
    if (!marked) return unexpected(e040("mark-dead failed: " + marked.error().display()));
    return unexpected(TrovError{ErrorCode::E032, "flow " + flow_id.str() + " exceeded its " +
                                                     std::to_string(max_attempts) + " attempt cap; marked dead"});
  }

  const int64_t now = clock->now_ms();
  StepOutcome marker;
  marker.kind = StepKind::Marker;
  marker.attempt = attempt;
  marker.status = StepStatus::Ok;
  marker.started_at = now;
  marker.ended_at = now;
  auto counted =
      journal->record_step_under_lease(flow_id, holder, 0, StepKey(std::string(kAttemptCounterKey)), marker);
  if (!counted) {
    (void)journal->release_lease(flow_id, holder);
    return unexpected(e040("attempt-counter record failed: " + counted.error().display()));
  }
  if (!*counted) {
    // The lease just taken is gone already (a lease shorter than the round trip).
    return unexpected(leased_elsewhere(flow_id, std::nullopt, now));
  }

  const bool code_changed = *row && code_hash && (*row)->code_hash && *(*row)->code_hash != *code_hash;
  auto monitor = std::make_shared<LeaseHeartbeatMonitor>();
  auto heartbeat = spawn_heartbeat(journal, flow_id, holder, lease, monitor);
  return new_handle(flow_id, status, code_changed, std::move(heartbeat), std::move(monitor), false);
}

Result<std::unique_ptr<FlowHandle>, TrovError> open_flow(const std::shared_ptr<engine::Engine>& engine,
                                                         const FlowIdentity& identity,
                                                         std::optional<uint64_t> lease_ms) {
  trov_journal::SharedJournal journal = engine->current_journal();
  if (!journal) {
    return unexpected(e040(kNoJournalMessage));
  }
  FlowManager manager{FlowManager::new_holder(),
                      trov_journal::TtlMs(lease_ms.value_or(kDefaultLeaseMs)),
                      kDefaultMaxAttempts,
                      engine,
                      std::move(journal),
                      std::make_shared<trov_journal::SystemClock>()};
  return manager.enter_flow(identity);
}

Status<TrovError> leave_flow(std::unique_ptr<FlowHandle> flow, std::optional<FlowStatus> status) {
  if (!flow) return Ok{};
  Status<TrovError> done = Ok{};
  if (status) done = flow->complete(*status);
  flow.reset();  // stops and joins the heartbeat; an uncompleted flow gives its lease back
  return done;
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
  h->owner_pid_ = ::getpid();
  return h;
}

FlowHandle::~FlowHandle() {
  if (foreign()) {
    // A child of fork: the flow is the parent's, which still runs it. Nothing is
    // written or joined here.
    heartbeat_.reset();
    return;
  }
  heartbeat_.reset();
  if (!closed_) {
    // Left running for a later resume. The lease is given back now rather than
    // left to lapse, so that the next entry (of this process too: every entry has
    // a holder of its own) need not wait a lease period.
    if (!replay_only_ && !monitor_->lost()) (void)journal_->release_lease(flow_id_, holder_);
    flow_log(log::Level::Debug, "flow handle dropped uncompleted; left running for recovery",
             {{"flow", flow_id_.str()}});
  }
}

bool FlowHandle::foreign() const { return ::getpid() != owner_pid_; }

TrovError FlowHandle::foreign_error() const {
  return e040("flow " + flow_id_.str() + " was entered by process " + std::to_string(owner_pid_) +
              "; this process (" + std::to_string(::getpid()) +
              ") is a child of fork and does not hold it. Enter flows in the child on a TrovCore made there.");
}

Status<TrovError> FlowHandle::complete(FlowStatus status) {
  if (foreign()) return unexpected(foreign_error());
  if (replay_only_) {
    closed_ = true;
    return Ok{};
  }
  closed_ = true;
  if (status == FlowStatus::Completed && unrecorded_) {
    // Left running, lease released on drop: a later run resumes where the journal
    // really stands.
    closed_ = false;
    return unexpected(e040("flow " + flow_id_.str() +
                           " was not completed: a step of this run could not be recorded in the journal "
                           "(its call raised TROV-E040); the flow stays running for a later resume"));
  }
  monitor_->mark_completing();
  if (monitor_->lost()) {
    return unexpected(TrovError{ErrorCode::E030, "flow " + flow_id_.str() +
                                                     " lost its lease during this run; another holder may be "
                                                     "running it, so this run did not mark it " +
                                                     std::string(trov_journal::to_db(status))});
  }
  auto done = journal_->complete_flow_under_lease(flow_id_, holder_, status);
  if (!done) return unexpected(e040("complete_flow failed: " + done.error().display()));
  if (!*done) {
    monitor_->mark_lost();
    return unexpected(TrovError{ErrorCode::E030, "flow " + flow_id_.str() +
                                                     " lost its lease during this run; another holder may be "
                                                     "running it, so this run did not mark it " +
                                                     std::string(trov_journal::to_db(status))});
  }
  return Ok{};
}

bool FlowHandle::lease_lost() const {
  if (monitor_->lost()) return true;
  auto since = std::chrono::steady_clock::now() - monitor_->last_renewed();
  auto since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return since_ms >= 0 && static_cast<uint64_t>(since_ms) >= lease_.count();
}

}  // namespace trovrun_core::flow
