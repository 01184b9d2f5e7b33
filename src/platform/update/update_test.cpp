/*
 * Runs the update check against a faked site, configuration and clock, so that due times are
 * reached by moving the clock and the fetches can be counted. The fixture publishes build 300
 * while build 267 runs. Some tests pass a database pool and others null, which covers both places
 * where an answer is remembered between calls. Within a test the order of calls matters, because
 * each Get builds on what the calls before it cached.
 */
#include "platform/update/update.h"

#include <gtest/gtest.h>

#include "platform/config/testing.h"
#include "support/database.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/matchers.h"

namespace qv::update {
namespace {

using ::testing::FieldsAre;
using ::testing::HasSubstr;

// There is no build field, so the expected 300 has to come from ci_tag. The space in the file name
// shows up as %20 in the archive's URL.
constexpr std::string_view kManifest = R"({"ci_tag":"300-abc","build_date":"2026-01-02T03:04:05Z",
  "files":{"linux-amd64":{"name":"a b.zip","sha256":"ff","size":5}}})";

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() { Serve(200, kManifest); }

  void Serve(int status, std::string_view body) { site_.On("GET /dl/m.json", status, std::string(body)); }

  test::HttpFake site_;
  // Members are built in the order of their declaration: site_ must exist before config_ asks it
  // for a URL, and clock_ before ctx_. The query and the doubled slash are there to be dropped
  // from the URLs that the tests expect.
  test::ScopedConfig config_{{"UPDATE_MANIFEST_URL", site_.URL("/dl/m.json?channel=1")},
                             {"HALVERNSTEAD_URL", "https://site.invalid//"}};
  test::FakeClock clock_;
  Context ctx_ = Context::Background(clock_);
  // OS and Arch together select the manifest's "linux-amd64" entry.
  version::Info running_{.Build = 267, .CITag = "267-a", .OS = "linux", .Arch = "amd64"};
};

TEST_F(UpdateTest, AnnouncesANewerBuildOnce) {
  const test::Database db;
  const Status status = Get(ctx_, &db.Pool(), running_);
  EXPECT_EQ(json::Encode(status.Latest),
            R"({"build":300,"ci_tag":"300-abc","published_at":"2026-01-02T03:04:05Z","asset":)"
            R"({"platform":"linux-amd64","name":"a b.zip","url":")" +
                site_.URL("/dl/a%20b.zip") + R"(","sha256":"ff","size":5}})");
  EXPECT_EQ(status.UpdateCommand, "curl -fsSL https://site.invalid/install.sh | bash");
  EXPECT_EQ(NotifyTarget(ctx_, &db.Pool(), status), 300);
  EXPECT_OK(MarkNotified(ctx_, &db.Pool(), 300));
  // Nothing is due yet, so this Get answers from the cache and the count below stays at 1.
  EXPECT_EQ(NotifyTarget(ctx_, &db.Pool(), Get(ctx_, &db.Pool(), running_)), 0);
  EXPECT_EQ(site_.Count(), 1);
}

TEST_F(UpdateTest, AFailedCheckKeepsTheAnswerAndIsRetriedSooner) {
  Get(ctx_, nullptr, running_);
  Serve(503, "");
  // One second short of the six hours between checks, the 503 is not yet noticed.
  clock_.Advance(6h - 1s);
  EXPECT_FALSE(Get(ctx_, nullptr, running_).Stale);

  clock_.Advance(1s);
  const Status failed = Get(ctx_, nullptr, running_);
  EXPECT_TRUE(failed.Stale && failed.Available);
  EXPECT_EQ(failed.Error, "release manifest " + ManifestURL() + " returned 503");

  Serve(200, kManifest);
  // After a failure the next try comes 30 minutes later: at 29 the old answer is still stale, and
  // one more minute brings a fetch.
  clock_.Advance(29min);
  EXPECT_TRUE(Get(ctx_, nullptr, running_).Stale);
  clock_.Advance(1min);
  EXPECT_FALSE(Get(ctx_, nullptr, running_).Stale);

  // The manifest has no linux-arm64 entry, and the answer for amd64 must not be passed off as one.
  running_.Arch = "arm64";
  EXPECT_FALSE(Get(ctx_, nullptr, running_).Latest);
}

TEST_F(UpdateTest, OnlyAnExplicitCheckFetchesWhileSwitchedOff) {
  const test::Database db;
  db.SetSetting("update_notify_enabled", false);
  EXPECT_FALSE(Get(ctx_, &db.Pool(), running_).CheckedAt);
  EXPECT_EQ(site_.Count(), 0);
  EXPECT_TRUE(Check(ctx_, &db.Pool(), running_).Available);
}

TEST_F(UpdateTest, ABuildWithoutANumberIsNotCompared) {
  running_.Build = 0;
  const Status status = Check(ctx_, nullptr, running_);
  EXPECT_TRUE(status.Latest && !status.Available);
  EXPECT_THAT(status.Note, HasSubstr("not a published build"));
}

TEST_F(UpdateTest, RefusesBadManifests) {
  const auto with_file = [](std::string_view file) {
    return fmt::format(R"({{"ci_tag":"3-a","files":{{"linux-amd64":{}}}}})", file);
  };
  // An entry without sha256 counts as no archive, and one with its own build does not borrow the
  // ci_tag "3-a" of the top level.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "decoding release manifest: unexpected end of JSON input"},
      {R"({"build":300,"ci_tag":"301-a"})", "release manifest is inconsistent: build 300, ci_tag 301-a"},
      {with_file(R"({"name":"a"})"),
       "the latest release in " + ManifestURL() + " has no archive for linux-amd64"},
      {with_file(R"({"name":"a","sha256":"f","build":3})"),
       R"(linux-amd64 entry: release manifest carries no valid ci_tag (""))"},
      {with_file(R"({"name":"../a","sha256":"f"})"), R"(release manifest names an invalid file "../a")"},
  };
  for (const auto& [manifest, message] : cases) {
    Serve(200, manifest);
    EXPECT_THAT(FetchRelease(ctx_, ManifestURL(), "linux-amd64"), test::FailsWith(message));
  }
}

TEST_F(UpdateTest, ReportsAChangeOfVersionButNotTheFirstStart) {
  const test::Database db;
  EXPECT_THAT(StampInstalled(ctx_, &db.Pool(), running_), FieldsAre("", false));
  EXPECT_THAT(StampInstalled(ctx_, &db.Pool(), running_), FieldsAre("267-a", false));
  // Without a CI tag the semantic version identifies the build, so it differs from the recorded
  // "267-a".
  EXPECT_THAT(StampInstalled(ctx_, &db.Pool(), {.Semver = "2.0.268"}), FieldsAre("267-a", true));
}

}  // namespace
}  // namespace qv::update
