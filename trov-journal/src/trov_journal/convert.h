// Conversions between stored values and journal records.
//
// Rows are read into FlowRowData / StepRowData first and checked here, so that a
// row written by a foreign tool never yields a half-valid record: any value
// outside the schema's sets is a Corrupt error naming its column.
#pragma once

#include <cstdint>
#include <string_view>

#include "trov_journal/error.h"
#include "trov_journal/types.h"

namespace trov_journal {

// Parse a stored text; it must equal one of the type's texts exactly (case and
// whole text). Corrupt names "flows.status", "steps.outcome", "steps.kind" or
// "steps.error_class".
JournalResult<FlowStatus> flow_status_from_db(std::string_view text);
JournalResult<StepStatus> step_status_from_db(std::string_view text);
JournalResult<StepKind> step_kind_from_db(std::string_view text);
JournalResult<ErrorClass> error_class_from_db(std::string_view text);

// Checks `status`; every other field moves over unchanged.
JournalResult<FlowDescriptor> flow_from_row(FlowRowData row);

// Checks, stopping at the first failure: error_class (when present), kind,
// attempt (0 to 4294967295, "steps.attempt"), outcome.
JournalResult<StepOutcome> step_from_row(StepRowData row);

// An unsigned value as a signed 64-bit integer; one above the signed range is
// Corrupt with `column` and its decimal text. The column is a string literal.
JournalResult<int64_t> to_i64(std::string_view column, uint64_t n);

// A time to live in milliseconds as a stored quantity: saturates at the largest
// signed 64-bit value.
int64_t ttl_to_ms(TtlMs ttl);

// now + ttl, saturating at the largest signed 64-bit value.
int64_t expiry_after(int64_t now_ms, TtlMs ttl);

}  // namespace trov_journal
