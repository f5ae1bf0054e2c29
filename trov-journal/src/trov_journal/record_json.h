// Journal records as JSON: the one form in which both the module's flow listings
// (flows_by_entrypoint, incomplete_flows, steps_for_flow) and `trov ... --json`
// give them. Objects keep their keys in byte order (json.h), so a dict made of one
// and a line printed from it read the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "trov_core_api/json.h"
#include "trov_journal/types.h"

namespace trov_journal {

using trov_core_api::Json;

// args_hash, code_hash, created_at, entrypoint, flow_id, status, updated_at.
Json flow_json(const FlowDescriptor& flow);

// A step's payload, decoded from its stored form.
struct DecodedPayload {
  Json value;                // null when absent or undecodable
  bool undecodable = false;  // bytes were stored but do not decode
  size_t size = 0;           // stored bytes
};
DecodedPayload decode_step_payload(const StepOutcome& step);

// attempt, ended_at, kind, payload, started_at, status, step_key, and seq when
// given (the command line numbers its steps); `payload` is the decoded value (null
// when there is none or it does not decode).
Json step_json(const StepKey& key, const StepOutcome& step, Json payload,
               std::optional<uint64_t> seq = std::nullopt);

}  // namespace trov_journal
