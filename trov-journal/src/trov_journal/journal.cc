/*
 * Builds Journal's two step lists on the single virtual numbered_steps read, so each backend
 * supplies only that one query. steps_for_flow drops the seqs, and steps_from keeps them after
 * converting its unsigned start.
 */
#include "trov_journal/journal.h"

#include <limits>

#include "trov_journal/convert.h"

namespace trov_journal {

JournalResult<std::vector<KeyedStep>> Journal::steps_for_flow(const FlowId& flow_id) {
  // Starting at the smallest signed value admits every stored seq, negative ones included.
  auto steps = numbered_steps(flow_id, std::numeric_limits<int64_t>::min());
  if (!steps) return trov_core_api::unexpected(std::move(steps).error());
  std::vector<KeyedStep> out;
  out.reserve(steps->size());
  for (auto& [seq, step] : *steps) out.push_back(std::move(step));
  return out;
}

JournalResult<std::vector<NumberedStep>> Journal::steps_from(const FlowId& flow_id, uint64_t from_seq) {
  // Converted before any database access, so 2^63 fails as Corrupt("seq").
  auto from = to_i64("seq", from_seq);
  if (!from) return trov_core_api::unexpected(std::move(from).error());
  auto steps = numbered_steps(flow_id, *from);
  if (!steps) return trov_core_api::unexpected(std::move(steps).error());
  std::vector<NumberedStep> out;
  out.reserve(steps->size());
  // seq >= from_seq >= 0 here.
  for (auto& [seq, step] : *steps) {
    out.push_back(NumberedStep{static_cast<uint64_t>(seq), std::move(step.first), std::move(step.second)});
  }
  return out;
}

}  // namespace trov_journal
