// Journal records as the command line shows them: the dicts of the Python
// surface's flows_by_entrypoint and steps_for_flow (keys in byte order), and
// their readable forms.
#pragma once

#include <optional>
#include <string>

#include "trov_cli/output.h"
#include "trov_core_api/json.h"
#include "trov_journal/types.h"

namespace trov_cli {

using trov_core_api::Json;

// args_hash, code_hash, created_at, entrypoint, flow_id, status, updated_at.
Json flow_json(const trov_journal::FlowDescriptor& flow);

// A step's payload, decoded from its stored form.
struct DecodedPayload {
  Json value;               // null when absent or undecodable
  bool undecodable = false;  // bytes were stored but do not decode
  size_t size = 0;           // stored bytes
};
DecodedPayload decode_step_payload(const trov_journal::StepOutcome& step);

// attempt, ended_at, kind, payload, started_at, status, step_key; `payload` is the
// decoded value (null when there is none or it does not decode).
Json step_json(const trov_journal::StepKey& key, const trov_journal::StepOutcome& step,
               const DecodedPayload& payload);

// The readable lines of one step: the first with status, kind, attempts, time
// taken and key; a second with the payload (cut to the width) when there is one.
std::vector<std::string> step_lines(const trov_journal::StepKey& key,
                                    const trov_journal::StepOutcome& step,
                                    const DecodedPayload& payload, const Output& out);

}  // namespace trov_cli
