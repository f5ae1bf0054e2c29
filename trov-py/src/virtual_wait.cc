#include "virtual_wait.h"
#include "py_compat.h"

#include <nanobind/stl/pair.h>

#include <utility>

#include "gil.h"

namespace trov_py {

using trovrun_core::engine::EngineClock;
using trovrun_core::engine::VirtualTimeline;

namespace {

// The loop side of virtual waits: waking a waiter and the per-loop idle advancer.
// The rule the advancer applies is described in virtual_wait.h.
constexpr const char* kVirtualTimeSource = R"PY(from asyncio.events import _get_running_loop
from collections import deque
from itertools import count
from weakref import WeakKeyDictionary

_advancers = WeakKeyDictionary()
_groups = count(1)


def _resolve(future):
    if not future.done():
        future.set_result(None)


def wake(ref):
    # Runs on the thread that moved the clock.
    future = ref()
    if future is None or future.done():
        return
    loop = future.get_loop()
    if _get_running_loop() is loop:
        future.set_result(None)
        return
    try:
        loop.call_soon_threadsafe(_resolve, future)
    except RuntimeError:
        pass  # the loop is closed: nobody waits any more


class _Advancer:
    """Moves the virtual clocks of paused handles while its loop is idle."""

    __slots__ = ("group", "clocks", "armed", "quiet", "changes")

    def __init__(self):
        self.group = next(_groups)  # tags this loop's timers on every timeline
        self.clocks = {}  # timeline address -> drive(group, advance) of that clock
        self.armed = False
        self.quiet = 0  # consecutive passes that found the loop idle
        self.changes = -1

    def run(self, loop):
        # Disarmed until the end of the pass: should the pass raise, the next wait
        # arms a new one.
        self.armed = False
        ready = getattr(loop, "_ready", None)
        if type(ready) is deque:
            idle, needed = not ready, 2
        else:
            changes = 0
            for drive in self.clocks.values():
                changes += drive(self.group, False)[1]
            idle, needed = changes == self.changes, 8
            self.changes = changes
        self.quiet = self.quiet + 1 if idle else 0
        if self.quiet >= needed:
            self.quiet = 0
            for key, drive in list(self.clocks.items()):
                if not drive(self.group, True)[0]:
                    del self.clocks[key]
            if not self.clocks:
                return
        loop.call_soon(self.run, loop)
        self.armed = True


def watch(loop, key, drive):
    advancer = _advancers.get(loop)
    if advancer is None:
        advancer = _advancers[loop] = _Advancer()
    if key not in advancer.clocks:
        advancer.clocks[key] = drive
    if not advancer.armed:
        advancer.armed = True
        advancer.quiet = 0
        loop.call_soon(advancer.run, loop)
    return advancer.group
)PY";

// Looked up once; leaked on purpose (they live as long as the interpreter).
struct Api {
  PyObject* wake;
  PyObject* watch;
  PyObject* s_create_future;
};

const Api& api() {
  static const Api* slot = nullptr;
  return built_once_under_gil(slot, [] {
    auto* out = new Api();
    nb::object builtins = nb::module_::import_("builtins");
    nb::object code = builtins.attr("compile")(kVirtualTimeSource, "_trov_virtual_time.py", "exec");
    nb::object module = nb::module_::import_("types").attr("ModuleType")("_trov_virtual_time");
    builtins.attr("exec")(code, module.attr("__dict__"));
    out->wake = nb::object(module.attr("wake")).release().ptr();
    out->watch = nb::object(module.attr("watch")).release().ptr();
    out->s_create_future = PyUnicode_InternFromString("create_future");
    module.release();
    return out;
  });
}

// What a timer holds of its waiter: a weak reference to the future, so that a
// call nobody runs any more (its loop closed) can still be collected. Dropped
// under the GIL on whichever thread drops the timer.
struct WeakFuture {
  PyObject* ref = nullptr;
  WeakFuture() = default;
  WeakFuture(const WeakFuture&) = delete;
  WeakFuture& operator=(const WeakFuture&) = delete;
  ~WeakFuture() {
    if (ref == nullptr) return;
    GilAcquire gil;
    Py_DECREF(ref);
  }
};

/// Called by `_Advancer.run` (the Python source above), through the function made here.
// drive(group, advance) -> (pending, changes), called by the loop's advancer
// (with the GIL). With `advance`, when `group` has timers on the clock, moves the
// clock to the earliest timer. Says whether `group` still has timers, and how many
// changes the clock's timers have seen. Holding the GIL here is safe: the timeline
// never takes the GIL while holding its own lock, and its wakers run after
// releasing it.
nb::object drive_function(std::shared_ptr<EngineClock> clock) {
  return nb::cpp_function([clock = std::move(clock)](uint64_t group, bool advance) {
    VirtualTimeline& timeline = *clock->timeline();
    if (advance && timeline.has_pending(group)) timeline.advance_to_earliest();
    return std::make_pair(timeline.has_pending(group), timeline.changes());
  });
}

}  // namespace

nb::object VirtualWait::start(const std::shared_ptr<EngineClock>& clock, nb::handle loop, uint64_t at) {
  cancel();
  VirtualTimeline& timeline = *clock->timeline();
  if (at <= timeline.now()) return nb::none();
  const Api& a = api();
  nb::object future =
      nb::steal(exit_safe([&] { return py::call_method(loop.ptr(), a.s_create_future); }));
  if (!future.is_valid()) throw nb::python_error();
  auto weak = std::make_shared<WeakFuture>();
  weak->ref = PyWeakref_NewRef(future.ptr(), nullptr);
  if (weak->ref == nullptr) throw nb::python_error();

  nb::object key = nb::steal(PyLong_FromVoidPtr(&timeline));
  nb::object drive = drive_function(clock);
  PyObject* args[] = {loop.ptr(), key.ptr(), drive.ptr()};
  nb::object group_obj = nb::steal(exit_safe([&] { return PyObject_Vectorcall(a.watch, args, 3, nullptr); }));
  if (!group_obj.is_valid()) throw nb::python_error();
  const uint64_t group = nb::cast<uint64_t>(group_obj);

  auto id = timeline.add(at, group, [weak] {
    GilAcquire gil;
    PyObject* r = exit_safe([&] { return py::call_one(api().wake, weak->ref); });
    if (r == nullptr) {
      PyErr_Clear();
    } else {
      Py_DECREF(r);
    }
  });
  if (!id) return nb::none();
  clock_ = clock;
  id_ = *id;
  return future;
}

void VirtualWait::cancel() {
  if (!clock_) return;
  clock_->timeline()->cancel(id_);
  clock_.reset();
}

}  // namespace trov_py
