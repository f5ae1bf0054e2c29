/*
 * Hands out connections up to max_: acquire takes an idle one, connects a new one while fewer than
 * max_ exist, or waits on returned_ until give_back returns one. made_ counts connections made or
 * being made, so connecting runs outside the lock.
 */
#include "trov_journal/detail/pg_pool.h"

namespace trov_journal::pg {

using trov_core_api::Ok;
using trov_core_api::unexpected;

PgStatus Pool::start() {
  auto lease = acquire();
  if (!lease) return unexpected(std::move(lease).error());
  return Ok{};
}

PgResult<Pool::Lease> Pool::acquire() {
  {
    trov_core_api::MutexLock lock(mu_);
    for (;;) {
      if (!idle_.empty()) {
        std::unique_ptr<Connection> conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(conn));
      }
      // At the cap with none idle: wait, then look again, since the wake-up may come from a
      // give_back or from a failed connect that freed a slot.
      if (made_ < max_) break;
      returned_.wait(lock.native());
    }
    ++made_;  // this caller's, while it connects without the lock
  }
  auto conn = Connection::connect(params_);
  if (!conn) {
    {
      trov_core_api::MutexLock lock(mu_);
      --made_;
    }
    // A waiter may make the connection this caller could not.
    returned_.notify_one();
    return unexpected(std::move(conn).error());
  }
  return Lease(this, std::make_unique<Connection>(std::move(conn).value()));
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  {
    trov_core_api::MutexLock lock(mu_);
    idle_.push_back(std::move(conn));
  }
  returned_.notify_one();
}

size_t Pool::size() const {
  trov_core_api::MutexLock lock(mu_);
  return made_;
}

}  // namespace trov_journal::pg
