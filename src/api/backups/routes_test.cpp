/*
 * Drives the backup routes over HTTP and then looks into the folder itself, to see what a request
 * left on disk. The fixture serves the routes and offers one small archive, which tests upload or
 * write straight into the backup folder. Tests that make a backup, directly or as the safety copy
 * before staging, use the Unix alias. The test of a stop starts a server of its own, because it
 * has to shut that server down.
 */
#include "api/backups/routes.h"

#include <chrono>
#include <future>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "backup/folders.h"
#include "backup/format.h"
#include "backup/stage.h"
#include "backup/testing.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "os/fs.h"
#include "support/matchers.h"

namespace qv::api::backups {
namespace {

using namespace std::chrono_literals;
using qv::test::MatchesPattern;

class BackupRoutesTest : public test::RouteTest {
 protected:
  // Member initializers run before this body, so the routes behind api_ are already being served
  // when the address is set.
  BackupRoutesTest() { config_.Set("DATABASE_URL", db_.URL()); }

  // The names in the backup folder itself.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    // A folder that cannot be read, for example because nothing has made it yet, gives an empty
    // list.
    if (Result<std::vector<os::DirEntry>> entries = os::ReadDir(backup::Dir())) {
      for (const os::DirEntry& entry : *entries) {
        // Subfolders such as "safety" are left out. A temporary upload file left behind would be
        // counted, so the size checks below also prove the clean-up.
        if (!entry.IsDir()) names.push_back(entry.Name);
      }
    }
    return names;
  }

  // The bytes of one small archive, the same at every call.
  const std::string& Sample() {
    // Built on first use and then kept, so that a download can be compared with the very bytes
    // written earlier. The file lies beside the backup folder, not in it, and so does not show up
    // in Files().
    if (sample_.empty()) {
      const std::string path =
          backup::WriteTestArchive(config_.Root().Path("sample.zip"), "sample-pass",
                                   {{.Name = std::string(backup::kDumpMember), .Data = "dump"}});
      sample_ = os::ReadFile(path).value();
    }
    return sample_;
  }

  std::string sample_;

  test::ApiClient api_ = Serve(Register);
};

// Making an archive runs the PostgreSQL client tools, which the tests have on Unix alone.
using BackupRoutesUnixTest = BackupRoutesTest;

TEST_F(BackupRoutesTest, ListsWithoutAFolderOrAToken) {
  const test::ApiResponse listed = api_.WithoutToken().Get("/internal/backups");
  ASSERT_EQ(listed.Status, 200) << listed.Body;
  EXPECT_EQ(listed.JSON()["min_passphrase"].Int(), 8);
  EXPECT_TRUE(listed.JSON()["backups"].Items().empty());
  EXPECT_TRUE(listed.JSON()["staged"].IsNull());
  // Only the listing is open: the same path with POST asks for a token.
  EXPECT_EQ(api_.WithoutToken().Post("/internal/backups", "{}").Status, 401);
}

TEST_F(BackupRoutesUnixTest, CreatesWithMemoryUnlessToldNot) {
  // Seven characters, one short of the minimum; the requests below use exactly eight.
  EXPECT_EQ(
      api_.Post("/internal/backups", R"({"passphrase":"1234567"})").Refusal(),
      "422 a backup passphrase of at least 8 characters is required — the archive carries the vault key");
  EXPECT_EQ(api_.Post("/internal/backups", "{oops").Refusal(), "400 invalid JSON body");
  const test::ApiResponse full = api_.Post("/internal/backups", R"({"passphrase":"12345678"})");
  ASSERT_EQ(full.Status, 200) << full.Body;
  // With include_memory left out, memory is in the backup and the manifest does not carry the key
  // at all.
  EXPECT_FALSE(full.JSON()["manifest"].Has("memory_excluded"));
  const test::ApiResponse lean =
      api_.Post("/internal/backups", R"({"passphrase":"12345678","include_memory":false})");
  ASSERT_EQ(lean.Status, 200) << lean.Body;
  EXPECT_TRUE(lean.JSON()["manifest"]["memory_excluded"].Bool());
  EXPECT_FALSE(api_.Get("/internal/backups").JSON()["backups"].Items().empty());
}

TEST_F(BackupRoutesTest, UploadsKeepASafeNameAndRefuseWhatIsNoBackup) {
  const std::string archive = Sample();
  const auto upload = [&](std::string_view name, std::string_view body) {
    return api_.Post("/internal/backups/upload?name=" + url::QueryEscape(name), body);
  };
  // The folders in the name must not lead out of the backup folder: only "evil.zip" is left of it,
  // behind the prefix and the time.
  const test::ApiResponse evil = upload("../../evil.zip", archive);
  ASSERT_EQ(evil.Status, 200) << evil.Body;
  EXPECT_THAT(evil.JSON()["name"].String(), MatchesPattern(R"(uploaded-[0-9]{8}-[0-9]{6}-evil\.zip)"));
  // The server's path is not given away, and the temporary one would be stale.
  EXPECT_EQ(evil.JSON()["path"].String(), "");
  // The space and the bracket after "backup" make one dash together, the closing bracket another.
  EXPECT_THAT(upload("my backup (1).zip", archive).JSON()["name"].String(),
              MatchesPattern(R"(uploaded-[0-9]{8}-[0-9]{6}-my-backup-1-\.zip)"));
  EXPECT_EQ(Files().size(), 2u);

  // One name for each way to fail the suffix check: nothing before the suffix, capitals, and
  // another type. The archive is a good one, so the name alone is to blame.
  for (const std::string_view name : {".zip", "x.ZIP", "x.txt"}) {
    EXPECT_EQ(upload(name, archive).Refusal(),
              "400 upload a Quorvantelisk backup (.zip, or a legacy .tar.gz)")
        << name;
  }
  // These pass the name check and are refused for their content, with 422 instead of 400.
  EXPECT_EQ(upload("x.zip", "PK\x05\x06" + std::string(18, '\0')).Status, 422);
  EXPECT_EQ(upload("x.zip", "not a zip at all").Status, 422);
  // Still the two from above: the refused uploads left neither an archive nor a temporary file.
  EXPECT_EQ(Files().size(), 2u);
}

// Two uploads of one name in one second: the second is refused rather than replace the first.
TEST_F(BackupRoutesTest, AnUploadNeverReplacesAnArchive) {
  const Time now = Clock::System().Now();
  // The route takes its own time, which may fall in a later second than `now`. Taking the names of
  // three seconds, say 12:00:00 to 12:00:02, makes the upload meet a taken one as long as it comes
  // within them.
  for (int second = 0; second < 3; ++second) {
    config_.Root().Write(fmt::format("backups/uploaded-{}-taken.zip",
                                     FormatTime(now + std::chrono::seconds(second), "%Y%m%d-%H%M%S")),
                         "the first upload");
  }
  const test::ApiResponse second = api_.Post("/internal/backups/upload?name=taken.zip", Sample());
  EXPECT_EQ(second.Status, 500);
  EXPECT_THAT(second.JSON()["detail"].String(),
              MatchesPattern(R"(a backup named "uploaded-.*-taken\.zip" already exists)"));
  // Three files means that the refused upload's temporary file is gone too.
  ASSERT_EQ(Files().size(), 3u);
  for (const std::string& name : Files())
    EXPECT_EQ(config_.Root().Read("backups/" + name), "the first upload");
}

// Staging makes a safety backup of the current state first.
TEST_F(BackupRoutesUnixTest, StagesAndCancelsByListedName) {
  config_.Root().Write("backups/safety/pre-restore-20260101-000000.zip", Sample());
  // The %s is filled in by ReplaceAll, which spares the JSON the doubled braces that fmt::format
  // needs.
  const std::string stage_body =
      R"({"name":"safety/pre-restore-20260101-000000.zip","passphrase":"%s","parts":["secrets"]})";
  // The body has no passphrase, yet the answer is 404: the name is resolved before staging begins.
  EXPECT_EQ(api_.Post("/internal/backups/stage", fmt::format(R"({{"name":"none.zip"}})")).Refusal(),
            R"(404 no backup named "none.zip")");
  EXPECT_EQ(api_.Post("/internal/backups/stage", ReplaceAll(stage_body, "%s", "wrong-pass")).Refusal(),
            "403 wrong passphrase for this backup");
  const test::ApiResponse staged =
      api_.Post("/internal/backups/stage", ReplaceAll(stage_body, "%s", "sample-pass"));
  ASSERT_EQ(staged.Status, 200) << staged.Body;
  EXPECT_EQ(staged.JSON()["next"].String(),
            "restart the worker — it applies the restore before opening its database");
  EXPECT_FALSE(staged.JSON()["staged"].Has("legacy_key"));
  // The staged archive is reported by its bare file name, without the "safety/" it was asked for
  // by.
  EXPECT_EQ(api_.Get("/internal/backups").JSON()["staged"]["archive"].String(),
            "pre-restore-20260101-000000.zip");
  EXPECT_TRUE(api_.Delete("/internal/backups/staged").JSON()["cancelled"].Bool());
  EXPECT_TRUE(api_.Get("/internal/backups").JSON()["staged"].IsNull());
}

TEST_F(BackupRoutesUnixTest, AStopEndsAKeyDerivationInProgress) {
  config_.Root().Mkdir("backups");
  // The highest iteration count makes the derivation last long enough for the stop to fall within
  // it.
  backup::WriteTestArchive(config_.Root().Path("backups/slow.zip"), "sample-pass",
                           {{.Name = std::string(backup::kDumpMember), .Data = "dump"}},
                           backup::kMaxIterations);
  httpapi::Router router{std::string(kToken)};
  Register(router, deps_);
  const std::unique_ptr<httpapi::Server> server = test::StartServer(Context::Background(), router);
  // Needs a thread of its own, since Post waits for the reply. Declared after the server, the
  // future is destroyed first, and its destructor waits for the request: a failed assertion below
  // does not take the server away from under it.
  std::future<test::ApiResponse> staging = std::async(std::launch::async, [&] {
    return test::ApiClient(server->URL(), std::string(kToken))
        .Post("/internal/backups/stage", R"({"name": "slow.zip", "passphrase": "sample-pass"})");
  });
  // Deriving the key from so many iterations takes seconds; the stop comes while it runs.
  ASSERT_TRUE(Sleep(Context::Background(), 500ms));
  // A wait of zero only asks whether the reply is there. If it were, the stop would have nothing
  // to interrupt and the test would prove nothing.
  ASSERT_NE(staging.wait_for(0s), std::future_status::ready) << "the derivation ended before the stop";
  EXPECT_TRUE(server->Shutdown(Context::Background().WithTimeout(60s)));
  // The client still gets a full reply: the stop cancels the work, and the handler then answers.
  EXPECT_EQ(staging.get().Refusal(),
            "503 the worker is stopping, so nothing was staged — ask again once it is back");
  // The interrupted staging must leave nothing that a next start would apply.
  EXPECT_FALSE(backup::Staged().has_value());
}

TEST_F(BackupRoutesTest, DownloadsAndDeletesByListedName) {
  config_.Root().Write("backups/safety/pre-restore-20260101-000000.zip", Sample());
  const test::ApiResponse download =
      api_.Get("/internal/backups/file/safety/pre-restore-20260101-000000.zip");
  ASSERT_EQ(download.Status, 200);
  EXPECT_EQ(download.Body, Sample());
  EXPECT_EQ(download.Headers.Get("Content-Disposition"),
            R"(attachment; filename="pre-restore-20260101-000000.zip")");
  // Decoded, this name would lead to the same existing file, but a name has to be spelled as it is
  // listed.
  EXPECT_EQ(api_.Get("/internal/backups/file/safety/..%2Fsafety%2Fpre-restore-20260101-000000.zip").Status,
            404);
  EXPECT_TRUE(
      api_.Delete("/internal/backups/file/safety/pre-restore-20260101-000000.zip").JSON()["deleted"].Bool());
  // The file is gone, so its name no longer resolves.
  EXPECT_EQ(api_.Delete("/internal/backups/file/safety/pre-restore-20260101-000000.zip").Status, 404);
  // No restore has run in this test: dismissing succeeds even without a report.
  EXPECT_TRUE(api_.Delete("/internal/backups/last-restore").JSON()["dismissed"].Bool());
}

}  // namespace
}  // namespace qv::api::backups
