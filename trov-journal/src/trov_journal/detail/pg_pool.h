// The PostgreSQL journal's connections, used on the calling thread: an operation
// checks one out, runs its statement on it and puts it back, so a statement costs
// its round trip and nothing more (no other thread to wake, no reply to wait for).
//
// Up to `max` connections, made when needed (the first by start()) and kept open
// while the pool lives. A caller that finds none idle and the pool at its size
// waits for one to come back. Idle connections are reused last-in first-out, so a
// single thread keeps using one connection (and its prepared statements). The
// lock is held only to take or give back a connection, never across a statement
// or a connection set-up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "trov_core_api/mutex.h"
#include "trov_journal/pg_conn.h"

namespace trov_journal::pg {

class Pool {
 public:
  Pool(ConnectParams params, size_t max) : params_(std::move(params)), max_(max) { idle_.reserve(max_); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Closes the connections; none may be checked out.
  ~Pool() = default;

  // A connection checked out of the pool, for one thread's use; goes back when
  // the lease goes.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr) pool_->give_back(std::move(conn_));
    }
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // Makes the first connection, so that opening a journal reports a server it
  // cannot reach.
  PgStatus start();

  // An idle connection, or a new one when none is idle and the pool is below its
  // size (its connection failure is returned), or else the next one given back.
  PgResult<Lease> acquire();

  // Connections made and not lost to a failed set-up.
  size_t size() const;

 private:
  void give_back(std::unique_ptr<Connection> conn);

  const ConnectParams params_;
  const size_t max_;
  mutable trov_core_api::Mutex mu_;
  std::condition_variable returned_;
  // The last given back at the end.
  std::vector<std::unique_ptr<Connection>> idle_ TROV_GUARDED_BY(mu_);
  size_t made_ TROV_GUARDED_BY(mu_) = 0;  // idle, checked out, or being set up
};

}  // namespace trov_journal::pg
