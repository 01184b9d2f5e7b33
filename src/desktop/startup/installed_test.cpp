/*
 * Runs RecordInstall against real files in a temporary folder and compares the returned flag, the
 * exact bytes left behind and the shell's log.
 */
#include "desktop/startup/installed.h"

#include <string>

#include "base/path.h"
#include "desktop/testing.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::startup {
namespace {

using qv::test::Must;

TEST(StartupInstalledTest, RecordsTheDesktopVersionAndReadsTheNativeFlag) {
  const qv::test::TempDir dir;
  const std::string path = path::Join(dir.Path(), "Quorvantelisk", "installed.json");
  const desktop::test::ShellLogCapture log;
  // Neither the folder nor the file exists yet; a missing record reads as an empty object and the
  // folder is made.
  EXPECT_FALSE(RecordInstall(path));
  EXPECT_EQ(Must(os::ReadFile(path)), "{\n  \"desktop\": \"2.0.267\"\n}\n");

  struct Case {
    std::string Record;
    bool Native;
    std::string After;
  };
  // In turn: null means no native install; false behind a byte order mark means there is one, and
  // a "desktop" that is no string is replaced; a current version leaves the one-line formatting
  // alone, which a rewrite would have indented.
  for (const Case& c : std::vector<Case>{
           {R"({"native": null})", false, "{\n  \"desktop\": \"2.0.267\",\n  \"native\": null\n}\n"},
           {"\xEF\xBB\xBF{\"native\": false, \"desktop\": 3, \"a\": 1}", true,
            "{\n  \"a\": 1,\n  \"desktop\": \"2.0.267\",\n  \"native\": false\n}\n"},
           {R"({"native": {"v": 1}, "desktop": "2.0.267"})", true,
            R"({"native": {"v": 1}, "desktop": "2.0.267"})"},
       }) {
    Must(os::WriteFile(path, c.Record));
    EXPECT_EQ(RecordInstall(path), c.Native) << c.Record;
    EXPECT_EQ(Must(os::ReadFile(path)), c.After) << c.Record;
  }
  EXPECT_EQ(log.Text(), "");
}

TEST(StartupInstalledTest, LeavesARecordThatIsNoObjectAlone) {
  const qv::test::TempDir dir;
  const std::string path = dir.Write("installed.json", "[1]");
  const desktop::test::ShellLogCapture log;
  EXPECT_FALSE(RecordInstall(path));
  EXPECT_EQ(Must(os::ReadFile(path)), "[1]");
  // The record is read once for the flag and once for the update, hence two log lines.
  EXPECT_EQ(log.Text(), "[Shell] " + path +
                            " is not a JSON object; cannot tell whether the native install shares "
                            "the program files\n[Shell] Not recording the desktop in installed.json: " +
                            path + " is not a JSON object\n");
  EXPECT_FALSE(RecordInstall(std::nullopt));
}

}  // namespace
}  // namespace qv::startup
