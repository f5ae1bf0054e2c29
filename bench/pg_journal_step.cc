// Journaled steps and step reads through PostgresJournal, from several threads.
//
//   pg_journal_step URL THREADS STEPS [--raw]
//       opens the journal at URL (an existing, possibly empty database), then each
//       of THREADS threads begins a flow of its own and times STEPS live steps (a
//       "running" record_step, then the "ok" record_step of the same seq with a
//       small payload, as the flow layer writes them), then STEPS lookup_step reads
//       of those steps. All threads start together. Prints
//       {"threads", "steps", "steps_per_s", "lookups_per_s", "step_us", "lookup_us"}
//       as JSON: rates summed over the threads, times per operation per thread.
//       With --raw the journal only sets the schema up; each thread then sends the
//       journal's own statements with the same typed parameters on a connection of
//       its own, from its own thread: the floor the journal's hand-off to its
//       connection workers adds to.
//
// Driven by bench/pg_journal.py.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "trov_core_api/json.h"
#include "trov_journal/clock.h"
#include "trov_journal/convert.h"
#include "trov_journal/payload.h"
#include "trov_journal/pg_conn.h"
#include "trov_journal/postgres_journal.h"

namespace {

using trov_core_api::Json;
using namespace trov_journal;
using Clock = std::chrono::steady_clock;

const char* const kEntrypoint = "bench.pg_journal_step";
const char* const kStepKey = "effect:api.example:GET /orders/42";

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "pg_journal_step: " << what << "\n";
  std::exit(1);
}

[[noreturn]] void fail(const std::string& what, const Error& e) { fail(what + ": " + e.display()); }

Bytes payload_bytes() {
  Json value{{"status", 200}, {"body", {{"id", 42}, {"state", "shipped"}, {"items", {1, 2, 3}}}}};
  auto bytes = encode_payload(value);
  if (!bytes) fail("encode_payload: " + bytes.error());
  return std::move(bytes).value();
}

struct Times {
  Clock::duration steps{};
  Clock::duration lookups{};
};

// One thread's share: its own flow, STEPS steps, then STEPS reads.
Times run_thread(Journal& journal, int index, uint64_t steps, const Bytes& payload,
                 std::atomic<int>& ready, std::atomic<bool>& go) {
  SystemClock clock;
  const FlowId flow("bench-flow-" + std::to_string(index) + "-" + std::to_string(clock.now_ms()));
  const StepKey key(kStepKey);
  if (auto r = journal.begin_flow(NewFlow{flow, kEntrypoint, "args", std::nullopt}); !r) {
    fail("begin_flow", r.error());
  }
  StepOutcome running;
  running.kind = StepKind::Effect;
  running.status = StepStatus::Running;
  StepOutcome done = running;
  done.status = StepStatus::Ok;
  done.payload = payload;

  ready.fetch_add(1);
  while (!go.load()) std::this_thread::yield();

  Times t;
  auto t0 = Clock::now();
  for (uint64_t seq = 1; seq <= steps; ++seq) {
    running.started_at = clock.now_ms();
    if (auto r = journal.record_step(flow, seq, key, running); !r) fail("record_step running", r.error());
    done.started_at = running.started_at;
    done.ended_at = clock.now_ms();
    if (auto r = journal.record_step(flow, seq, key, done); !r) fail("record_step ok", r.error());
  }
  auto t1 = Clock::now();
  uint64_t found = 0;
  for (uint64_t seq = 1; seq <= steps; ++seq) {
    auto r = journal.lookup_step(flow, seq, key);
    if (!r) fail("lookup_step", r.error());
    if (*r && (*r)->status == StepStatus::Ok && (*r)->payload == payload) ++found;
  }
  auto t2 = Clock::now();
  if (found != steps) fail("lookup_step found " + std::to_string(found) + " of " + std::to_string(steps));
  t.steps = t1 - t0;
  t.lookups = t2 - t1;
  return t;
}

// The statements PostgresJournal sends for record_step and lookup_step.
const char* const kRecordStep =
    "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, "
    "started_at, ended_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (flow_id, "
    "seq) DO UPDATE SET step_key = excluded.step_key, kind = excluded.kind, attempt = "
    "excluded.attempt, outcome = excluded.outcome, payload = excluded.payload, error_class = "
    "excluded.error_class, ended_at = excluded.ended_at";
const char* const kLookupStep =
    "SELECT kind, attempt, outcome, payload, error_class, started_at, ended_at FROM steps WHERE "
    "flow_id = $1 AND seq = $2 AND step_key = $3";

pg::Params record_params(const std::string& flow, int64_t seq, const StepOutcome& s) {
  pg::Params p;
  p.text(flow).bigint(seq).text(kStepKey).text(to_db(s.kind)).bigint(int64_t{s.attempt})
      .text(to_db(s.status)).opt_bytea(s.payload).null(pg::kTextOid).bigint(s.started_at)
      .opt_bigint(s.ended_at);
  return p;
}

// run_thread's work on a connection of the thread's own, without the journal.
Times run_raw_thread(const pg::ConnectParams& params, Journal& journal, int index, uint64_t steps,
                     const Bytes& payload, std::atomic<int>& ready, std::atomic<bool>& go) {
  SystemClock clock;
  auto conn = pg::Connection::connect(params);
  if (!conn) fail("connect: " + conn.error().message);
  const std::string flow = "raw-flow-" + std::to_string(index) + "-" + std::to_string(clock.now_ms());
  if (auto r = journal.begin_flow(NewFlow{FlowId(flow), kEntrypoint, "args", std::nullopt}); !r) {
    fail("begin_flow", r.error());
  }
  StepOutcome running;
  running.kind = StepKind::Effect;
  running.status = StepStatus::Running;
  StepOutcome done = running;
  done.status = StepStatus::Ok;
  done.payload = payload;

  ready.fetch_add(1);
  while (!go.load()) std::this_thread::yield();

  Times t;
  auto t0 = Clock::now();
  for (uint64_t seq = 1; seq <= steps; ++seq) {
    running.started_at = clock.now_ms();
    if (auto r = conn->exec(kRecordStep, record_params(flow, static_cast<int64_t>(seq), running)); !r) {
      fail("raw record running: " + r.error().message);
    }
    done.started_at = running.started_at;
    done.ended_at = clock.now_ms();
    if (auto r = conn->exec(kRecordStep, record_params(flow, static_cast<int64_t>(seq), done)); !r) {
      fail("raw record ok: " + r.error().message);
    }
  }
  auto t1 = Clock::now();
  uint64_t found = 0;
  for (uint64_t seq = 1; seq <= steps; ++seq) {
    pg::Params p;
    p.text(flow).bigint(static_cast<int64_t>(seq)).text(kStepKey);
    auto rows = conn->exec(kLookupStep, p);
    if (!rows) fail("raw lookup: " + rows.error().message);
    if (rows->count() == 1 && rows->optional_bytea(0, 3).ok() && *rows->optional_bytea(0, 3) == payload) ++found;
  }
  auto t2 = Clock::now();
  if (found != steps) fail("raw lookup found " + std::to_string(found) + " of " + std::to_string(steps));
  t.steps = t1 - t0;
  t.lookups = t2 - t1;
  return t;
}

int run(const std::string& url, int threads, uint64_t steps, bool raw) {
  auto opened = PostgresJournal::open(url);
  if (!opened) fail("open", opened.error());
  auto journal = std::move(opened).value();
  const Bytes payload = payload_bytes();
  auto params = pg::parse_connection_string(url);
  if (!params) fail("parse: " + params.error().message);

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<Times> times(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      times[static_cast<size_t>(i)] =
          raw ? run_raw_thread(*params, *journal, i, steps, payload, ready, go)
              : run_thread(*journal, i, steps, payload, ready, go);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  go.store(true);
  for (auto& t : pool) t.join();

  // Rates summed over the threads; each thread's rate is its own count over its
  // own time.
  double steps_per_s = 0, lookups_per_s = 0, step_us = 0, lookup_us = 0;
  for (const Times& t : times) {
    double s = std::chrono::duration<double>(t.steps).count();
    double l = std::chrono::duration<double>(t.lookups).count();
    steps_per_s += static_cast<double>(steps) / s;
    lookups_per_s += static_cast<double>(steps) / l;
    step_us += s * 1e6 / static_cast<double>(steps);
    lookup_us += l * 1e6 / static_cast<double>(steps);
  }
  Json out{{"raw", raw},
           {"threads", threads},
           {"steps", steps},
           {"steps_per_s", steps_per_s},
           {"lookups_per_s", lookups_per_s},
           {"step_us", step_us / threads},
           {"lookup_us", lookup_us / threads}};
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = argc == 5 && std::string(argv[4]) == "--raw";
  if (argc != 4 && !raw) {
    std::cerr << "usage: pg_journal_step URL THREADS STEPS [--raw]\n";
    return 2;
  }
  int threads = std::atoi(argv[2]);
  char* end = nullptr;
  unsigned long long steps = std::strtoull(argv[3], &end, 10);
  if (threads <= 0 || *end != '\0' || steps == 0) fail("THREADS and STEPS must be positive integers");
  return run(argv[1], threads, steps, raw);
}
