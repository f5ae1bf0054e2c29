// Payloads kept as Python objects: the effect's payload is checked and copied in
// one pass, keys sorted at every level, and handed back to the caller as that copy,
// without a round trip through JSON.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "trov_core_api/records.h"

namespace trov_py {

namespace nb = nanobind;

// A checked copy of `obj` whose dicts have their keys in byte-wise UTF-8 order and
// whose containers are fresh lists and dicts; leaves of exact built-in types (str,
// int within 64 bits, float, bool, None) are shared, not re-created. Gives an
// invalid object (with no Python error set) for anything else (a subclass, another
// mapping, a value the JSON converter would refuse, nesting past the limit): the
// caller then takes the general path, which gives the same answer or the refusal.
// Runs no Python code. Needs the GIL.
nb::object sorted_copy(nb::handle obj);

// A payload that is such a copy.
std::shared_ptr<const trov_core_api::ForeignPayload> python_payload(nb::object copy);

// The Python object of a payload made by `python_payload`, or null for any other
// payload.
PyObject* python_object_of(const trov_core_api::Payload& payload);

}  // namespace trov_py
