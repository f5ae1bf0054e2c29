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

// attempt, ended_at, kind, payload, seq, started_at, status, step_key; `payload`
// is the decoded value (null when there is none or it does not decode).
Json step_json(uint64_t seq, const trov_journal::StepKey& key, const trov_journal::StepOutcome& step,
               const DecodedPayload& payload);

// When the flow's latest run entered it: the ended_at of the attempt counter at
// seq 0, which every entry writes again (a step's started_at keeps its first
// value). None without the counter.
std::optional<int64_t> latest_entry(const std::vector<trov_journal::NumberedStep>& steps);

// How long a finished step took in the run that finished it. A step that was
// running when an earlier run died keeps that run's started_at; when it ended
// after the latest entry, its time counts from that entry instead (`resumed`).
struct StepTook {
  std::optional<uint64_t> ms;  // none for a marker, while it runs, or when it ended before it began
  bool resumed = false;
};
StepTook step_took(const trov_journal::StepOutcome& step, std::optional<int64_t> latest_entry);

// The heading of the step lines, its seq column `seq_width` wide.
std::string step_heading(size_t seq_width);

// The readable lines of one step: the first with seq, status, kind, attempts,
// time taken and key; a second with the payload (cut to the width) when there is
// one.
std::vector<std::string> step_lines(uint64_t seq, size_t seq_width, const trov_journal::StepKey& key,
                                    const trov_journal::StepOutcome& step, const StepTook& took,
                                    const DecodedPayload& payload, const Output& out);

// Why an unfinished flow is unfinished, as `trov flows --incomplete` says it:
// "dead", "failed", "running, lease live (12s left)", "running, its holder is
// gone" (a process of this machine that no longer runs) or "running, lease
// lapsed". `now` is the wall clock in ms.
std::string unfinished_reason(const trov_journal::FlowDescriptor& flow, int64_t now);
int64_t wall_now_ms();

}  // namespace trov_cli
