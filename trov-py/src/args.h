// The readers of the arguments Python passes to the handle's methods: each checks
// one argument's type and range and raises the TypeError, OverflowError or
// TROV-E040 a caller sees, naming the parameter. Need the GIL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "py_compat.h"
#include "trov_journal/types.h"
#include "trovrun_core/flow/flow.h"

namespace trov_py {

namespace nb = nanobind;

// Raises TypeError unless `value` is a str or None.
std::optional<std::string> optional_str_arg(nb::handle value, const char* name);
// Raises TypeError unless `value` is a str.
std::string str_arg(nb::handle value, const char* name);
// Raises TypeError unless `value` is an int (not a bool), OverflowError unless it
// fits in 0 .. 2^64-1.
uint64_t u64_arg(nb::handle value, const char* name);
// Whether `value` is an int and not a bool.
bool is_int(nb::handle value);
// Raises TypeError unless `value` is an int (not a bool), OverflowError unless it
// fits in a signed 64-bit integer.
int64_t i64_arg(nb::handle value, const char* name);
// None, or u64_arg's reading of `value`.
std::optional<uint64_t> optional_u64_arg(nb::handle value, const char* name);
// Bytes, or any sequence of byte values; a str (and an int, which bytes() would
// take as a length) is refused with TypeError.
trov_journal::Bytes bytes_arg(nb::handle value, const char* name);
// A flow's identity: entrypoint and args_hash (str), explicit_key and code_hash
// (str or None).
trovrun_core::flow::FlowIdentity identity_args(nb::handle entrypoint, nb::handle args_hash, nb::handle explicit_key,
                                               nb::handle code_hash);
// "completed" or "failed" (None too when `none_ok`); anything else is TROV-E040
// naming `method`.
std::optional<trov_journal::FlowStatus> terminal_status_arg(nb::handle status, const char* method, bool none_ok);

}  // namespace trov_py
