#include <functional>
#include <string>
#include <vector>

#include "base/path.h"
#include "gitops/config_sources.h"
#include "gitops/hardening.h"
#include "gitops/ops_testing.h"
#include "gitops/pinned_folders.h"
#include "gitops/run_boundary/run_boundary.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/swapped_entry.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using test::Must;

class RunWrittenFilesUnixTest : public OpsFixture {
 protected:
  RunWrittenFilesUnixTest() { local_.Git({"worktree", "add", "-q", "-b", "task", task_.Path()}); }

  GitRepo local_ = GitRepo::Create();
  GitRepo task_{dir_.Path("task")};
  std::string common_ = Must(os::RealPath(local_.Path(".git")));
  std::string own_ = path::Join(common_, "worktrees/task");
};

// What the worker reads of a file that a run may write is read through no link and never from a pipe: a pipe
// in the file's place is refused, and no reader waits on it. That a pipe renamed into the place between the
// look at a file and its opening is refused too, the configuration's look shows.
TEST_F(RunWrittenFilesUnixTest, APipeInPlaceOfAFileIsRefusedWithoutWaiting) {
  const std::vector<std::string> checkouts{task_.Path()};
  const GitFolderPin pin = GitFolderPin::Pin(ctx_, checkouts);
  ASSERT_EQ(pin.Checkouts().size(), 1u);
  struct Reader {
    std::string What;
    std::string File;
    // Whether the read refused the file, rather than take what it held.
    std::function<bool()> Refused;
  };
  const std::vector<Reader> readers = {
      {"a worktree's record of its checkout", path::Join(own_, kGitdirRecord),
       [&] { return !AreOwnGitFolders(task_.Path(), own_, common_); }},
      {"a worktree's record of its repository, which a pin puts back", path::Join(own_, kCommonDirRecord),
       [&] {
         proc::Env env;
         return ApplyPin(task_.Path(), env).has_value() &&
                Must(os::Lstat(path::Join(own_, kCommonDirRecord))).IsRegular();
       }},
      {"a repository's configuration", path::Join(common_, "config"),
       [&] { return !ConfigSources::Look(task_.Path(), GitEnvironment()); }},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.What);
    const std::string held = Must(os::ReadFile(reader.File));
    ASSERT_OK(os::Remove(reader.File));
    {
      // A reader that would wait on the pipe for good goes on with what the file in its place held, and the
      // test fails rather than hang.
      const test::FedPipe pipe(dir_.Path("pipe"), held);
      ASSERT_OK(os::HardLink(pipe.Path(), reader.File));
      EXPECT_TRUE(reader.Refused());
      EXPECT_EQ(pipe.Fed(), 0);
    }
    ASSERT_OK(os::RemoveAll(reader.File));
    ASSERT_OK(os::WriteFile(reader.File, held));
  }
}

}  // namespace
}  // namespace qv::gitops
