#include "trov_journal/pg_worker.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_database.h"

namespace trov_journal::pg {
namespace {

using trov_core_api::Ok;
using trov_core_api::unexpected;

// A job that reads the backend's process id: which connection ran it.
auto backend_pid_job() {
  auto work = [](Connection& c) -> JournalResult<int64_t> {
    auto rows = c.exec("SELECT pg_backend_pid()::BIGINT");
    if (!rows) return unexpected(Error(std::move(rows).error()));
    auto pid = rows->bigint(0, 0);
    if (!pid) return unexpected(Error(std::move(pid).error()));
    return *pid;
  };
  return std::make_unique<TypedJob<int64_t, decltype(work)>>(work);
}

TEST(PgWorkerTest, ShutdownRunsTheQueuedJobsThenRefusesNewOnes) {
  TROV_NEED_PG_SERVER();
  auto params = parse_connection_string(*testing::server_url() + "/postgres");
  ASSERT_TRUE(params.ok()) << params.error().message;
  auto worker = Worker::spawn(*params);
  ASSERT_TRUE(worker.ok()) << worker.error().display();

  std::vector<std::future<JournalResult<int64_t>>> replies;
  for (int i = 0; i < 50; ++i) {
    auto job = backend_pid_job();
    replies.push_back(job->reply());
    ASSERT_TRUE((*worker)->send(std::move(job)));
  }
  (*worker)->close();
  auto late = backend_pid_job();
  auto late_reply = late->reply();
  EXPECT_FALSE((*worker)->send(std::move(late)));
  // A job dropped unrun breaks its reply: the journal reads that as WorkerGone.
  EXPECT_THROW(late_reply.get(), std::future_error);

  (*worker)->shutdown();
  int64_t first = -1;
  for (auto& r : replies) {
    auto pid = r.get();
    ASSERT_TRUE(pid.ok()) << pid.error().display();
    if (first < 0) first = *pid;
    EXPECT_EQ(*pid, first);  // one connection, in order
  }
}

TEST(PgWorkerTest, AFailedConnectionIsReportedBySpawn) {
  auto params = parse_connection_string("postgres://nobody@127.0.0.1:1/none");
  ASSERT_TRUE(params.ok());
  auto worker = Worker::spawn(*params);
  ASSERT_FALSE(worker.ok());
  ASSERT_NE(worker.error().get_if<PostgresFailure>(), nullptr) << worker.error().display();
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
