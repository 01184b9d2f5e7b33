#include "platform/atomicfile/atomicfile.h"

#include <atomic>
#include <string>
#include <thread>

#include "base/path.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::atomicfile {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::IsOkAnd;
using test::Must;
using testing::SizeIs;

Status MustNotRun() { return Errorf("ran without the lock"); }

class AtomicFileTest : public testing::Test {
 protected:
  // Stands for another process: the lock belongs to the open file.
  os::File HoldLockFile() {
    os::File file = Must(os::File::Create(path_ + ".lock"));
    EXPECT_THAT(file.TryLock(), IsOkAnd(true));
    return file;
  }

  std::string GaveUp() const {
    return "atomicfile: gave up waiting to rewrite " + path_ + ": context deadline exceeded";
  }

  const Context ctx_ = Context::Background();
  const test::TempDir dir_;
  const std::string path_ = dir_.Path("state");
};

using AtomicFileUnixTest = AtomicFileTest;

TEST_F(AtomicFileTest, CreatesFoldersAndLeavesNoTemporaryFile) {
  const std::string file = dir_.Path("a/b/state");
  ASSERT_OK(WriteMode(file, "first", os::kPrivateFile));
  ASSERT_OK(Write(file, "2nd", os::kPublicFile));
  EXPECT_THAT(os::ReadFile(file), IsOkAnd("2nd"));
  EXPECT_THAT(os::Permissions(file), IsOkAnd(os::kPrivateFile));
  EXPECT_THAT(os::ReadDir(path::Dir(file)), IsOkAnd(SizeIs(1)));
}

TEST_F(AtomicFileUnixTest, SetsTheModeDespiteTheUmaskAndCleansUpAfterAFailure) {
  ASSERT_OK(WriteMode(dir_.Write("state", "", os::kPrivateFile), "x", 0666));
  EXPECT_THAT(os::Permissions(path_), IsOkAnd(0666U));

  dir_.Write("folder/kept", "x");
  EXPECT_THAT(WriteMode(dir_.Path("folder"), "x", os::kPrivateFile), FailsAs(os::kErrIsDir));
  EXPECT_THAT(os::ReadDir(dir_.Path()), IsOkAnd(SizeIs(2)));
}

TEST_F(AtomicFileTest, WaitsForTheLockFileAndReturnsTheResult) {
  std::atomic<bool> released = false;
  const std::jthread holder([&released, file = HoldLockFile()]() mutable {
    std::this_thread::sleep_for(30ms);
    released = true;
    EXPECT_OK(file.Close());
  });
  EXPECT_THAT(WithLock(ctx_, path_, [&] { return Errorf("released: {}", released.load()); }),
              FailsWith("released: true"));
}

TEST_F(AtomicFileTest, NeverRewritesWhileAnotherProcessHoldsTheLock) {
  const os::File held = HoldLockFile();
  const Status status = WithLock(ctx_.WithTimeout(30ms), path_, MustNotRun);
  EXPECT_THAT(status, FailsWith(GaveUp()));
  EXPECT_THAT(status, FailsAs(kErrDeadlineExceeded));
}

TEST_F(AtomicFileTest, FallsBackOnTheMutexWhenThereCanBeNoLockFile) {
  dir_.Mkdir("state.lock");
  const auto contend = [&] { return WithLock(ctx_.WithTimeout(10ms), path_, MustNotRun); };
  EXPECT_THAT(WithLock(ctx_, dir_.Path() + "/./state", contend), FailsWith(GaveUp()));
}

}  // namespace
}  // namespace qv::atomicfile
