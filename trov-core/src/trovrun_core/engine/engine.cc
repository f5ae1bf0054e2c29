/*
 * Implements the engine's construction, the start of each call, policy installation and the
 * swapping of its journal. The constructor wires the event feed and clock into the shared layer
 * context. begin_call counts the call and can hand back the target's cached policy when it is
 * still current. configure reads a policy document, may switch journals through select_journal,
 * and installs the policy only after both steps succeed. The journal slot sits behind a
 * reader/writer lock that is never held while a journal opens.
 */
#include "trovrun_core/engine/engine.h"

#include <utility>

#include "trov_core_api/log.h"
#include "trov_core_api/policy_reader.h"
#include "trovrun_core/events/sink.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

AbandonedCallEnd::~AbandonedCallEnd() {
  // Nothing is emitted without a feed, or once the call has already ended normally. A destructor
  // that runs during unwinding must not throw, so any failure to emit is swallowed.
  if (events_ == nullptr || ended_) return;
  try {
    events_->emit(ctx_.now_ms(), events::Event::call_end(live_.trace_id, request_.target, events::Event::kAbandoned,
                                                         std::nullopt, live_.attempts));
  } catch (...) {
    // Out of memory while unwinding: the feed is best effort.
  }
}

Engine::Engine(std::shared_ptr<EngineClock> clock) : Engine(std::move(clock), events::EventSink::from_env()) {}

// ctx_ can read *clock_ and events_.get() here because both members are declared before ctx_ and
// so are built first. The clock's current reading becomes the engine's zero.
Engine::Engine(std::shared_ptr<EngineClock> clock, std::unique_ptr<EventHook> events)
    : events_(std::move(events)), clock_(std::move(clock)), ctx_{*clock_, clock_->now_ms(), events_.get()} {}

Outcome Engine::begin_call(std::string_view target, TargetEntry** entry,
                           std::shared_ptr<const ResolvedPolicy>* policy) {
  // Zero means the caller wants no policy. It never matches an entry's generation, so *policy is
  // left untouched.
  const uint64_t generation = policy != nullptr ? policies_.generation() : 0;
  TargetEntry& e = targets_.with(target, [&](TargetEntry& found) -> TargetEntry& {
    if (generation != 0 && found.policy_generation == generation) *policy = found.policy;
    return found;
  });
  bump(e.metrics.calls);
  if (entry != nullptr) *entry = &e;
  Outcome o;
  // The counter starts at 0 and the id is built from the value plus one, so the first call gets
  // trace id 1.
  o.trace_id = format_trace_id(call_counter_.fetch_add(1, std::memory_order_relaxed) + 1);
  return o;
}

Task<Outcome> Engine::execute(Request request, Driver& driver) {
  CallRun run(*this, std::move(request), driver);
  co_return co_await continue_call(run);
}

Status<TrovError> Engine::configure(const Json& document) {
  auto policy = read_policy(document);
  if (!policy) return unexpected(TrovError{ErrorCode::E001, policy.error().display()});
  // The journal is switched before the policy is installed, so a journal that fails to open
  // returns early and leaves the old policy in place.
  if (policy->journal) {
    if (auto selected = select_journal(*policy->journal); !selected) return selected;
  }
  policies_.install(std::move(*policy), document);
  return Ok{};
}

Status<TrovError> Engine::select_journal(const JournalLocation& location) {
  using journal_backend::JournalBackend;
  JournalBackend backend = JournalBackend::select(location.location);
  {
    trov_core_api::ReaderLock lock(journal_mu_);
    // Selecting the backend the slot already came from is a no-op. An attached journal has no
    // selected_from, so it never matches.
    if (journal_slot_.selected_from == backend) return Ok{};
  }
  // Opened with no lock held: it may take seconds, and calls go on meanwhile with
  // the journal they have.
  auto journal = journal_backend::open(backend);
  if (!journal) return unexpected(std::move(journal).error());
  if (const auto* sqlite = backend.get_if<journal_backend::Sqlite>()) {
    log::write(log::Level::Debug, log::kEngine, "journal selected by policy",
               {{"path", Json(sqlite->path.string())}});
  }
  trov_journal::SharedJournal previous;
  {
    trov_core_api::WriterLock lock(journal_mu_);
    // The old journal is moved out under the lock so that it is released only after the lock is
    // dropped.
    previous = std::exchange(journal_slot_.journal, std::move(journal).value());
    journal_slot_.selected_from = std::move(backend);
  }
  // `previous` is let go here, outside the lock; whoever still holds it (a flow
  // that began on it) keeps it until they are done.
  return Ok{};
}

void Engine::attach_journal(trov_journal::SharedJournal journal) {
  trov_core_api::WriterLock lock(journal_mu_);
  // Clearing selected_from ensures a later policy journal key never compares equal and always
  // opens a new journal.
  journal_slot_ = JournalSlot{std::move(journal), std::nullopt};
}

trov_journal::SharedJournal Engine::current_journal() const {
  trov_core_api::ReaderLock lock(journal_mu_);
  return journal_slot_.journal;
}

}  // namespace trovrun_core::engine
