#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>

#include "base/json.h"
#include "modelevals/store.h"
#include "support/database.h"
#include "support/matchers.h"

namespace qv::modelevals {

// The fixture of this package's own tests.
class StoreFixture : public ::testing::Test {
 protected:
  // A successful run that ended `days_ago`, unless `columns` say otherwise.
  int64_t InsertRun(int64_t task_id, const json::Object& columns = {}, int days_ago = 0) const {
    json::Object run{{"task_id", task_id},
                     {"status", "success"},
                     {"vendor", "openai"},
                     {"finished_at", now_ - std::chrono::days(days_ago)}};
    run.Merge(columns);
    return db_.Insert("task_runs", run);
  }

  void InsertFinding(int64_t task_id, const json::Object& columns) const {
    json::Object finding{
        {"task_id", task_id}, {"round", 1}, {"fingerprint", "f"}, {"severity", "minor"}, {"title", "t"}};
    finding.Merge(columns);
    db_.Insert("review_findings", finding);
  }

  // Some columns of each row of `run_metrics`, as PostgreSQL prints a row: "(a,,3)".
  std::vector<std::string> Metrics(std::string_view columns) const {
    return db_.All<std::string>(fmt::format("SELECT ROW({})::text FROM run_metrics ORDER BY id", columns));
  }

  // "<key> <verdict>" for the evaluations of a row.
  std::vector<std::string> Verdicts(int64_t metric_id) const {
    return db_.All<std::string>(
        "SELECT eval_key || ' ' || verdict FROM run_evals WHERE metric_id = $1 ORDER BY id", metric_id);
  }

  json::Value Detail(int64_t metric_id, std::string_view key) const {
    return db_.Get<json::Value>("SELECT detail FROM run_evals WHERE metric_id = $1 AND eval_key = $2",
                                metric_id, key);
  }

  const Context ctx_ = Context::Background();
  const Time now_ = std::chrono::floor<std::chrono::seconds>(ctx_.Now());
  test::Database db_;
  const Store store_{&db_.Pool()};
};

}  // namespace qv::modelevals
