// TrovCoreError: how a TrovError reaches Python.
#pragma once

#include <nanobind/nanobind.h>

#include "trov_core_api/error_code.h"

namespace trov_py {

namespace nb = nanobind;

// Creates the exception type (once per process) and adds it to the module.
void register_trov_core_error(nb::module_& m);

// Raises TrovCoreError("{code}: {message}") with `code` and `message` attributes.
// Needs the GIL.
[[noreturn]] void raise_trov_error(const trov_core_api::TrovError& error);

// The TrovCoreError instance itself, for delivery through a future. Needs the GIL.
nb::object make_trov_error(const trov_core_api::TrovError& error);
[[noreturn]] void raise_trov_error(trov_core_api::ErrorCode code, std::string message);

// Raises TypeError (a bad argument). Needs the GIL.
[[noreturn]] void raise_type_error(const std::string& text);

}  // namespace trov_py
