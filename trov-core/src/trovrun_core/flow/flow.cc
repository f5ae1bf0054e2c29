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

// A process's start time in clock ticks since boot (field 22 of its stat line);
// with the boot id it names one process for the life of a machine, where a pid
// alone may be reused. 0 where unknown (no such process).
// A process's state letter (field 3 of its stat line: 'R', 'S', ..., 'Z' for a
// zombie) and its start time in clock ticks since boot (field 22); a start of 0
// when there is no such process.
struct ProcessStat {
  char state = '?';
  unsigned long long start = 0;
};

ProcessStat process_stat(const std::string& stat_path = "/proc/self/stat") {
  std::ifstream in(stat_path);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold spaces: count the
  // fields after its closing one.
  ProcessStat out;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return out;
  size_t pos = close + 1;
  for (int field = 3; field <= 22 && pos < stat.size(); ++field) {
    while (pos < stat.size() && stat[pos] == ' ') ++pos;
    size_t end = stat.find(' ', pos);
    if (field == 3 && pos < stat.size()) out.state = stat[pos];
    if (field == 22) out.start = std::strtoull(stat.substr(pos, end - pos).c_str(), nullptr, 10);
    pos = end;
  }
  return out;
}

unsigned long long process_start_ticks() { return process_stat().start; }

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
// journal, but the pid.
struct ProcessIdentity {
  std::string host;
  std::string boot;   // the boot id, shortened; "-" where unknown
  std::string pidns;  // the PID namespace's inode
  std::string start;  // the start time in ticks since boot
  bool proc_shows_own_pids = false;  // /proc/self is this process's own pid
  std::string text() const { return host + ":" + boot + ":" + pidns + ":" + start; }
};

ProcessIdentity read_process_identity() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string boot = first_line("/proc/sys/kernel/random/boot_id", 12);
  struct stat ns {};
  unsigned long long pidns = ::stat("/proc/self/ns/pid", &ns) == 0 ? static_cast<unsigned long long>(ns.st_ino) : 0;
  char self[32] = {};
  const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
  const bool own = n > 0 && std::string(self, static_cast<size_t>(n)) == std::to_string(::getpid());
  return {host, boot.empty() ? "-" : boot, std::to_string(pidns), std::to_string(process_start_ticks()), own};
}

// This process's identity: read once, and again in a child of fork.
ProcessIdentity process_identity() {
  static trov_core_api::Mutex mu;
  static int identity_pid TROV_GUARDED_BY(mu) = 0;
  static ProcessIdentity identity TROV_GUARDED_BY(mu);
  const int pid = ::getpid();
  trov_core_api::MutexLock lock(mu);
  if (identity_pid != pid) {
    identity = read_process_identity();
    identity_pid = pid;
  }
  return identity;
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

// TROV-E030 for a completion refused because this run's lease is lost.
TrovError lost_completion(const FlowId& flow_id, FlowStatus status) {
  return TrovError{ErrorCode::E030, "flow " + flow_id.str() +
                                        " lost its lease during this run; another holder may be running it, so "
                                        "this run did not mark it " +
                                        std::string(trov_journal::to_db(status))};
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
  trov_core_api::MutexLock lock(mu_);
  renewed_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point LeaseHeartbeatMonitor::last_renewed() const {
  trov_core_api::MutexLock lock(mu_);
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
      trov_core_api::MutexLock lock(stop_->mu);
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
          trov_core_api::MutexLock lock(stop->mu);
          const auto until = std::chrono::steady_clock::now() + interval;
          while (!stop->stop && stop->cv.wait_until(lock.native(), until) == std::cv_status::no_timeout) {
          }
          if (stop->stop) return;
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
  char nonce[17];
  std::snprintf(nonce, sizeof nonce, "%016llx", static_cast<unsigned long long>(random_nonce()));
  return "pid-" + std::to_string(::getpid()) + "@" + process_identity().text() + ":" + nonce;
}

bool holder_is_gone(std::string_view holder) {
  // "pid-{pid}@{host}:{boot}:{pidns}:{start}:{nonce}"; a host name holds no ':'.
  if (holder.substr(0, 4) != "pid-") return false;
  const size_t at = holder.find('@');
  if (at == std::string_view::npos) return false;
  const std::string pid(holder.substr(4, at - 4));
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  std::vector<std::string> parts;
  std::string_view rest = holder.substr(at + 1);
  for (size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1)) {
    parts.emplace_back(rest.substr(0, colon));
  }
  parts.emplace_back(rest);
  if (parts.size() != 5) return false;
  const ProcessIdentity me = process_identity();
  // Only where this process sees the holder's pids: the same machine, boot and PID
  // namespace (containers on one host share a host name and all run pid 1), and a
  // /proc that shows that namespace's pids (a process unshared into a PID namespace
  // of its own without mounting /proc there still sees the parent's, where "pid 1"
  // is another process).
  if (parts[0] != me.host || parts[1] != me.boot || parts[1] == "-" || parts[2] != me.pidns) return false;
  if (!me.proc_shows_own_pids) return false;
  if (parts[3] == "0") return false;  // its start time was unknown: judged by time alone
  const ProcessStat seen = process_stat("/proc/" + pid + "/stat");
  // A zombie (killed, and not yet reaped by its parent: a container's pid 1 that
  // never reaps keeps it for good) runs nothing and will write nothing.
  return seen.start == 0 || std::to_string(seen.start) != parts[3] || seen.state == 'Z' ||
         seen.state == 'X';
}

Result<std::unique_ptr<FlowHandle>, TrovError> FlowManager::enter_flow(const FlowIdentity& identity) const {
  return enter(flow_id_of(identity), identity.entrypoint, identity.args_hash, identity.code_hash,
               identity.entry_record);
}

Result<std::unique_ptr<FlowHandle>, TrovError> FlowManager::enter(const FlowId& flow_id,
                                                                 const std::string& entrypoint,
                                                                 const std::string& args_hash,
                                                                 const std::optional<std::string>& code_hash,
                                                                 const std::optional<Bytes>& entry_record) const {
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
    // A holder that was a process of this machine and no longer runs (a crashed
    // run, restarted) is not waited for: its lease is taken from it by name.
    bool taken = false;
    if (seen && seen->lease_holder && holder_is_gone(*seen->lease_holder)) {
      auto over = journal->take_over_lease(flow_id, *seen->lease_holder, holder, lease);
      if (!over) return unexpected(e040("acquire_lease failed: " + over.error().display()));
      taken = *over;
      if (taken) {
        flow_log(log::Level::Info, "took over the lease of a holder that no longer runs",
                 {{"flow", flow_id.str()}, {"holder", *seen->lease_holder}});
      }
    }
    if (!taken) return unexpected(leased_elsewhere(flow_id, seen, clock->now_ms()));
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
    auto marked = journal->complete_flow_under_lease(flow_id, holder, FlowStatus::Dead, trov_journal::Durability::Process);
    if (!marked) return unexpected(e040("mark-dead failed: " + marked.error().display()));
    if (!*marked) return unexpected(leased_elsewhere(flow_id, std::nullopt, 0));  // the lease lapsed meanwhile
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
  // The entry's record (a durable function's arguments), or the one an earlier
  // entry left.
  marker.payload = entry_record ? entry_record : (*counter ? (*counter)->second.payload : std::nullopt);
  auto counted =
      journal->record_step_under_lease(flow_id, holder, 0, StepKey(std::string(kAttemptCounterKey)), marker,
                                       settled_durability(engine.get()));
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

trov_journal::Durability settled_durability(const engine::Engine* engine) {
  const bool power = engine != nullptr && engine->policies().flow_durability() == FlowDurability::Power;
  return power ? trov_journal::Durability::Power : trov_journal::Durability::Process;
}

Status<TrovError> leave_flow(std::unique_ptr<FlowHandle> flow, std::optional<FlowStatus> status,
                             std::optional<Bytes> result) {
  if (!flow) return Ok{};
  Status<TrovError> done = Ok{};
  if (status) done = flow->complete(*status, std::move(result));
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

Result<std::optional<Bytes>, TrovError> FlowHandle::recorded_result() const {
  auto row = journal_->step_at(flow_id_, kResultSeq);
  if (!row) return unexpected(e040("reading flow " + flow_id_.str() + "'s result failed: " + row.error().display()));
  if (!*row || (*row)->first.str() != kResultKey) return std::optional<Bytes>();
  return (*row)->second.payload;
}

Status<TrovError> FlowHandle::complete(FlowStatus status, std::optional<Bytes> result) {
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
    return unexpected(lost_completion(flow_id_, status));
  }
  if (result && status == FlowStatus::Completed) {
    // Recorded before the completion: a crash in between leaves a running flow
    // whose next run records it again.
    StepOutcome record_of;
    record_of.kind = StepKind::Marker;
    record_of.attempt = 0;
    record_of.status = trov_journal::StepStatus::Ok;
    record_of.payload = std::move(result);
    record_of.started_at = now();
    record_of.ended_at = record_of.started_at;
    auto kept = journal_->record_step_under_lease(flow_id_, holder_, kResultSeq, StepKey(std::string(kResultKey)),
                                                  record_of, settled_durability(engine_.get()));
    if (!kept) {
      closed_ = false;  // left running, its lease given back on drop
      return unexpected(e040("flow " + flow_id_.str() + " was not completed: its result could not be recorded (" +
                             kept.error().display() + ")"));
    }
    if (!*kept) monitor_->mark_lost();
  }
  if (monitor_->lost()) {
    return unexpected(lost_completion(flow_id_, status));
  }
  auto done = journal_->complete_flow_under_lease(flow_id_, holder_, status, settled_durability(engine_.get()));
  if (!done) return unexpected(e040("complete_flow failed: " + done.error().display()));
  if (!*done) {
    monitor_->mark_lost();
    return unexpected(lost_completion(flow_id_, status));
  }
  return Ok{};
}

bool FlowHandle::lease_lost() const {
  if (monitor_->lost()) return true;
  auto since = std::chrono::steady_clock::now() - monitor_->last_renewed();
  auto since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return since_ms >= 0 && static_cast<uint64_t>(since_ms) >= lease_.count();
}

trov_journal::JournalResult<std::vector<trov_journal::FlowDescriptor>> resumable_flows(trov_journal::Journal& journal) {
  auto lapsed = journal.incomplete_flows(true);
  if (!lapsed) return lapsed;
  auto all = journal.incomplete_flows(false);
  if (!all) return all;
  std::vector<trov_journal::FlowDescriptor> out = std::move(*lapsed);
  for (auto& f : *all) {
    const bool open = f.status == FlowStatus::Running || f.status == FlowStatus::Failed;
    const bool listed = std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.flow_id == f.flow_id; });
    if (open && !listed && f.lease_holder && holder_is_gone(*f.lease_holder)) out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.flow_id < b.flow_id; });
  return out;
}

Status<TrovError> revive_flow(trov_journal::Journal& journal, const FlowId& flow_id) {
  auto row = journal.get_flow(flow_id);
  if (!row) return unexpected(e040("get_flow failed: " + row.error().display()));
  if (!*row) return unexpected(e040("no flow " + flow_id.str() + " in this journal"));
  if ((*row)->status != FlowStatus::Dead) {
    return unexpected(e040("flow " + flow_id.str() + " is " + std::string(trov_journal::to_db((*row)->status)) +
                           ", not dead: only a dead flow is revived"));
  }
  // A dead flow holds no lease and nobody takes one of it, so nothing moves it
  // between the read above and the write below but another revive or cancel.
  auto counter = journal.step_at(flow_id, 0);
  if (!counter) return unexpected(e040("attempt lookup failed: " + counter.error().display()));
  if (auto reopened = journal.complete_flow(flow_id, FlowStatus::Running); !reopened) {
    return unexpected(e040("reviving failed: " + reopened.error().display()));
  }
  if (*counter) {
    StepOutcome reset = (*counter)->second;  // its record (the arguments) is kept
    reset.attempt = 0;
    if (auto r = journal.record_step(flow_id, 0, (*counter)->first, reset); !r) {
      return unexpected(e040("attempt-counter reset failed: " + r.error().display()));
    }
  }
  return Ok{};
}

Status<TrovError> cancel_flow(trov_journal::Journal& journal, const FlowId& flow_id) {
  // Cancelling is an entry of its own: it takes the lease (refused while another
  // holder's is live), then marks the flow dead under it.
  const std::string holder = FlowManager::new_holder();
  auto leased = journal.acquire_lease(flow_id, holder, trov_journal::TtlMs(60000));
  if (!leased) return unexpected(e040("acquire_lease failed: " + leased.error().display()));
  if (!*leased) {
    auto row = journal.get_flow(flow_id);
    if (!row) return unexpected(e040("get_flow failed: " + row.error().display()));
    if (!*row) return unexpected(e040("no flow " + flow_id.str() + " in this journal"));
    if ((*row)->status == FlowStatus::Dead) return Ok{};
    if ((*row)->status == FlowStatus::Completed) {
      return unexpected(e040("flow " + flow_id.str() + " is completed: there is nothing to cancel"));
    }
    return unexpected(leased_elsewhere(flow_id, **row, trov_journal::SystemClock().now_ms()));
  }
  auto marked = journal.complete_flow_under_lease(flow_id, holder, FlowStatus::Dead, trov_journal::Durability::Process);
  if (!marked) return unexpected(e040("mark-dead failed: " + marked.error().display()));
  if (!*marked) return unexpected(leased_elsewhere(flow_id, std::nullopt, 0));
  return Ok{};
}

}  // namespace trovrun_core::flow
