#include "trov_journal/pg_worker.h"

#include <pthread.h>

#include <cstring>
#include <system_error>

namespace trov_journal::pg {

using trov_core_api::Ok;
using trov_core_api::unexpected;

namespace {

void name_this_thread(const char* name) {
#if defined(__APPLE__)
  pthread_setname_np(name);
#else
  // Linux keeps 15 bytes of a thread's name.
  char cut[16];
  std::strncpy(cut, name, sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  pthread_setname_np(pthread_self(), cut);
#endif
}

}  // namespace

JournalResult<std::unique_ptr<Worker>> Worker::spawn(const ConnectParams& params) {
  std::unique_ptr<Worker> worker(new Worker());
  std::promise<PgStatus> started;
  std::future<PgStatus> report = started.get_future();
  try {
    worker->thread_ = std::thread(
        [w = worker.get(), &params, started = std::move(started)]() mutable {
          try {
            w->main(params, std::move(started));
          } catch (...) {
            // Ended abnormally: an unreported start reads as WorkerGone.
          }
        });
  } catch (const std::system_error& e) {
    return unexpected(Error(WorkerSpawn{e.code().message()}));
  }
  // `params` is only read before the report, so it may go once this returns.
  PgStatus connected = Ok{};
  try {
    connected = report.get();
  } catch (const std::future_error&) {
    return unexpected(Error(WorkerGone{}));  // the destructor joins the thread
  }
  if (!connected) return unexpected(Error(std::move(connected).error()));
  return worker;
}

Worker::~Worker() { shutdown(); }

void Worker::main(const ConnectParams& params, std::promise<PgStatus> started) {
  name_this_thread(kThreadName);
  auto conn = Connection::connect(params);
  if (!conn) {
    started.set_value(unexpected(std::move(conn).error()));
    return;
  }
  {
    trov_core_api::MutexLock lock(mu_);
    open_ = true;
  }
  started.set_value(Ok{});
  try {
    serve(*conn);
  } catch (...) {
    // Only the queue's own bookkeeping can get here (a job's failure is its
    // reply). Whatever is still queued is dropped, so that its callers hear
    // WorkerGone now instead of waiting for a thread that is gone.
    std::deque<std::unique_ptr<Job>> orphans;
    trov_core_api::MutexLock lock(mu_);
    open_ = false;
    orphans.swap(queue_);
  }
  // The connection closes as `conn` goes.
}

void Worker::serve(Connection& conn) {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      trov_core_api::MutexLock lock(mu_);
      wake_.wait(lock.native(), [&]() TROV_REQUIRES(mu_) { return !queue_.empty() || !open_; });
      if (queue_.empty()) return;  // closed and drained
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job->run(conn);
    } catch (...) {
      // The job is dropped with its reply unset: its caller sees WorkerGone.
    }
  }
}

bool Worker::send(std::unique_ptr<Job> job) {
  {
    trov_core_api::MutexLock lock(mu_);
    if (!open_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void Worker::close() {
  {
    trov_core_api::MutexLock lock(mu_);
    open_ = false;
  }
  wake_.notify_all();
}

void Worker::shutdown() {
  close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace trov_journal::pg
