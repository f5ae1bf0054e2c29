// Journaled steps and step reads through PostgresJournal, from several threads.
//
//   pg_journal_step URL THREADS STEPS
//       opens the journal at URL (an existing, possibly empty database), then each
//       of THREADS threads begins a flow of its own and times STEPS live steps (a
//       "running" record_step, then the "ok" record_step of the same seq with a
//       small payload, as the flow layer writes them), then STEPS lookup_step reads
//       of those steps. All threads start together. Prints
//       {"threads", "steps", "steps_per_s", "lookups_per_s", "step_us", "lookup_us"}
//       as JSON: rates summed over the threads, times per operation per thread.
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
#include "trov_journal/payload.h"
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

int run(const std::string& url, int threads, uint64_t steps) {
  auto opened = PostgresJournal::open(url);
  if (!opened) fail("open", opened.error());
  auto journal = std::move(opened).value();
  const Bytes payload = payload_bytes();

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<Times> times(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] { times[static_cast<size_t>(i)] = run_thread(*journal, i, steps, payload, ready, go); });
  }
  while (ready.load() < threads) std::this_thread::yield();
  auto start = Clock::now();
  go.store(true);
  for (auto& t : pool) t.join();
  (void)start;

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
  Json out{{"threads", threads},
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
  if (argc != 4) {
    std::cerr << "usage: pg_journal_step URL THREADS STEPS\n";
    return 2;
  }
  int threads = std::atoi(argv[2]);
  char* end = nullptr;
  unsigned long long steps = std::strtoull(argv[3], &end, 10);
  if (threads <= 0 || *end != '\0' || steps == 0) fail("THREADS and STEPS must be positive integers");
  return run(argv[1], threads, steps);
}
