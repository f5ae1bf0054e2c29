// The strict reader of policy documents: JSON value -> Policy.
//
// One recursive walk over the document that keeps the path of the field being
// read. Every section is closed (an unknown key is an error, never ignored), JSON
// null means "not set" only where a key is optional, and the first failure ends
// the walk. The walk only descends into the schema's own sections, so its depth is
// bounded whatever the document holds.
//
// Forms accepted beyond the plain ones: an enumerated value may be written as a
// one-key object naming the value ({"persistent": null}). A section given as a
// JSON array (a positional form) is not accepted: it is an invalid type.
#pragma once

#include <string>
#include <vector>

#include "trov_core_api/json.h"
#include "trov_core_api/policy.h"
#include "trov_core_api/result.h"

namespace trov_core_api {

struct PolicyReadError {
  // Keys raw (dots included) joined with ".", list elements as "[i]" right after
  // their list; "." for the whole document. Example: target.api.example.retry.on[1].
  std::string path;
  std::string message;

  // "policy invalid at {path}: {message}" — the text configure reports as TROV-E001.
  std::string display() const;
  bool operator==(const PolicyReadError&) const = default;
};

Result<Policy, PolicyReadError> read_policy(const Json& doc);

// One warning per TargetPolicy section (defaults.outbound, defaults.llm, then the
// targets in key order) whose breaker sets `failures` together with a rate-mode
// knob, which count mode ignores. The caller logs them; the document stays valid.
std::vector<std::string> inert_breaker_knob_warnings(const Policy& policy);

// One warning per target entry (in key order) keyed by a known LLM host, as a bare
// host or as a pattern whose host has no wildcard: requests to that host always
// resolve to the provider's "llm:" target, so the entry never applies. The caller
// logs them; the document stays valid.
std::vector<std::string> shadowed_llm_host_warnings(const Policy& policy);

}  // namespace trov_core_api
