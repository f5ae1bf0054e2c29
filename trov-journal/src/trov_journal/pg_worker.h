// A PostgreSQL connection worker: one thread that owns one connection and runs the
// jobs sent to it, one at a time, in the order they were sent.
//
// States, and what moves between them:
//
//   connecting --(spawn: connected)--> open --(shutdown)--> draining --> ended
//        \--(spawn: connect failed)--------------------------------------/
//
// In `open` a job is queued by send(); in `draining` send() refuses (the caller
// reports WorkerGone) while the thread finishes the jobs already queued. The thread
// never needs the Python interpreter lock, so shutdown can always join it.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "trov_core_api/mutex.h"
#include "trov_journal/error.h"
#include "trov_journal/pg_conn.h"

namespace trov_journal::pg {

// One unit of work: runs against the worker's connection and delivers its own
// reply. A job destroyed without having run breaks its reply, which its caller
// reads as WorkerGone.
class Job {
 public:
  virtual ~Job() = default;
  virtual void run(Connection& conn) = 0;
};

// A job computing `work(conn)`, whose result the caller collects from reply().
template <class T, class F>
class TypedJob final : public Job {
 public:
  explicit TypedJob(F work) : work_(std::move(work)) {}
  std::future<JournalResult<T>> reply() { return reply_.get_future(); }
  void run(Connection& conn) override { reply_.set_value(work_(conn)); }

 private:
  F work_;
  std::promise<JournalResult<T>> reply_;
};

class Worker {
 public:
  // The name of every worker thread (cut to the platform's limit where it has one).
  static constexpr const char* kThreadName = "trov-postgres-journal";

  // Starts the thread, which connects, and returns once it has reported: the
  // worker, a Postgres error when the connection failed, WorkerSpawn when no
  // thread could be started, or WorkerGone when the thread ended without a word.
  static JournalResult<std::unique_ptr<Worker>> spawn(const ConnectParams& params);

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // shutdown().
  ~Worker();

  // Queues `job`; false (and the job dropped unrun) once the worker is draining or
  // its thread has ended.
  bool send(std::unique_ptr<Job> job);

  // Refuses further jobs; the thread finishes those already queued, closes the
  // connection and ends. Idempotent.
  void close();
  // close(), then waits for the thread to end.
  void shutdown();

 private:
  Worker() = default;
  void main(const ConnectParams& params, std::promise<PgStatus> started);
  // The job loop; returns once the queue is closed and empty.
  void serve(Connection& conn);

  trov_core_api::Mutex mu_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_ TROV_GUARDED_BY(mu_);
  bool open_ TROV_GUARDED_BY(mu_) = false;  // jobs are accepted: connected and not yet closed

  std::thread thread_;  // joined by shutdown()
};

}  // namespace trov_journal::pg
