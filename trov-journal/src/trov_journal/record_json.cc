/*
 * Turns journal flow and step records into JSON objects, and decodes a step's stored payload bytes
 * so the value can be placed in a step object.
 */
#include "trov_journal/record_json.h"

#include <utility>

#include "trov_journal/payload.h"

namespace trov_journal {

Json flow_json(const FlowDescriptor& flow) {
  Json j = Json::object();
  j["args_hash"] = flow.args_hash;
  // An absent code hash is written as JSON null, so the key is always present.
  j["code_hash"] = flow.code_hash ? Json(*flow.code_hash) : Json(nullptr);
  j["created_at"] = flow.created_at;
  j["entrypoint"] = flow.entrypoint;
  j["flow_id"] = flow.flow_id.str();
  j["status"] = std::string(to_db(flow.status));
  j["updated_at"] = flow.updated_at;
  return j;
}

DecodedPayload decode_step_payload(const StepOutcome& step) {
  DecodedPayload out;
  // No stored payload leaves value null, size 0 and undecodable false, unlike bytes that fail to
  // decode.
  if (!step.payload) return out;
  out.size = step.payload->size();
  if (auto v = decode_payload(*step.payload)) {
    out.value = std::move(*v);
  } else {
    out.undecodable = true;
  }
  return out;
}

Json step_json(const StepKey& key, const StepOutcome& step, Json payload, std::optional<uint64_t> seq) {
  Json j = Json::object();
  j["attempt"] = step.attempt;
  j["ended_at"] = step.ended_at ? Json(*step.ended_at) : Json(nullptr);
  j["kind"] = std::string(to_db(step.kind));
  j["payload"] = std::move(payload);
  // Without seq the key is left out, not set to null.
  if (seq) j["seq"] = *seq;
  j["started_at"] = step.started_at;
  j["status"] = std::string(to_db(step.status));
  j["step_key"] = key.str();
  return j;
}

}  // namespace trov_journal
