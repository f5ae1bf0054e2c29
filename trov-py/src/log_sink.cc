#include "log_sink.h"

#include <algorithm>
#include <deque>
#include "py_compat.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "convert.h"
#include "gil.h"
#include "trov_core_api/log.h"
#include "trov_core_api/mutex.h"

namespace trov_py {

namespace log = trov_core_api::log;

namespace {

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    case log::Level::Debug: return 10;
    case log::Level::Trace: return 5;
  }
  return 0;
}

enum TargetIndex { kEngineIdx, kFlowIdx, kEventsIdx, kOtherIdx, kTargets };

TargetIndex index_of(std::string_view target) {
  // The engine names its target by the constant itself: known by its address.
  if (target.data() == log::kEngine.data()) return kEngineIdx;
  if (target == log::kEngine) return kEngineIdx;
  if (target == log::kFlow) return kFlowIdx;
  if (target == log::kEvents) return kEventsIdx;
  return kOtherIdx;
}

std::string logger_name(std::string_view target) {
  std::string name;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

// The loggers of the fixed targets and their __dict__s: strong references made once
// at install (under the GIL) and never released; read only with the GIL held.
PyObject* g_loggers[kTargets] = {};
PyObject* g_logger_dicts[kTargets] = {};

// `text` with every "%" doubled, so that it reads as itself in a %-format.
std::string percent_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

nb::object logger_for(std::string_view target) {
  TargetIndex i = index_of(target);
  if (i != kOtherIdx) return nb::borrow(g_loggers[i]);
  std::string name = logger_name(target);
  nb::object get_logger = nb::module_::import_("logging").attr("getLogger");
  nb::object arg = nb::str(name.c_str(), name.size());
  nb::object logger = nb::steal(exit_safe([&] { return py::call_one(get_logger.ptr(), arg.ptr()); }));
  if (!logger.is_valid()) throw nb::python_error();
  return logger;
}

class PythonSink final : public log::Sink {
 public:
  PythonSink() {
    // Until the first refresh, everything at INFO and below is treated as off and
    // warnings as on (Python's default).
    for (auto& t : threshold_) t.store(30, std::memory_order_relaxed);
  }

  bool enabled(log::Level level, std::string_view target) const override {
    return python_level(level) >= threshold_[index_of(target)].load(std::memory_order_relaxed);
  }

  void write(log::Level level, std::string_view target, std::string_view message,
             const log::Fields& fields) override {
    if (interpreter_closing()) return;
    // A thread of the core's own (a lease heartbeat, the feed writer, a journal
    // worker) never waits for the GIL: whoever stops it may hold the GIL while
    // joining it. Its records are handed to the interpreter's main thread instead.
    if (PyGILState_GetThisThreadState() == nullptr) {
      defer(level, target, message, fields);
      return;
    }
    GilAcquire gil;
    write_now(level, target, message, fields);
  }

  // Writes a record; needs the GIL.
  void write_now(log::Level level, std::string_view target, std::string_view message,
                 const log::Fields& fields) {
    if (interpreter_closing()) return;
    try {
      nb::object logger = logger_for(target);
      int lvl = python_level(level);
      nb::object enabled = nb::steal(
          exit_safe([&] { return PyObject_CallMethod(logger.ptr(), "isEnabledFor", "i", lvl); }));
      if (!enabled.is_valid()) throw nb::python_error();
      if (PyObject_IsTrue(enabled.ptr()) != 1) return;
      // The fields travel twice: as attributes of the record (`extra`), for
      // handlers that read them, and as the end of its text, "{message} (key=value,
      // ...)", because the default formatting shows only the text. The text is a
      // fixed template ("... (path=%s, error=%s)") with the values as the record's
      // arguments, so `record.msg` stays the same for every record of its kind.
      nb::dict extra;
      std::string text = percent_escaped(message);
      std::vector<nb::object> values;
      for (const auto& [key, value] : fields) {
        auto v = from_json(value);
        if (!v) continue;
        extra[key.c_str()] = *v;
        text += values.empty() ? " (" : ", ";
        text += percent_escaped(key);
        text += "=%s";
        values.push_back(std::move(*v));
      }
      if (!values.empty()) text += ')';
      nb::dict kw;
      kw["extra"] = extra;
      nb::object log = logger.attr("log");
      nb::list args_list;
      args_list.append(lvl);
      args_list.append(nb::str(text.data(), text.size()));
      for (auto& v : values) args_list.append(v);
      nb::object args = nb::tuple(args_list);
      // Handlers run arbitrary code (a stream write, an HTTP shipper) that may give
      // the GIL up and ask for it again.
      nb::object r = nb::steal(exit_safe([&] { return PyObject_Call(log.ptr(), args.ptr(), kw.ptr()); }));
      if (!r.is_valid()) throw nb::python_error();
    } catch (nb::python_error& e) {
      // Logging never changes behaviour: a failing handler is dropped.
      e.discard_as_unraisable("trov_core log sink");
    } catch (...) {
    }
  }

  // Runs on the main thread with the GIL (a pending call): writes the deferred
  // records in the order they came.
  static int drain(void* self) {
    auto* sink = static_cast<PythonSink*>(self);
    std::deque<Deferred> batch;
    {
      trov_core_api::MutexLock lock(sink->deferred_mu_);
      batch.swap(sink->deferred_);
      sink->drain_scheduled_ = false;
    }
    for (const Deferred& r : batch) {
      if (interpreter_closing()) break;
      sink->write_now(r.level, r.target, r.message, r.fields);
    }
    return 0;
  }

  // Asks `logger.isEnabledFor` for DEBUG and INFO. Costs two Python calls.
  void refresh(int index, nb::handle logger) {
    // Only INFO and DEBUG records are built on the call path; anything above is
    // checked again when written.
    int threshold = 30;
    for (int lvl : {10, 20}) {
      nb::object r = nb::steal(
          exit_safe([&] { return PyObject_CallMethod(logger.ptr(), "isEnabledFor", "i", lvl); }));
      if (!r.is_valid()) {
        PyErr_Clear();
        return;
      }
      if (PyObject_IsTrue(r.ptr()) == 1) {
        threshold = lvl;
        break;
      }
    }
    threshold_[index].store(threshold, std::memory_order_relaxed);
  }

  // Tells the facade the most verbose level any target now writes.
  void note_most_verbose() const {
    int lowest = 30;
    for (const auto& t : threshold_) lowest = std::min(lowest, t.load(std::memory_order_relaxed));
    log::note_most_verbose(lowest <= 10 ? log::Level::Debug : lowest <= 20 ? log::Level::Info : log::Level::Warn);
  }

 private:
  struct Deferred {
    log::Level level;
    std::string target;
    std::string message;
    log::Fields fields;
  };
  // At most this many records wait for the main thread; later ones are dropped.
  static constexpr size_t kMaxDeferred = 1024;

  void defer(log::Level level, std::string_view target, std::string_view message, const log::Fields& fields) {
    trov_core_api::MutexLock lock(deferred_mu_);
    if (deferred_.size() >= kMaxDeferred) return;
    deferred_.push_back(Deferred{level, std::string(target), std::string(message), fields});
    if (drain_scheduled_) return;
    // Safe without the GIL; fails only when the interpreter's queue is full (the
    // next record asks again).
    drain_scheduled_ = Py_AddPendingCall(&PythonSink::drain, this) == 0;
  }

  // The lowest level written per target: written with the GIL held (refreshes),
  // read by any thread without it (the call path's cheap check), hence atomics.
  std::atomic<int> threshold_[kTargets];
  trov_core_api::Mutex deferred_mu_;
  std::deque<Deferred> deferred_ TROV_GUARDED_BY(deferred_mu_);
  bool drain_scheduled_ TROV_GUARDED_BY(deferred_mu_) = false;
};

// Made once, under the GIL, at module import; lives for the process.
PythonSink* g_sink = nullptr;

// Whether levels may have changed since the thresholds were last read. Python's
// `logging` keeps a memo of isEnabledFor answers per logger and empties all of them
// (Manager._clear_cache) whenever a level changes: Logger.setLevel, on any logger,
// the root included, and logging.disable. The sink wraps that method to count the
// changes, so the call path compares two numbers instead of asking the loggers.
// `disabled`, which logging.config sets on loggers directly and isEnabledFor reads
// before its memo, is compared as the object the engine logger holds.
std::atomic<uint64_t> g_level_changes{0};
bool g_counting_changes = false;       // the wrapper is in place (set once, under the GIL)
uint64_t g_levels_read_at = UINT64_MAX;  // g_level_changes when last read; under the GIL

void count_level_change() { g_level_changes.fetch_add(1, std::memory_order_release); }

// Whether the engine logger's own attributes may have changed since the levels were
// read: `disabled` above all, which logging.config sets directly and isEnabledFor
// reads before its memo. Where CPython tells when a dict changes this is one
// comparison: the version tag of the logger's __dict__ (3.11), or a watcher on it
// that counts its changes with the level changes (3.12 on). Otherwise the
// `disabled` object itself is looked up and compared. All under the GIL.
class EngineLoggerMark {
 public:
  void install() {
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX >= 0x030C0000
    const int watcher = PyDict_AddWatcher(&EngineLoggerMark::changed);
    if (watcher < 0 || PyDict_Watch(watcher, g_logger_dicts[kEngineIdx]) < 0) {
      PyErr_Clear();  // no watcher left: the attribute is looked up instead
      return;
    }
    watched_ = true;
#endif
  }

  bool unchanged() const {
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX < 0x030C0000
    return version() == seen_version_;
#else
    return watched_ || disabled() == seen_disabled_;
#endif
  }

  void remember() {
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX < 0x030C0000
    seen_version_ = version();
#else
    if (watched_) return;
    PyObject* now = disabled();
    Py_XINCREF(now);  // held, so that its address is never another object's
    PyObject* before = seen_disabled_;
    seen_disabled_ = now;
    Py_XDECREF(before);
#endif
  }

 private:
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX < 0x030C0000
  static uint64_t version() { return reinterpret_cast<PyDictObject*>(g_logger_dicts[kEngineIdx])->ma_version_tag; }
  uint64_t seen_version_ = 0;
#else
#if !defined(Py_LIMITED_API)
  static int changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    count_level_change();
    return 0;
  }
#endif
  // The engine logger's `disabled` attribute as its __dict__ holds it (borrowed),
  // or null.
  static PyObject* disabled() {
    static PyObject* const k_disabled = PyUnicode_InternFromString("disabled");
    PyObject* v = PyDict_GetItemWithError(g_logger_dicts[kEngineIdx], k_disabled);
    if (v == nullptr && PyErr_Occurred()) PyErr_Clear();  // a str key of a plain dict: cannot fail
    return v;
  }
  bool watched_ = false;
  PyObject* seen_disabled_ = nullptr;  // owned
#endif
};

EngineLoggerMark g_engine_logger;

// Wraps logging.Manager._clear_cache so that each call of it counts a change.
void count_level_changes(nb::handle logging) {
  static const char* const kSource = R"PY(
def wrap(manager_class, changed):
    original = manager_class._clear_cache

    def _clear_cache(self):
        try:
            original(self)
        finally:
            changed()

    _clear_cache.__wrapped__ = original
    _clear_cache.__doc__ = original.__doc__
    manager_class._clear_cache = _clear_cache
)PY";
  nb::object manager = nb::getattr(logging, "Manager", nb::none());
  if (manager.is_none() || !nb::hasattr(manager, "_clear_cache")) return;  // levels are then read per call
  nb::object builtins = nb::module_::import_("builtins");
  nb::dict ns;
  builtins.attr("exec")(builtins.attr("compile")(kSource, "trov_core/log_sink", "exec"), ns);
  ns["wrap"](manager, nb::cpp_function([] { count_level_change(); }));
  g_counting_changes = true;
}

}  // namespace

void install_log_sink() {
  if (g_sink != nullptr) return;
  g_sink = new PythonSink();  // lives for the process
  nb::object logging = nb::module_::import_("logging");
  g_loggers[kEngineIdx] = logging.attr("getLogger")("trovrun_core.engine").release().ptr();
  g_loggers[kFlowIdx] = logging.attr("getLogger")("trovrun_core.flow").release().ptr();
  g_loggers[kEventsIdx] = logging.attr("getLogger")("trovrun_core.events").release().ptr();
  g_loggers[kOtherIdx] = logging.attr("getLogger")("trovrun_core").release().ptr();
  for (int i = 0; i < kTargets; ++i) {
    g_logger_dicts[i] = PyObject_GetAttrString(g_loggers[i], "__dict__");
    if (g_logger_dicts[i] == nullptr) throw nb::python_error();
  }
  count_level_changes(logging);
  g_engine_logger.install();
  log::set_sink(g_sink);
  refresh_all_log_levels();
  /// Called by `atexit` as the interpreter closes.
  nb::module_::import_("atexit").attr("register")(
      nb::cpp_function([] { mark_interpreter_closing(); }));
}

void check_log_levels() {
  if (g_sink == nullptr) return;
  if (g_counting_changes && g_level_changes.load(std::memory_order_acquire) == g_levels_read_at &&
      g_engine_logger.unchanged()) {
    return;
  }
  refresh_all_log_levels();
}

void refresh_all_log_levels() {
  if (g_sink == nullptr) return;
  // Read before asking: a change made while the loggers are asked (their code may
  // let other threads run) is then seen by the next check.
  const uint64_t changes = g_level_changes.load(std::memory_order_acquire);
  g_engine_logger.remember();
  for (int i = 0; i < kTargets; ++i) g_sink->refresh(i, g_loggers[i]);
  g_sink->note_most_verbose();
  g_levels_read_at = changes;
}

}  // namespace trov_py
