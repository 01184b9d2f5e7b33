#include "gitops/local_start.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "gitops/ops_testing.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

using test::Must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Ended(std::string_view folder, bool give_back = true) {
  std::vector<std::string> offered;
  LocalStartRecord::ForEachEnded(
      folder,
      [&](const LocalStart& start) {
        offered.push_back(start.TaskKey + " " + start.Branch);
        return give_back;
      },
      [&](const Error& error) { offered.push_back("unreadable: " + error.Message()); });
  return offered;
}

// A record is offered to the next start only once no live process holds it and its run has not settled;
// one that is not given back is offered again, or taken by the task's next run.
TEST(LocalStartRecordTest, OnlyTheRecordOfARunThatEndedWithItsWorkerIsOffered) {
  const test::TempDir dir;
  const std::string records = dir.Path("records");
  {
    LocalStartRecord settled = Must(LocalStartRecord::Keep(records, {.TaskKey = "T-1", .Branch = "main"}));
    settled.Settled();
  }
  {
    const LocalStartRecord ended =
        Must(LocalStartRecord::Keep(records, {.TaskKey = "T-2", .Branch = "main"}));
  }
  const LocalStartRecord live = Must(LocalStartRecord::Keep(records, {.TaskKey = "T-3", .Branch = "main"}));
  Must(os::WriteFile(path::Join(records, "checkout-x.json"), "{"));

  std::vector<std::string> offered = Ended(records, /*give_back=*/false);
  ASSERT_EQ(offered.size(), 2u);
  std::ranges::sort(offered);
  EXPECT_EQ(offered[0], "T-2 main");
  EXPECT_THAT(offered[1], ::testing::StartsWith("unreadable: could not read"));
  EXPECT_THAT(Ended(records), ElementsAre("T-2 main")) << "a record not given back is offered again";
  EXPECT_THAT(Ended(records), IsEmpty());
  EXPECT_EQ(Must(os::ReadDir(records)).size(), 1u) << "the live run's record stays";

  {
    const LocalStartRecord ended =
        Must(LocalStartRecord::Keep(records, {.TaskKey = "T-4", .Checkout = "/c"}));
  }
  EXPECT_FALSE(LocalStartRecord::TakeEnded(records, "T-4", "/other"));
  EXPECT_FALSE(LocalStartRecord::TakeEnded(records, "T-3", ""));
  const std::optional<LocalStart> taken = LocalStartRecord::TakeEnded(records, "T-4", "/c");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->TaskKey, "T-4");
  EXPECT_THAT(Ended(records), IsEmpty());
}

// A run looks for the record of its task's run that ended with its worker while other runs make theirs: a
// record being made is not taken for an ended run's and removed, and its run keeps it.
TEST(LocalStartRecordTest, ARecordBeingMadeIsNoEndedRunsForTheRunsThatLookMeanwhile) {
  const test::TempDir dir;
  const std::string records = dir.Path("records");
  std::atomic<bool> making = true;
  std::jthread looking([&] {
    while (making) LocalStartRecord::TakeEnded(records, "T-9", "/c");
  });
  int failed = 0;
  for (int i = 0; i < 2000; ++i) {
    Result<LocalStartRecord> kept = LocalStartRecord::Keep(records, {.TaskKey = "T-1", .Checkout = "/c"});
    if (!kept) {
      ++failed;
      continue;
    }
    kept->Settled();
  }
  making = false;
  looking.join();
  EXPECT_EQ(failed, 0);
  EXPECT_THAT(Must(os::ReadDir(records)), IsEmpty());
}

}  // namespace
}  // namespace qv::gitops
