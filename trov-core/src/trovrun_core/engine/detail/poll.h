// Polling: repeats the whole attempt loop until the response reaches a terminal
// state or the poll deadline would pass.
//
// A polled response is judged on one top-level field: either of the payload object
// itself or, when the payload is an HTTP response envelope ("body_b64", or both
// "status" and "headers"), of the JSON object in its Base64 body. A response that
// cannot be judged is returned as the call's success (fail-open): polling must never
// turn a good answer into a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trov_core_api/json.h"
#include "trov_core_api/policy.h"
#include "trovrun_core/engine/detail/call.h"
#include "trovrun_core/engine/task.h"

namespace trovrun_core::engine {

enum class PollVerdict : uint8_t { Terminal, NotTerminal, NotJudgeable };

// Only idempotent reads are polled: the op must begin with "GET " or "HEAD "
// (upper case, followed by a space).
bool poll_applies(const trov_core_api::Request& request);

PollVerdict poll_verdict(const trov_core_api::PollPolicy& poll, const trov_core_api::Json& payload);

// Strict standard Base64: alphabet A-Z a-z 0-9 + /, length a multiple of four,
// canonical '=' padding and zero bits after the last symbol. Nothing on failure.
std::optional<std::string> decode_base64(std::string_view text);

// The poll loop around run_attempts. Poll-interval sleeps are not back-off waits:
// they are not added to `waits_ms`.
Task<CallResult> run_poll(Call& call, const trov_core_api::PollPolicy& poll);

}  // namespace trovrun_core::engine
