// Journaled steps and step reads through PostgresJournal, from several threads.
//
//   pg_journal_step URL THREADS STEPS [--raw]
//       opens the journal at URL (an existing, possibly empty database), then each
//       of THREADS threads begins a flow of its own, takes its lease, and times
//       STEPS live steps as the flow layer writes them (a fenced "running" record
//       without an idempotency key, Durability::Relaxed, then the fenced "ok"
//       record of the same seq with a small payload, Durability::Process), then
//       STEPS lookup_step reads of those steps. All threads start together. Prints
//       {"threads", "steps", "steps_per_s", "lookups_per_s", "step_us", "lookup_us"}
//       as JSON: rates summed over the threads, times per operation per thread.
//       With --raw the journal only sets the schema up and begins the flows; each
//       thread then sends the journal's own statements, prepared, with the same
//       typed parameters on a connection of its own: the floor under the journal's
//       pool and its bookkeeping.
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

const char* const kHolder = "bench-holder";

// The flow of one thread, begun and leased to kHolder for the run.
FlowId begin_leased(Journal& journal, const std::string& id) {
  const FlowId flow(id);
  if (auto r = journal.begin_flow(NewFlow{flow, kEntrypoint, "args", std::nullopt}); !r) fail("begin_flow", r.error());
  auto leased = journal.acquire_lease(flow, kHolder, TtlMs(3'600'000));
  if (!leased || !*leased) fail("acquire_lease");
  return flow;
}

// The two records of one step, running and done.
struct StepRecords {
  StepOutcome running;
  StepOutcome done;
  explicit StepRecords(const Bytes& payload) {
    running.kind = StepKind::Effect;
    running.attempt = 0;
    running.status = StepStatus::Running;
    done = running;
    done.attempt = 1;
    done.status = StepStatus::Ok;
    done.payload = payload;
  }
};

// One thread's share: its own flow, STEPS steps, then STEPS reads.
Times run_thread(Journal& journal, int index, uint64_t steps, const Bytes& payload,
                 std::atomic<int>& ready, std::atomic<bool>& go) {
  SystemClock clock;
  const FlowId flow = begin_leased(journal, "bench-flow-" + std::to_string(index) + "-" + std::to_string(clock.now_ms()));
  const StepKey key(kStepKey);
  StepRecords rec(payload);

  ready.fetch_add(1);
  while (!go.load()) std::this_thread::yield();

  Times t;
  auto t0 = Clock::now();
  for (uint64_t seq = 1; seq <= steps; ++seq) {
    rec.running.started_at = clock.now_ms();
    auto r = journal.record_step_under_lease(flow, kHolder, seq, key, rec.running, Durability::Relaxed);
    if (!r || !*r) fail("record_step_under_lease running");
    rec.done.started_at = rec.running.started_at;
    rec.done.ended_at = clock.now_ms();
    r = journal.record_step_under_lease(flow, kHolder, seq, key, rec.done, Durability::Process);
    if (!r || !*r) fail("record_step_under_lease ok");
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

// The statement PostgresJournal sends for lookup_step.
constexpr pg::Statement kLookupStep{
    "bench_lookup_step",
    "SELECT kind, attempt, outcome, payload, error_class, started_at, ended_at FROM steps WHERE "
    "flow_id = $1 AND seq = $2 AND step_key = $3"};

pg::Params record_params(const std::string& flow, int64_t seq, const StepOutcome& s) {
  pg::Params p;
  p.text(flow).bigint(seq).text(kStepKey).text(to_db(s.kind)).bigint(int64_t{s.attempt})
      .text(to_db(s.status)).opt_bytea(s.payload).null(pg::kTextOid).bigint(s.started_at)
      .opt_bigint(s.ended_at).text(kHolder);
  return p;
}

// run_thread's work on a connection of the thread's own, without the journal.
Times run_raw_thread(const pg::ConnectParams& params, Journal& journal, int index, uint64_t steps,
                     const Bytes& payload, std::atomic<int>& ready, std::atomic<bool>& go) {
  SystemClock clock;
  auto conn = pg::Connection::connect(params);
  if (!conn) fail("connect: " + conn.error().message);
  const std::string flow = begin_leased(journal, "raw-flow-" + std::to_string(index) + "-" + std::to_string(clock.now_ms())).str();
  const pg::Statement& running_sql = PostgresJournal::fenced_step_statement(Durability::Relaxed);
  const pg::Statement& done_sql = PostgresJournal::fenced_step_statement(Durability::Process);
  StepRecords rec(payload);

  ready.fetch_add(1);
  while (!go.load()) std::this_thread::yield();

  Times t;
  auto t0 = Clock::now();
  for (uint64_t seq = 1; seq <= steps; ++seq) {
    rec.running.started_at = clock.now_ms();
    auto r = conn->exec(running_sql, record_params(flow, static_cast<int64_t>(seq), rec.running));
    if (!r || r->affected() != 1) fail("raw record running: " + (r ? "no row" : r.error().message));
    rec.done.started_at = rec.running.started_at;
    rec.done.ended_at = clock.now_ms();
    r = conn->exec(done_sql, record_params(flow, static_cast<int64_t>(seq), rec.done));
    if (!r || r->affected() != 1) fail("raw record ok: " + (r ? "no row" : r.error().message));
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
