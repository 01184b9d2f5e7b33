#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "platform/db/db.h"
#include "support/matchers.h"

namespace qv::test {

// A database of the test's own on the server at QUORVANTELISK_TEST_DATABASE_URL, dropped on destruction. A
// failure throws, which fails the test.
//
//   test::Database db;
//   const int64_t task = db.InsertTask({{"repo_id", db.InsertRepo()}, {"status", "running"}});
//   EXPECT_OK(Cancel(ctx, db.Pool(), task));
//   EXPECT_EQ(db.Get<std::string>("SELECT status FROM tasks WHERE id = $1", task), "cancelled");
class Database {
 public:
  enum Schema { kMigrated, kEmpty };

  explicit Database(Schema schema = kMigrated);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const std::string& Name() const { return name_; }
  const std::string& URL() const { return url_; }
  db::Pool& Pool() const { return *pool_; }

  template <class... Args>
  int64_t Exec(std::string_view sql, const Args&... args) const {
    return Checked(sql, pool_->Exec(Context::Background(), sql, args...));
  }

  // The first row, which must exist.
  template <class Row = int64_t, class... Args>
  Row Get(std::string_view sql, const Args&... args) const {
    return Checked(sql, pool_->QueryOne<Row>(Context::Background(), sql, args...));
  }

  template <class Row, class... Args>
  std::vector<Row> All(std::string_view sql, const Args&... args) const {
    return Checked(sql, pool_->Query<Row>(Context::Background(), sql, args...));
  }

  // Count("tasks WHERE status = $1", "done")
  template <class... Args>
  int64_t Count(std::string_view from, const Args&... args) const {
    return Get(fmt::format("SELECT count(*) FROM {}", from), args...);
  }

  // These insert one row and return its id, or 0 in a table without a numeric one. A list serves for an
  // array column and for a JSON one. A repository and a task get a unique name or key unless given one.
  int64_t Insert(std::string_view table, const json::Object& columns) const;
  int64_t InsertRepo(const json::Object& columns = {}) const;
  int64_t InsertTask(const json::Object& columns = {}) const;

  // Stores an operator's setting.
  void SetSetting(std::string_view key, const json::Value& value) const;

  // Until AnswerAgain(table), the database refuses the rows that `write` ("INSERT", "UPDATE" or "INSERT OR
  // UPDATE") would give `table` where `when`, a condition on NEW, holds: as a server that shuts down would,
  // which the database layer takes for an outage, or else as a failed check would.
  //
  //   db.Refuse("UPDATE", "tasks", "NEW.status = 'done'");
  //   db.Refuse("INSERT", "task_events");
  void Refuse(std::string_view write, std::string_view table, std::string_view when = "true",
              bool outage = true) const;
  void AnswerAgain(std::string_view table) const;

 private:
  template <class T>
  static T Checked(std::string_view sql, Result<T> result) {
    return Must(std::move(result).Wrap("{}", sql));
  }

  std::string name_;
  std::string url_;
  std::unique_ptr<db::Pool> pool_;
};

// A pool on any URL, such as that of a Cluster.
std::unique_ptr<db::Pool> OpenPool(std::string_view url, int max_conns = 16);

}  // namespace qv::test
