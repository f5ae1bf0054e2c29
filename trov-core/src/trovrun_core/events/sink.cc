#include "trovrun_core/events/sink.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "trov_core_api/log.h"
#include "trov_core_api/random.h"
#include "trov_core_api/utf8.h"

namespace trovrun_core::events {

namespace fs = std::filesystem;
namespace log = trov_core_api::log;
namespace utf8 = trov_core_api::utf8;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

uint64_t unix_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

trov_core_api::Mutex g_label_mu;
std::string g_label;  // guarded by g_label_mu

// A run's file name: "{hex}-{hex}.ndjson".
bool is_run_file(std::string_view name) {
  constexpr std::string_view kSuffix = ".ndjson";
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex && i != dash) return false;
  }
  return true;
}

}  // namespace

void set_run_label(std::string label) {
  trov_core_api::MutexLock lock(g_label_mu);
  g_label = std::move(label);
}

std::string run_label() {
  trov_core_api::MutexLock lock(g_label_mu);
  return g_label;
}

size_t resolve_keep(const EventsEnv& env) {
  if (!env.keep) return kDefaultKeep;
  const std::string_view v = trov_core_api::utf8::trim(*env.keep);
  size_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
    log::write(log::Level::Warn, log::kEvents, "TROV_EVENTS_KEEP is not a whole number; keeping the default",
               {{"value", *env.keep}, {"keep", kDefaultKeep}});
    return kDefaultKeep;
  }
  return n;
}

void prune_runs(const std::string& dir, size_t keep, const std::string& current) {
  if (keep == 0) return;
  struct Run {
    fs::file_time_type written;
    fs::path path;
  };
  std::vector<Run> runs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_run_file(it->path().filename().string())) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const auto written = it->last_write_time(fec);
    if (fec) continue;
    runs.push_back({written, it->path()});
  }
  if (runs.size() <= keep) return;
  // Newest first by last write, so that a long-running program's file, still
  // being written, is among the kept ones however old its name.
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    return a.written != b.written ? a.written > b.written : a.path.filename() > b.path.filename();
  });
  for (size_t i = keep; i < runs.size(); ++i) {
    if (runs[i].path == fs::path(current)) continue;
    std::error_code rec;
    fs::remove(runs[i].path, rec);
  }
}

EventsEnv EventsEnv::capture() {
  EventsEnv env;
  if (const char* v = std::getenv("TROV_EVENTS"); v != nullptr && utf8::is_valid(v)) env.trov_events = v;
  if (const char* v = std::getenv("TROV_EVENTS_KEEP"); v != nullptr) env.keep = v;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  env.cwd = ec ? std::string(".") : cwd.string();
  return env;
}

std::optional<std::string> resolve_events_dir(const EventsEnv& env) {
  const fs::path project = fs::path(env.cwd) / ".trov";
  if (!env.trov_events) {
    std::error_code ec;
    if (!fs::is_directory(project, ec)) return std::nullopt;
  } else {
    const std::string_view v = trov_core_api::utf8::trim(*env.trov_events);
    if (v.empty() || v == "0" || iequals(v, "off") || iequals(v, "false")) return std::nullopt;
  }
  return (project / "events").string();
}

std::string make_run_id(uint64_t unix_ms, uint16_t random) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%011llx-%04x", static_cast<unsigned long long>(unix_ms),
                static_cast<unsigned>(random));
  return buf;
}

std::unique_ptr<EventSink> EventSink::from_env() {
  const EventsEnv env = EventsEnv::capture();
  std::optional<std::string> dir = resolve_events_dir(env);
  if (!dir) return nullptr;
  Opened sink = open(*dir, resolve_keep(env));
  if (!sink) {
    log::write(log::Level::Warn, log::kEvents, "event sink unavailable; live events disabled",
               {{"dir", *dir}, {"error", sink.error()}});
    return nullptr;
  }
  return std::move(*sink);
}

EventSink::Opened EventSink::open(const std::string& dir, size_t keep) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // mode 0777 less the umask
  if (ec) return trov_core_api::unexpected("cannot create " + dir + ": " + ec.message());
  for (int tries = 1;; ++tries) {
    const uint64_t wall_ms = unix_ms();
    std::string run = make_run_id(wall_ms, static_cast<uint16_t>(trov_core_api::thread_random()));
    std::string path = (fs::path(dir) / (run + ".ndjson")).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return start(fd, std::move(run), std::move(path), wall_ms, static_cast<uint32_t>(::getpid()), dir, keep);
    }
    const int err = errno;
    if (err == EEXIST && tries < 3) continue;
    return trov_core_api::unexpected("cannot create " + path + ": " + errno_text(err));
  }
}

EventSink::EventSink(int fd, std::string run, std::string path)
    : run_(std::move(run)), path_(std::move(path)), fd_(fd) {
  buffer_.reserve(kBufferSize + 512);
}

EventSink::Opened EventSink::start(int fd, std::string run, std::string path, uint64_t wall_ms, uint32_t pid,
                                   std::string prune_dir, size_t keep) {
  std::unique_ptr<EventSink> sink(new EventSink(fd, std::move(run), std::move(path)));
  sink->prune_dir_ = std::move(prune_dir);
  sink->keep_ = keep;
  try {
    sink->thread_ = std::thread([s = sink.get()] { s->writer_loop(); });
  } catch (const std::system_error& e) {
    // The sink's destructor closes fd; there is no thread to join.
    return trov_core_api::unexpected(std::string("cannot start the writer thread: ") + e.what());
  }
  sink->emit(0, Event::run_start(sink->run_, wall_ms, pid, run_label()));
  return sink;
}

EventSink::~EventSink() {
  if (thread_.joinable()) {
    {
      trov_core_api::MutexLock lock(mu_);
      if (!closed_) queue_.push_back(Msg::shutdown());
      urgent_ = true;
      cv_.notify_one();
    }
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

uint64_t EventSink::emit(uint64_t ms, Event event) {
  trov_core_api::MutexLock lock(mu_);
  const uint64_t seq = next_seq_;
  if (closed_) return seq;  // the writer has gone: the event is dropped
  next_seq_ += 1;
  queue_.emplace_back(seq, ms, std::move(event));
  if (writer_waiting_) cv_.notify_one();
  return seq;
}

void EventSink::flush() {
  auto ack = std::make_shared<std::promise<void>>();
  std::future<void> done = ack->get_future();
  {
    trov_core_api::MutexLock lock(mu_);
    if (closed_) return;
    queue_.push_back(Msg::flush(std::move(ack)));
    urgent_ = true;
    cv_.notify_one();
  }
  done.wait_for(kFlushTimeout);
}

void EventSink::write_out() {
  size_t off = 0;
  while (off < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + off, buffer_.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a full disk, a closed descriptor...: these lines are lost
    off += static_cast<size_t>(n);
  }
  buffer_.clear();
}

// Drains the queue in batches; the file is written out whenever the writer catches
// up with the queue (dirty and nothing more queued), when the buffer fills, on a
// flush request and on the way out.
//
// Between two batches the writer pauses for kIdlePoll (a flush or shutdown request
// ends the pause at once): a stream of events then gathers into one batch instead
// of the writer and the emitters trading the lock, and its cache line, for every
// event. After kIdlePolls pauses with nothing queued it sleeps until woken.
void EventSink::writer_loop() {
  pthread_setname_np(pthread_self(), "trov-events");
  // Here rather than at opening: the caller creating the engine waits for none of
  // the directory's files.
  if (!prune_dir_.empty()) prune_runs(prune_dir_, keep_, path_);
  std::vector<Msg> batch;
  bool dirty = false;
  bool stop = false;
  int idle_polls = 0;
  while (!stop) {
    {
      trov_core_api::MutexLock lock(mu_);
      if (!urgent_) {
        if (queue_.empty() && dirty) {
          lock.unlock();
          write_out();
          dirty = false;
          continue;
        }
        if (queue_.empty() && idle_polls >= kIdlePolls) {
          writer_waiting_ = true;
          cv_.wait(lock.native(), [&]() TROV_REQUIRES(mu_) { return !queue_.empty(); });
          writer_waiting_ = false;
        } else {
          cv_.wait_for(lock.native(), kIdlePoll, [&]() TROV_REQUIRES(mu_) { return urgent_; });
        }
        if (queue_.empty()) {
          idle_polls += 1;
          continue;
        }
      }
      idle_polls = 0;
      urgent_ = false;
      batch.swap(queue_);
    }
    for (Msg& m : batch) {
      if (m.kind == Msg::Kind::Event) {
        write_line(buffer_, m.seq, m.ms, m.event);
        if (buffer_.size() >= kBufferSize) write_out();
        dirty = true;
      } else if (m.kind == Msg::Kind::Flush) {
        write_out();
        m.ack->set_value();
        dirty = false;
      } else {
        stop = true;
        break;
      }
    }
    batch.clear();  // whatever followed a shutdown is dropped
  }
  {
    trov_core_api::MutexLock lock(mu_);
    closed_ = true;
    queue_.clear();  // a pending flush's waiter sees its promise broken and returns
  }
  write_out();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace trovrun_core::events
