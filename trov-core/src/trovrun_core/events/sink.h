// The live event feed: one newline-delimited JSON file per engine (a "run"),
// written by a background thread while calls proceed.
//
// Emitting costs the caller a lock, the event's strings and a queue push, never
// I/O: the queue is unbounded, so a slow disk grows memory instead of delaying
// calls. The writer thread ("trov-events") formats lines into an 8192-byte buffer
// and writes it out when it fills, when the queue runs dry, on a flush request and
// at shutdown. Every I/O error past the opening is dropped: the feed is best effort
// and never fails a call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "trov_core_api/mutex.h"
#include "trov_core_api/result.h"
#include "trovrun_core/events/detail/event.h"

namespace trovrun_core::events {

// What decides the feed, read once when the engine is created.
struct EventsEnv {
  // TROV_EVENTS; absent when unset or not valid UTF-8.
  std::optional<std::string> trov_events;
  // The current directory, or "." when it cannot be read.
  std::string cwd;
  // TROV_EVENTS_KEEP; absent when unset.
  std::optional<std::string> keep;

  static EventsEnv capture();
};

// How many event files the feed directory keeps when no TROV_EVENTS_KEEP says.
inline constexpr size_t kDefaultKeep = 100;

// The number of event files to keep: TROV_EVENTS_KEEP as a whole number (0 keeps
// every file), else kDefaultKeep (a value that is not a whole number is ignored
// with a warning).
size_t resolve_keep(const EventsEnv& env);

// Removes the event files of `dir` beyond the `keep` most recently written ones,
// never `current`; keep 0 removes nothing. Only files named as runs are
// ("{hex}-{hex}.ndjson"); anything else in the directory stays. Best effort: a
// file that cannot be removed is left.
void prune_runs(const std::string& dir, size_t keep, const std::string& current);

// The label of this process's runs, written into each run_start line so that a
// reader can find the newest run of one program: the Python module sets its main
// script's name at import. Empty (the default) leaves the label out.
void set_run_label(std::string label);
std::string run_label();

// The feed directory ({cwd}/.trov/events), or none when the feed is off. Without
// TROV_EVENTS the feed is on only when {cwd}/.trov is a directory; with it, the
// trimmed value "", "0", "off" or "false" (any case) turns it off and anything else
// on. The value is a switch, never a path.
std::optional<std::string> resolve_events_dir(const EventsEnv& env);

// "{unix_ms in lower-case hex, at least 11 digits}-{random, 4 hex digits}".
std::string make_run_id(uint64_t unix_ms, uint16_t random);

class EventSink final : public EventHook {
 public:
  // How long `flush` waits for the writer at most.
  static constexpr auto kFlushTimeout = std::chrono::seconds(5);
  static constexpr size_t kBufferSize = 8192;
  // The writer takes a batch at most every kIdlePoll unless a flush or shutdown
  // is queued, and sleeps until woken only after kIdlePolls empty looks: while
  // events keep coming, emitters never pay for waking it.
  static constexpr auto kIdlePoll = std::chrono::milliseconds(1);
  static constexpr int kIdlePolls = 20;

  // The engine's feed: resolves the directory from the environment and opens it.
  // None when the feed is off or cannot be opened (then after a warning "event sink
  // unavailable; live events disabled" with the directory and the error).
  static std::unique_ptr<EventSink> from_env();

  // A sink, or why none could be made.
  using Opened = trov_core_api::Result<std::unique_ptr<EventSink>, std::string>;

  // Creates `dir` (and its parents) and a new file "{run}.ndjson" in it, created
  // exclusively (a name already taken is retried with a fresh run id, three tries in
  // all), then starts the writer, which first prunes the directory to `keep` files
  // (prune_runs).
  static Opened open(const std::string& dir, size_t keep = kDefaultKeep);

  // Starts a feed over the open descriptor `fd` (the sink owns it from here on):
  // spawns the writer and queues run_start, labelled with run_label(). With a
  // `prune_dir`, the writer prunes it to `keep` files before anything else. On
  // failure closes `fd`.
  static Opened start(int fd, std::string run, std::string path, uint64_t wall_ms, uint32_t pid,
                      std::string prune_dir = {}, size_t keep = 0);

  // Shuts the writer down and joins it: every event queued before is written out.
  // The writer never needs the interpreter lock, so this may be called holding it.
  ~EventSink() override;
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  uint64_t emit(uint64_t ms, Event event) override;
  const std::string& run_id() const override { return run_; }
  const std::string& path() const { return path_; }

  // Returns once every event emitted before it is written out, or after
  // kFlushTimeout, or at once when the writer has stopped.
  void flush() override;

 private:
  struct Msg {
    enum class Kind : uint8_t { Event, Flush, Shutdown };
    static Msg shutdown() { return Msg{Kind::Shutdown}; }
    static Msg flush(std::shared_ptr<std::promise<void>> ack) {
      Msg m{Kind::Flush};
      m.ack = std::move(ack);
      return m;
    }
    Msg(uint64_t seq, uint64_t ms, events::Event event)
        : kind(Kind::Event), seq(seq), ms(ms), event(std::move(event)) {}

    Kind kind;
    uint64_t seq = 0;
    uint64_t ms = 0;
    events::Event event;
    std::shared_ptr<std::promise<void>> ack;  // Flush only

   private:
    explicit Msg(Kind k) : kind(k) {}
  };

  EventSink(int fd, std::string run, std::string path);
  void writer_loop();
  void write_out();  // writer thread only

  const std::string run_;
  const std::string path_;

  // The emitter. Taking a sequence number and queueing the message are one step
  // under mu_, so sequence order is queue order is file order.
  trov_core_api::Mutex mu_;
  std::condition_variable cv_;
  // The writer swaps it with its own drained batch, so in a steady stream queueing
  // allocates nothing.
  std::vector<Msg> queue_ TROV_GUARDED_BY(mu_);
  uint64_t next_seq_ TROV_GUARDED_BY(mu_) = 0;
  bool writer_waiting_ TROV_GUARDED_BY(mu_) = false;  // the writer sleeps on cv_ until woken
  bool urgent_ TROV_GUARDED_BY(mu_) = false;  // a flush or shutdown is queued
  bool closed_ TROV_GUARDED_BY(mu_) = false;  // the writer has left its loop

  // Writer thread only.
  alignas(64) int fd_;
  std::string buffer_;
  std::string prune_dir_;  // pruned once when the writer starts; empty: not at all
  size_t keep_ = 0;

  std::thread thread_;
};

}  // namespace trovrun_core::events
