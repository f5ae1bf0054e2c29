// Journal records as the command line shows them to be read. Their --json form is
// the journal's own (trov_journal/record_json.h), which the Python surface's flow
// listings share.
#pragma once

#include <optional>
#include <string>

#include "trov_cli/output.h"
#include "trov_journal/record_json.h"
#include "trov_journal/types.h"

namespace trov_cli {

using trov_core_api::Json;
using trov_journal::DecodedPayload;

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
