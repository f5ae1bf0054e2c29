#include "trovrun_core/engine/engine.h"

#include <utility>

#include "trov_core_api/log.h"
#include "trov_core_api/policy_reader.h"
#include "trovrun_core/events/sink.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

namespace {

// Closes a call on the feed when its chain never reaches its end: the task is
// destroyed while it waits (a cancelled asyncio call), or the driver throws out
// of it (Ctrl-C in a back-off). Its call_end says "abandoned", with the attempts
// made so far, so that no call_start is left without an end.
class AbandonedCallEnd {
 public:
  AbandonedCallEnd(EventHook* events, const LayerContext& ctx, const Request& request, const Outcome& live)
      : events_(events), ctx_(ctx), request_(request), live_(live) {}
  AbandonedCallEnd(const AbandonedCallEnd&) = delete;
  AbandonedCallEnd& operator=(const AbandonedCallEnd&) = delete;
  ~AbandonedCallEnd() {
    if (events_ == nullptr || ended_) return;
    try {
      events_->emit(ctx_.now_ms(), events::Event::call_end(live_.trace_id, request_.target,
                                                           events::Event::kAbandoned, std::nullopt,
                                                           live_.attempts));
    } catch (...) {
      // Out of memory while unwinding: the feed is best effort.
    }
  }
  void ended() { ended_ = true; }

 private:
  EventHook* events_;
  const LayerContext& ctx_;
  const Request& request_;
  const Outcome& live_;  // the chain's outcome, owned by the caller's frame
  bool ended_ = false;
};

}  // namespace

Engine::Engine(std::shared_ptr<EngineClock> clock) : Engine(std::move(clock), events::EventSink::from_env()) {}

Engine::Engine(std::shared_ptr<EngineClock> clock, std::unique_ptr<EventHook> events)
    : events_(std::move(events)), clock_(std::move(clock)), ctx_{*clock_, clock_->now_ms(), events_.get()} {}

Outcome Engine::begin_call(std::string_view target, TargetMetrics** metrics) {
  TargetMetrics& m = metrics_.entry(target);
  bump(m.calls);
  if (metrics != nullptr) *metrics = &m;
  Outcome o;
  o.trace_id = format_trace_id(call_counter_.fetch_add(1, std::memory_order_relaxed) + 1);
  return o;
}

Task<Outcome> Engine::execute(Request request, Driver& driver) {
  TargetMetrics* metrics = nullptr;
  Outcome begun = begin_call(request.target, &metrics);
  log::Span span(log::Level::Info, log::kEngine, "trov.call");
  span.record("target", request.target);
  span.record("op", request.op);
  span.record("trace_id", begun.trace_id);
  // A call that never reaches its end (its task cancelled, the user's Ctrl-C)
  // closes the span as this frame is destroyed or unwound: say so.
  span.record("result", "abandoned");
  AbandonedCallEnd abandoned(events_.get(), ctx_, request, begun);
  Outcome outcome = co_await run_chain(request, driver, begun, metrics);
  abandoned.ended();
  if (span.active()) {
    span.record("result", std::string(outcome.result()));
    if (outcome.error) span.record("error_code", std::string(to_string(outcome.error->code)));
    span.record("attempts", outcome.attempts);
    span.record("from_cache", outcome.from_cache);
    span.record("throttled", outcome.throttled);
    span.record("breaker", std::string(to_string(outcome.breaker)));
  }
  if (events_) {
    std::optional<std::string_view> code;
    if (outcome.error) code = to_string(outcome.error->code);
    events_->emit(ctx_.now_ms(), events::Event::call_end(outcome.trace_id, request.target, outcome.result(),
                                                         code, outcome.attempts));
  }
  co_return outcome;
}

Status<TrovError> Engine::configure(const Json& document) {
  auto policy = read_policy(document);
  if (!policy) return unexpected(TrovError{ErrorCode::E001, policy.error().display()});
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
    previous = std::exchange(journal_slot_.journal, std::move(journal).value());
    journal_slot_.selected_from = std::move(backend);
  }
  // `previous` is let go here, outside the lock; whoever still holds it (a flow
  // that began on it) keeps it until they are done.
  return Ok{};
}

void Engine::attach_journal(trov_journal::SharedJournal journal) {
  trov_core_api::WriterLock lock(journal_mu_);
  journal_slot_ = JournalSlot{std::move(journal), std::nullopt};
}

trov_journal::SharedJournal Engine::current_journal() const {
  trov_core_api::ReaderLock lock(journal_mu_);
  return journal_slot_.journal;
}

}  // namespace trovrun_core::engine
