// The records that cross the Journal interface, and the stored texts of its
// enumerations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trov_core_api/records.h"

namespace trov_journal {

using Bytes = std::vector<uint8_t>;
using ErrorClass = trov_core_api::ErrorClass;

// Identifiers: one owned UTF-8 text each, displayed verbatim, equal when their
// bytes are equal. The journal imposes no format on them. The tag keeps a FlowId
// from being passed where a StepKey is wanted.
template <class Tag>
struct TextId {
  std::string value;

  TextId() = default;
  explicit TextId(std::string v) : value(std::move(v)) {}
  const std::string& str() const { return value; }
  bool operator==(const TextId&) const = default;
  auto operator<=>(const TextId&) const = default;
};

template <class Tag>
std::ostream& operator<<(std::ostream& os, const TextId<Tag>& id) {
  return os << id.value;
}

using FlowId = TextId<struct FlowIdTag>;
using StepKey = TextId<struct StepKeyTag>;
using CacheKey = TextId<struct CacheKeyTag>;

enum class FlowStatus : uint8_t { Running, Completed, Failed, Dead };
enum class StepStatus : uint8_t { Ok, Error, Running };
enum class StepKind : uint8_t { Effect, Time, Random, Subprocess, Marker };

// How much of a crash a fenced write must survive before it returns.
//   Relaxed: may be lost in a crash of the machine or the database server; a
//            running record with no idempotency key (its loss only makes the step
//            look unstarted).
//   Process: survives a crash of the process: the journal's own setting decides
//            whether it is synced too (SQLite "process" does not, "power" does;
//            PostgreSQL commits as the server is configured).
//   Power:   synced before the write returns, whatever the journal's setting: a
//            running record that carries an idempotency key (lost, the re-run
//            would send a new key and the remote side would do the work twice).
enum class Durability : uint8_t { Relaxed, Process, Power };

// The texts stored in flows.status, steps.outcome and steps.kind.
std::string_view to_db(FlowStatus s);
std::string_view to_db(StepStatus s);
std::string_view to_db(StepKind k);
// steps.error_class holds the error class's own name ("conn", "timeout", ...).
std::string_view to_db(ErrorClass c);

// The input of begin_flow.
struct NewFlow {
  FlowId flow_id;
  std::string entrypoint;
  std::string args_hash;
  std::optional<std::string> code_hash;
};

// One stored flow.
struct FlowDescriptor {
  FlowId flow_id;
  std::string entrypoint;
  std::string args_hash;
  std::optional<std::string> code_hash;
  FlowStatus status = FlowStatus::Running;
  std::optional<std::string> lease_holder;  // absent when unleased
  std::optional<int64_t> lease_expires;     // ms since the epoch; absent when unleased
  int64_t created_at = 0;
  int64_t updated_at = 0;

  bool operator==(const FlowDescriptor&) const = default;
};

// One stored step, without its address (flow id, seq) and its key.
struct StepOutcome {
  StepKind kind = StepKind::Effect;
  uint32_t attempt = 1;
  StepStatus status = StepStatus::Ok;  // Running: started, no terminal record yet
  std::optional<Bytes> payload;        // opaque to the journal
  std::optional<ErrorClass> error_class;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;  // absent while running

  bool operator==(const StepOutcome&) const = default;
};

using KeyedStep = std::pair<StepKey, StepOutcome>;

// A stored step with its address in the flow.
struct NumberedStep {
  uint64_t seq = 0;
  StepKey key;
  StepOutcome outcome;
};

// A flows row exactly as read, before its values are checked.
struct FlowRowData {
  std::string flow_id;
  std::string entrypoint;
  std::string args_hash;
  std::optional<std::string> code_hash;
  std::string status;
  std::optional<std::string> lease_holder;
  std::optional<int64_t> lease_expires;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// The step columns of a steps row exactly as read, before their values are checked.
struct StepRowData {
  std::string kind;
  int64_t attempt = 0;
  std::string outcome;
  std::optional<Bytes> payload;
  std::optional<std::string> error_class;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;
};

// A time to live (lease, cache entry) in whole milliseconds. A finer duration is
// turned into one with std::chrono::duration_cast, which drops the sub-millisecond
// part.
using TtlMs = std::chrono::duration<uint64_t, std::milli>;

}  // namespace trov_journal

template <class Tag>
struct std::hash<trov_journal::TextId<Tag>> {
  size_t operator()(const trov_journal::TextId<Tag>& id) const noexcept {
    return std::hash<std::string>{}(id.value);
  }
};
