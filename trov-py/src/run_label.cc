#include "run_label.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "trovrun_core/events/sink.h"

namespace nb = nanobind;

namespace trov_py {

namespace {

std::string strip_suffix(std::string s, std::string_view suffix) {
  if (s.size() > suffix.size() && std::string_view(s).ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

// `python -m pkg.tool` runs pkg.tool (or pkg/__main__.py) with a module spec;
// `python path/tool.py` runs a file. Both are "tool"-like names a user types.
std::string main_program_name() {
  nb::object main = nb::module_::import_("sys").attr("modules").attr("get")("__main__");
  if (main.is_none()) return {};
  nb::object spec = nb::getattr(main, "__spec__", nb::none());
  if (!spec.is_none()) {
    nb::object name = nb::getattr(spec, "name", nb::none());
    if (nb::isinstance<nb::str>(name)) {
      std::string n = strip_suffix(nb::cast<std::string>(name), ".__main__");
      if (!n.empty() && n != "__main__") return n;
    }
  }
  nb::object file = nb::getattr(main, "__file__", nb::none());
  if (!nb::isinstance<nb::str>(file)) return {};
  std::string path = nb::cast<std::string>(file);
  return strip_suffix(path.substr(path.find_last_of('/') + 1), ".py");
}

}  // namespace

void set_run_label_from_main() {
  try {
    trovrun_core::events::set_run_label(main_program_name());
  } catch (const nb::python_error&) {
    // A __main__ whose attributes raise: the runs go without a label.
  } catch (const nb::cast_error&) {
  }
}

}  // namespace trov_py
