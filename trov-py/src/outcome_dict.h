// The outcome dict a call returns to Python, built from the engine's Outcome. A
// payload kept as a Python object (payload.h) goes in as it is; any other value is
// converted from JSON (convert.h). Needs the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "trov_core_api/records.h"
#include "trov_core_api/result.h"

namespace trov_py {

namespace nb = nanobind;

// The outcome dict, keys in their documented order; `replayed` is appended when set.
trov_core_api::Result<nb::object, std::string> outcome_to_dict(
    const trov_core_api::Outcome& outcome, std::optional<bool> replayed = std::nullopt);

// The outcome dict (with `replayed` appended when set: a call inside a flow);
// raises TROV-E040 "outcome not encodable: {reason}" when it cannot be built.
nb::object outcome_dict_or_raise(const trov_core_api::Outcome& outcome,
                                 std::optional<bool> replayed = std::nullopt);

}  // namespace trov_py
