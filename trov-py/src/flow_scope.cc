#include "flow_scope.h"

#include "flow_scope_source.h"
#include "gil.h"
#include "trovrun_core/flow/flow.h"

namespace trov_py {

ScopeState::ScopeState(std::shared_ptr<trovrun_core::flow::FlowSlot> s, std::shared_ptr<std::atomic<int>> count,
                       nb::object i)
    : slot(std::move(s)), open_scopes(std::move(count)), info(std::move(i)) {
  open_scopes->fetch_add(1, std::memory_order_relaxed);
}

ScopeState::~ScopeState() {
  // The slot, and with it a flow never left, goes with its last holder (possibly
  // here): its heartbeat thread and the journal never need the GIL, so the join
  // and the lease's release may happen under it.
  uncount();
}

void ScopeState::uncount() noexcept {
  if (counted) {
    counted = false;
    open_scopes->fetch_sub(1, std::memory_order_relaxed);
  }
}

void register_flow_scope(nb::module_& m) {
  nb::class_<ScopeState>(m, "_FlowScopeState")
      .def_prop_ro("info", [](const ScopeState& s) { return s.info; });
}

namespace {

constexpr const char* kScopeFile = "trov_core/flow_scope.py";

nb::object load_scope_module() {
  nb::object builtins = nb::module_::import_("builtins");
  nb::str source(kFlowScopeSource);
  nb::module_::import_("linecache").attr("cache")[kScopeFile] =
      nb::make_tuple(nb::len(source), nb::none(), source.attr("splitlines")(true), kScopeFile);
  nb::object code = builtins.attr("compile")(source, kScopeFile, "exec");
  nb::object module = nb::module_::import_("types").attr("ModuleType")("trov_core._flow_scope");
  builtins.attr("exec")(code, module.attr("__dict__"));
  return module;
}

}  // namespace

nb::handle flow_scope_class() {
  // A strong reference made on first use and never released.
  static const PyObject* slot = nullptr;
  return const_cast<PyObject*>(&built_once_under_gil(slot, [] {
    return static_cast<const PyObject*>(nb::object(load_scope_module().attr("FlowScope")).release().ptr());
  }));
}

}  // namespace trov_py
