// How the libraries report being driven against their contract.
//
// An expected failure is a value (result.h). A call that breaks a precondition (a
// task started twice, an outcome read before its call finished, a waiter resumed
// without the slot) is a bug in its caller, which no caller can handle, so it is
// thrown as a Misuse. It is a std::logic_error, and reaches Python as a
// RuntimeError carrying its message.
#pragma once

#include <stdexcept>

namespace trov_core_api {

struct Misuse : std::logic_error {
  using std::logic_error::logic_error;
};

}  // namespace trov_core_api
