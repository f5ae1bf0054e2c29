#include "trov_journal/pg_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "test_database.h"
#include "trov_journal/detail/pg_pool.h"

namespace trov_journal::pg {
namespace {

using namespace std::chrono_literals;

// The value, or `fallback` after reporting the failure.
template <class T>
T value_or_fail(PgResult<T> r, T fallback) {
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? std::move(r).value() : fallback;
}

ConnectParams server_params() {
  auto params = parse_connection_string(*testing::server_url() + "/postgres");
  EXPECT_TRUE(params.ok()) << params.error().message;
  return params.ok() ? *params : ConnectParams{};
}

int64_t backend_pid(Connection& c) {
  auto rows = c.exec("SELECT pg_backend_pid()::BIGINT");
  EXPECT_TRUE(rows.ok()) << rows.error().message;
  return rows.ok() ? value_or_fail(rows->bigint(0, 0), int64_t{-1}) : -1;
}

std::string prepared_here(Connection& c) {
  auto rows = c.exec("SELECT coalesce(string_agg(name, ',' ORDER BY name), '') FROM pg_prepared_statements");
  EXPECT_TRUE(rows.ok()) << rows.error().message;
  return rows.ok() ? value_or_fail(rows->text(0, 0), std::string("?")) : "?";
}

constexpr Statement kNext{"trov_test_next", "SELECT $1 + 1"};
constexpr Statement kEcho{"trov_test_echo", "SELECT $1"};

PgResult<int64_t> next_of(Connection& c, int64_t v, Connection::Resend resend = Connection::Resend::Never) {
  Params p;
  p.bigint(v);
  auto rows = c.exec(kNext, p, resend);
  if (!rows) return trov_core_api::unexpected(std::move(rows).error());
  return rows->bigint(0, 0);
}

TEST(PgConnectionTest, NamedStatementsArePreparedOncePerSession) {
  TROV_NEED_PG_SERVER();
  auto conn = Connection::connect(server_params());
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  for (int64_t v : {1, 41, -5}) {
    auto r = next_of(*conn, v);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, v + 1);
  }
  // The parameter types are those of the first call: a text now is refused by the
  // server, not converted.
  Params text;
  text.text("7");
  EXPECT_FALSE(conn->exec(kNext, text).ok());
  Params echo;
  echo.text("hi");
  auto e = conn->exec(kEcho, echo);
  ASSERT_TRUE(e.ok()) << e.error().message;
  EXPECT_EQ(value_or_fail(e->text(0, 0), std::string("?")), "hi");
  EXPECT_EQ(prepared_here(*conn), "trov_test_echo,trov_test_next");
  EXPECT_EQ(conn->prepared().size(), 2u);
}

TEST(PgConnectionTest, ASessionReplacedOrDiscardedPreparesItsStatementsAgain) {
  TROV_NEED_PG_SERVER();
  testing::RawPg admin(*testing::server_url() + "/postgres");
  auto conn = Connection::connect(server_params());
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  ASSERT_TRUE(next_of(*conn, 1).ok());

  // The session ends behind the connection's back (a server restart does the
  // same): an idempotent statement is sent again on a new session, prepared there
  // first.
  int64_t first = backend_pid(*conn);
  admin.exec("SELECT pg_terminate_backend(" + std::to_string(first) + ")");
  auto again = next_of(*conn, 2, Connection::Resend::OnceAfterReconnect);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, 3);
  int64_t second = backend_pid(*conn);
  EXPECT_NE(second, first);
  EXPECT_EQ(prepared_here(*conn), "trov_test_next");

  // Not to be resent: the failure is reported, and the next statement connects
  // again and prepares again.
  admin.exec("SELECT pg_terminate_backend(" + std::to_string(second) + ")");
  EXPECT_FALSE(next_of(*conn, 3).ok());
  EXPECT_TRUE(conn->broken());
  auto after = next_of(*conn, 3);
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(*after, 4);

  // The session forgot what was prepared on it: the statement ran nowhere, so it
  // is prepared again and sent, whatever the resend choice.
  ASSERT_TRUE(conn->exec_script("DEALLOCATE ALL").ok());
  auto discarded = next_of(*conn, 4);
  ASSERT_TRUE(discarded.ok()) << discarded.error().message;
  EXPECT_EQ(*discarded, 5);
  EXPECT_EQ(prepared_here(*conn), "trov_test_next");
}

TEST(PgPoolTest, ConnectionsAreMadeAsNeededReusedAndWaitedFor) {
  TROV_NEED_PG_SERVER();
  Pool pool(server_params(), 2);
  EXPECT_EQ(pool.size(), 0u);
  ASSERT_TRUE(pool.start().ok());
  EXPECT_EQ(pool.size(), 1u);

  int64_t only = 0;
  for (int i = 0; i < 3; ++i) {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.ok()) << lease.error().message;
    int64_t pid = backend_pid(**lease);
    if (i == 0) only = pid;
    EXPECT_EQ(pid, only);  // one caller at a time: the same connection
  }
  EXPECT_EQ(pool.size(), 1u);

  auto a = pool.acquire();
  auto b = pool.acquire();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(backend_pid(**a), backend_pid(**b));
  EXPECT_EQ(pool.size(), 2u);

  // At its size, a third caller waits for a connection to come back.
  std::atomic<bool> got{false};
  auto third = std::async(std::launch::async, [&] {
    auto c = pool.acquire();
    got = true;
    return c.ok() ? backend_pid(**c) : -1;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  const int64_t b_pid = backend_pid(**b);
  { auto give_back = std::move(*b); }
  EXPECT_EQ(third.get(), b_pid);
  EXPECT_EQ(pool.size(), 2u);
}

TEST(PgPoolTest, AFailedConnectionIsReportedAndLeavesNoSlotTaken) {
  Pool pool(*parse_connection_string("postgres://nobody@127.0.0.1:1/none"), 1);
  for (int i = 0; i < 2; ++i) {
    auto lease = pool.acquire();
    ASSERT_FALSE(lease.ok());
    EXPECT_NE(lease.error().message.find("127.0.0.1"), std::string::npos) << lease.error().message;
    EXPECT_EQ(pool.size(), 0u);
  }
  EXPECT_FALSE(pool.start().ok());
}

TEST(PgConnectionStringTest, DefaultsAreAddedUnlessTheStringSetsThem) {
  auto option = [](const ConnectParams& p, const std::string& key) -> std::string {
    std::string out = "<unset>";
    for (const auto& [k, v] : p.options) {
      if (k == key) out = v;
    }
    return out;
  };
  auto plain = parse_connection_string("postgres://u:pw@h:5433/db");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(option(*plain, "connect_timeout"), "10");
  EXPECT_EQ(option(*plain, "sslmode"), "<unset>");  // libpq's own default: TLS when offered
  EXPECT_EQ(option(*plain, "port"), "5433");
  EXPECT_EQ(option(*plain, "dbname"), "db");
  EXPECT_EQ(plain->secret, "pw");

  auto own = parse_connection_string("host=h dbname=db connect_timeout=3 sslmode=prefer password='a b'");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(option(*own, "connect_timeout"), "3");
  EXPECT_EQ(option(*own, "sslmode"), "prefer");
  EXPECT_EQ(own->secret, "a b");

  for (const char* tls : {"require", "verify-ca", "verify-full"}) {
    auto r = parse_connection_string(std::string("postgres://h/db?sslmode=") + tls);
    ASSERT_TRUE(r.ok()) << tls;
    EXPECT_EQ(option(*r, "sslmode"), tls);
  }
}

}  // namespace
}  // namespace trov_journal::pg
