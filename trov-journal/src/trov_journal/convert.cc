/*
 * Maps the journal's enums to and from the texts stored in their columns, and builds checked
 * records from raw rows. Each enum's texts sit in an array indexed by the enumerator's numeric
 * value: to_db indexes it and parsing searches it, so array order and declaration order must
 * agree. Row conversion checks fields in a fixed order and returns the first Corrupt error. The
 * remaining helpers clamp time-to-live and expiry arithmetic at the signed 64-bit maximum instead
 * of wrapping.
 */
#include "trov_journal/convert.h"

#include <array>
#include <limits>

namespace trov_journal {

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// Position i stands for the enumerator with value i, so "failed" at index 2 reads back as
// FlowStatus value 2. Reordering an array or its enum changes both what is written and what is
// read.
constexpr std::array<std::string_view, 4> kFlowStatusTexts = {"running", "completed", "failed",
                                                              "dead"};
constexpr std::array<std::string_view, 3> kStepStatusTexts = {"ok", "error", "running"};
constexpr std::array<std::string_view, 5> kStepKindTexts = {"effect", "time", "random",
                                                            "subprocess", "marker"};

// A linear, exact byte comparison: "Running" or "running " is Corrupt, naming `column` and the
// text as stored.
template <class E, size_t N>
JournalResult<E> parse(const std::array<std::string_view, N>& texts, std::string_view column,
                       std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return trov_core_api::unexpected(corrupt_text(column, std::string(text)));
}

}  // namespace

std::string_view to_db(FlowStatus s) { return kFlowStatusTexts[static_cast<size_t>(s)]; }
std::string_view to_db(StepStatus s) { return kStepStatusTexts[static_cast<size_t>(s)]; }
std::string_view to_db(StepKind k) { return kStepKindTexts[static_cast<size_t>(k)]; }
// ErrorClass texts come from trov_core_api, whose error_class_from_string reads them back below.
std::string_view to_db(ErrorClass c) { return trov_core_api::to_string(c); }

JournalResult<FlowStatus> flow_status_from_db(std::string_view text) {
  return parse<FlowStatus>(kFlowStatusTexts, "flows.status", text);
}

JournalResult<StepStatus> step_status_from_db(std::string_view text) {
  return parse<StepStatus>(kStepStatusTexts, "steps.outcome", text);
}

JournalResult<StepKind> step_kind_from_db(std::string_view text) {
  return parse<StepKind>(kStepKindTexts, "steps.kind", text);
}

JournalResult<ErrorClass> error_class_from_db(std::string_view text) {
  if (auto c = trov_core_api::error_class_from_string(text)) return *c;
  return trov_core_api::unexpected(corrupt_text("steps.error_class", std::string(text)));
}

// Only `status` can fail; every other field is moved over unchecked.
JournalResult<FlowDescriptor> flow_from_row(FlowRowData row) {
  auto status = flow_status_from_db(row.status);
  if (!status) return trov_core_api::unexpected(std::move(status).error());
  return FlowDescriptor{
      .flow_id = FlowId(std::move(row.flow_id)),
      .entrypoint = std::move(row.entrypoint),
      .args_hash = std::move(row.args_hash),
      .code_hash = std::move(row.code_hash),
      .status = *status,
      .lease_holder = std::move(row.lease_holder),
      .lease_expires = row.lease_expires,
      .created_at = row.created_at,
      .updated_at = row.updated_at,
  };
}

JournalResult<StepOutcome> step_from_row(StepRowData row) {
  std::optional<ErrorClass> error_class;
  // A null error_class stays absent; a present one must parse.
  if (row.error_class) {
    auto c = error_class_from_db(*row.error_class);
    if (!c) return trov_core_api::unexpected(std::move(c).error());
    error_class = *c;
  }
  auto kind = step_kind_from_db(row.kind);
  if (!kind) return trov_core_api::unexpected(std::move(kind).error());
  // attempt is stored as a signed 64-bit value and checked before narrowing. For example, -1 or
  // 4294967296 becomes Corrupt("steps.attempt") with that decimal value.
  if (row.attempt < 0 || row.attempt > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return trov_core_api::unexpected(corrupt("steps.attempt", row.attempt));
  }
  auto status = step_status_from_db(row.outcome);
  if (!status) return trov_core_api::unexpected(std::move(status).error());
  return StepOutcome{
      .kind = *kind,
      .attempt = static_cast<uint32_t>(row.attempt),
      .status = *status,
      .payload = std::move(row.payload),
      .error_class = error_class,
      .started_at = row.started_at,
      .ended_at = row.ended_at,
  };
}

// 9223372036854775807 passes; 9223372036854775808 (2^63) fails as Corrupt with that decimal text.
JournalResult<int64_t> to_i64(std::string_view column, uint64_t n) {
  if (n > static_cast<uint64_t>(kI64Max)) {
    return trov_core_api::unexpected(corrupt_text(column, std::to_string(n)));
  }
  return static_cast<int64_t>(n);
}

int64_t ttl_to_ms(TtlMs ttl) {
  uint64_t ms = ttl.count();
  // A count above 2^63 - 1 clamps to the maximum instead of turning negative in the cast.
  return ms > static_cast<uint64_t>(kI64Max) ? kI64Max : static_cast<int64_t>(ms);
}

int64_t expiry_after(int64_t now_ms, TtlMs ttl) {
  int64_t ms = ttl_to_ms(ttl);
  int64_t out;
  // `ms` is never negative, so the sum can only overflow upward. For example, now 1000 with a
  // clamped maximal ttl saturates at the maximum instead of wrapping into the past.
  if (__builtin_add_overflow(now_ms, ms, &out)) return kI64Max;
  return out;
}

}  // namespace trov_journal
