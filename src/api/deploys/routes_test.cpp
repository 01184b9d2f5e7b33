/*
 * Tests the deploy routes by running real shell commands in a temporary directory that serves as
 * the repository. The tests read the streamed events, or look for files that the commands leave
 * behind, to see what ran and what did not. Each test that needs a repository adds one row and
 * addresses it as id 1.
 */
#include "api/deploys/routes.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "os/line_reader.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "vault/testing.h"

namespace qv::api::deploys {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Holds a known secret, so that its masked form [global/TOKEN] can be expected in the command and
// its output.
class DeploysUnixTest : public test::RouteTest {
 protected:
  void AddRepo(const std::string& command) const {
    db_.InsertRepo(
        {{"name", "app"}, {"provider", "local"}, {"gitea_url", dir_.Path()}, {"deploy_cmd", command}});
  }

  const test::ScopedSecrets secrets_{{"global/TOKEN", "s3cr3t-value"}};
  const test::TempDir dir_;
  const test::ApiClient api_ = Serve(Register);
};

TEST_F(DeploysUnixTest, StreamsStartLinesAndExitWithoutTheSecret) {
  // Covers three things at once: a secret in the output, a line on stderr, and an exit code other
  // than 0.
  AddRepo("echo use s3cr3t-value; echo two >&2; exit 3");
  const json::Value info = api_.WithoutToken().Get("/internal/repos/1/deploy?action=build").JSON();
  EXPECT_EQ(info["command"], "echo use [global/TOKEN]; echo two >&2; exit 3");
  // The request asked for build, but a repository with its own command reports an empty action.
  EXPECT_EQ(info["action"], "");
  EXPECT_EQ(info["can_deploy"], true);

  const test::ApiResponse run = api_.Post("/internal/repos/1/deploy");
  EXPECT_THAT(run.Body, Not(HasSubstr("s3cr3t")));
  const std::vector<json::Value> events = run.Events();
  // At least start, two lines and exit.
  ASSERT_GE(events.size(), 4U);
  EXPECT_EQ(events[0]["type"], "start");
  EXPECT_EQ(events[0]["repo"], "app");
  EXPECT_EQ(events[1], (json::Object{{"type", "line"}, {"text", "use [global/TOKEN]"}}));
  // Written to stderr, yet it arrives as a line event like the output on stdout.
  EXPECT_EQ(events[2]["text"], "two");
  EXPECT_EQ(events.back(), (json::Object{{"type", "exit"},
                                         {"pid", events[0]["pid"]},
                                         {"log", config_.Root().Path("logs/deploy-app.log")},
                                         {"code", 3},
                                         {"ok", false}}));
}

TEST_F(DeploysUnixTest, ALineArrivesAtOnceAndTheCommandOutlivesClientAndServer) {
  // Waits for the file "go" for at most 1200 × 0.05 s, about 60 seconds, so a failed test does not
  // leave the command running for good.
  AddRepo("echo waiting; for i in $(seq 1200); do [ -e go ] && break; sleep 0.05; done; touch finished");
  {
    // Its own server, so that the end of this block closes both the stream and the server while
    // the command still waits.
    const test::ApiClient api = Serve(Register);
    httpx::Stream stream = api.Open("POST", "/internal/repos/1/deploy");
    os::LineReader lines([&](std::span<char> buffer) { return stream.Read(buffer); });
    // Returns as soon as the line is seen. The command cannot have ended by itself yet, so the
    // line was not held back until the exit.
    while (!test::Must(lines.Next()).value().contains(R"("text":"waiting")")) {
    }
  }
  EXPECT_FALSE(dir_.Exists("finished"));
  // Only now can the command leave its loop early. That "finished" then appears shows that it
  // survived the block above.
  dir_.Write("go", "");
  EXPECT_TRUE(test::Eventually([&] { return dir_.Exists("finished"); }));
}

TEST_F(DeploysUnixTest, OnlyItsOwnNamesSelectTheSystemItself) {
  // The first route has no id at all; the other three use the names that stand for the system. The
  // mixed-case action checks the normalization to "build".
  for (const std::string route :
       {"deploy", "repos/0/deploy", "repos/default/deploy", "repos/project/deploy"}) {
    const json::Value info = api_.Get("/internal/" + route + "?env=DEV&action=Build").JSON();
    EXPECT_EQ(info["repo"], "Quorvantelisk") << route;
    EXPECT_EQ(info["action"], "build");
  }
  // "00" has the value 0 but is not one of the names, so it must not start the system's own
  // deploy.
  for (const std::string id : {"999", "-1", "00"}) {
    EXPECT_EQ(api_.Post("/internal/repos/" + id + "/deploy").Body, "{\"error\":\"Repository not found\"}\n")
        << id;
  }
  EXPECT_EQ(ServeWithoutDatabase(Register).Post("/internal/repos/1/deploy").Refusal(),
            "404 Repository not found");
  EXPECT_EQ(api_.Post("/internal/repos/abc/deploy").Refusal(), "400 bad repo id");
}

TEST_F(DeploysUnixTest, ARepositoryWithoutACommandRunsNothingNotEvenItsOwnScripts) {
  // A command of spaces counts as none. The scripts below exist to show that they are not picked
  // up in its place.
  AddRepo("   ");
  dir_.Write("scripts/build.sh", "#!/bin/sh\ntouch built\n", 0755);
  dir_.Write("scripts/restart.sh", "#!/bin/sh\ntouch restarted\n", 0755);
  const std::string reason =
      "This repository has no deploy command — set one in the repo form. Here, give the repository a "
      "`deploy_cmd`.";
  for (const char* action : {"", "build", "migrate"}) {
    const json::Value info = api_.Get(std::string("/internal/repos/1/deploy?action=") + action).JSON();
    EXPECT_EQ(info["command"], "") << action;
    EXPECT_EQ(info["can_deploy"], false) << action;
    EXPECT_EQ(info["reason"], reason) << action;
    EXPECT_EQ(api_.Post(std::string("/internal/repos/1/deploy?action=") + action).Refusal(), "400 " + reason);
  }
  // No log folder means that no run was even begun.
  EXPECT_FALSE(config_.Root().Exists("logs"));
  EXPECT_FALSE(dir_.Exists("built"));
  EXPECT_FALSE(dir_.Exists("restarted"));
}

TEST_F(DeploysUnixTest, RefusesWhatCannotRunOrCannotBeLogged) {
  AddRepo("true");
  // A file named "logs" stands where the log folder has to be, so the start itself fails and gives
  // 500.
  config_.Root().Write("logs", "a file in the folder's place");
  EXPECT_EQ(api_.Post("/internal/repos/1/deploy").Status, 500);

  // A missing directory is known before the start, so it is a 400 with the same reason that GET
  // shows.
  db_.Exec("UPDATE repos SET gitea_url = $1", dir_.Path("missing"));
  const json::Value info = api_.Get("/internal/repos/1/deploy").JSON();
  EXPECT_EQ(info["can_deploy"], false);
  EXPECT_EQ(api_.Post("/internal/repos/1/deploy").Refusal(), "400 " + info["reason"].String());
}

}  // namespace
}  // namespace qv::api::deploys
