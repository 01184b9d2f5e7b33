#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "knowledge/embed/testing.h"
#include "knowledge/memory/kb.h"
#include "support/database.h"
#include "support/log_capture.h"

namespace qv::test {

// The memories' ids, in order.
inline std::vector<int64_t> IDsOf(const std::vector<memory::Memory>& memories) {
  std::vector<int64_t> ids;
  for (const memory::Memory& memory : memories) ids.push_back(memory.ID);
  return ids;
}

// A database with one repository, the embedding service on loopback, and that repository's memory.
//
//   const int64_t id = Store("the build needs Python 3.12");
//   EXPECT_EQ(kb_.Recall(ctx_, "python build", "", 5, &report).at(0).ID, id);
class MemoryFixture : public ::testing::Test {
 protected:
  MemoryFixture();

  // Through the validated write, embedded by the service.
  int64_t Store(std::string_view content, std::string_view kind = "note", int64_t task_id = 0);
  // A row written straight into the table, for what a write would not produce: another repository, an age,
  // counters or a flag. Its embedding is WordVector of its content unless `columns` say otherwise.
  int64_t InsertMemory(std::string_view content, const json::Object& columns = {});
  // The memory of another repository.
  memory::RepoKB KB(int64_t repo_id) const;

  Context ctx_ = Context::Background();
  LogCapture log_;
  Database db_;
  EmbeddingFake service_;
  int64_t repo_ = db_.InsertRepo();
  memory::RepoKB kb_ = KB(repo_);
};

}  // namespace qv::test
