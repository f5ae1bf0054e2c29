// Conversion between Python objects and the core's JSON values. Both directions
// need the GIL.
//
// Accepted: mappings (keys must be str), lists and tuples, str, int within 64 bits
// (signed or unsigned), float, bool, None. Everything else is refused with a reason
// the caller embeds in its own message; a refusal is never a crash and never a hang
// (cycles and nesting beyond the depth limit are refused, not followed).
#pragma once

#include <nanobind/nanobind.h>
#include "py_compat.h"

#include <string>

#include "trov_core_api/json.h"
#include "trov_core_api/records.h"
#include "trov_core_api/result.h"

namespace trov_py {

namespace nb = nanobind;
using trov_core_api::Json;

inline constexpr int kMaxDepth = 1024;

// Python -> JSON. On refusal the error is the reason text, and no Python error is
// left set. A stop exception (see below) raised by Python code the conversion runs
// is not a refusal: it is rethrown (nb::python_error) so that it propagates.
// `max_depth` bounds the nesting of containers, counted from `obj` itself.
trov_core_api::Result<Json, std::string> to_json(nb::handle obj, int max_depth = kMaxDepth);

// Whether the Python exception currently set must stop the call instead of being
// reported as a failed attempt or a refused value: any BaseException that is not an
// Exception (KeyboardInterrupt, SystemExit, GeneratorExit, a framework's own).
bool is_stop_exception();

// JSON -> Python. Fails (with the reason) only for values Python cannot hold, such
// as a string that is not UTF-8.
trov_core_api::Result<nb::object, std::string> from_json(const Json& value);

// The name of an object's type ("object" if it cannot be read).
std::string python_type_name(nb::handle o);

// "{TypeName}: {text}" of the Python exception currently set; clears it.
std::string describe_current_exception();

}  // namespace trov_py
