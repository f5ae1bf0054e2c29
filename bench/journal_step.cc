// One journaled step and one step read through SqliteJournal, timed.
//
//   journal_step PATH STEPS   opens a new journal at PATH, begins one flow, then
//                             times STEPS live steps (a "running" record_step, then
//                             the "ok" record_step of the same seq with a small
//                             payload) and STEPS step_at reads of those steps.
//                             Prints {"steps", "step_us", "read_us"} as JSON.
//   journal_step --describe   prints what a peer needs to issue the same writes:
//                             the connection settings, the schema, the flow and
//                             step identifiers, the payload bytes (hex) and the
//                             SQLite library version.
//
// Driven by bench/journal_step.py, which compares the figures with Python's sqlite3.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "trov_core_api/json.h"
#include "trov_journal/payload.h"
#include "trov_journal/detail/schema.h"
#include "trov_journal/sqlite_journal.h"

namespace {

using trov_core_api::Json;
using namespace trov_journal;

const char* const kFlowId = "bench-flow-0001";
const char* const kEntrypoint = "bench.journal_step";
const char* const kArgsHash = "args-0000000000000000";
const char* const kStepKey = "effect:api.example:GET /orders/42";

// The step value: what a small HTTP-ish effect would return.
Json step_value() {
  return Json{{"status", 200}, {"body", {{"id", 42}, {"state", "shipped"}, {"items", {1, 2, 3}}}}};
}

[[noreturn]] void fail(const std::string& what, const Error& e) {
  std::cerr << "journal_step: " << what << ": " << e.display() << "\n";
  std::exit(1);
}

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "journal_step: " << what << "\n";
  std::exit(1);
}

Bytes payload_bytes() {
  auto bytes = encode_payload(step_value());
  if (!bytes) fail("encode_payload: " + bytes.error());
  return std::move(bytes).value();
}

std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

int describe() {
  Json out{{"settings", std::string(kSqliteConnectionSettings)},
           {"schema", std::string(kSqliteSchema)},
           {"flow_id", kFlowId},
           {"entrypoint", kEntrypoint},
           {"args_hash", kArgsHash},
           {"step_key", kStepKey},
           {"kind", std::string(to_db(StepKind::Effect))},
           {"payload_hex", hex(payload_bytes())},
           {"sqlite_version", sqlite3_libversion()}};
  std::cout << out.dump() << "\n";
  return 0;
}

double micros_per(std::chrono::steady_clock::duration d, uint64_t n) {
  return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(n);
}

int run(const std::string& path, uint64_t steps) {
  auto opened = SqliteJournal::open(path);
  if (!opened) fail("open " + path, opened.error());
  auto journal = std::move(opened).value();
  const Clock& clock = journal->clock();

  const FlowId flow(kFlowId);
  const StepKey key(kStepKey);
  const Bytes payload = payload_bytes();  // encoded once, outside the timed loop

  if (auto r = journal->begin_flow(NewFlow{flow, kEntrypoint, kArgsHash, std::nullopt}); !r) {
    fail("begin_flow", r.error());
  }

  // The flow layer's write pattern: a running record before the effect, the final
  // record after it, both at the same (flow, seq).
  StepOutcome running;
  running.kind = StepKind::Effect;
  running.attempt = 1;
  running.status = StepStatus::Running;
  StepOutcome done = running;
  done.status = StepStatus::Ok;
  done.payload = payload;
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t seq = 1; seq <= steps; ++seq) {
    running.started_at = clock.now_ms();
    if (auto r = journal->record_step(flow, seq, key, running); !r) {
      fail("record_step running", r.error());
    }
    done.started_at = running.started_at;
    done.ended_at = clock.now_ms();
    if (auto r = journal->record_step(flow, seq, key, done); !r) fail("record_step ok", r.error());
  }
  auto t1 = std::chrono::steady_clock::now();

  uint64_t found_ok = 0;
  for (uint64_t seq = 1; seq <= steps; ++seq) {
    auto r = journal->step_at(flow, seq);
    if (!r) fail("step_at", r.error());
    if (*r && (*r)->second.status == StepStatus::Ok) ++found_ok;
  }
  auto t2 = std::chrono::steady_clock::now();

  // The reads must have seen every final record, payload intact.
  if (found_ok != steps) {
    fail("step_at found " + std::to_string(found_ok) + " ok steps of " + std::to_string(steps));
  }
  auto last = journal->step_at(flow, steps);
  if (!last || !*last || (*last)->second.payload != payload) fail("last step's payload differs");

  Json out{{"steps", steps}, {"step_us", micros_per(t1 - t0, steps)},
           {"read_us", micros_per(t2 - t1, steps)}};
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--describe") return describe();
  if (argc != 3) {
    std::cerr << "usage: journal_step PATH STEPS | journal_step --describe\n";
    return 2;
  }
  char* end = nullptr;
  unsigned long long steps = std::strtoull(argv[2], &end, 10);
  if (*end != '\0' || steps == 0) fail("STEPS must be a positive integer");
  return run(argv[1], steps);
}
