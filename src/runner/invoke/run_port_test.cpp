#include "runner/invoke/run_port.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/url.h"
#include "support/api_client.h"
#include "support/matchers.h"
#include "support/raw_connection.h"

namespace qv::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The worker's routes, which answer with what reached them.
std::shared_ptr<WorkerRoutes> EchoingWorker() {
  auto worker = std::make_shared<WorkerRoutes>();
  worker->Bind([](const httpapi::Request& request) -> httpapi::Reply {
    const std::string query = request.RawQuery.empty() ? "" : "?" + request.RawQuery;
    return httpapi::WriteBytes(200, "text/plain", request.Method + " " + request.Path + query);
  });
  return worker;
}

class RunPortTest : public ::testing::Test {
 protected:
  std::unique_ptr<RunPort> port_ = test::Must(RunPort::Open(
      Context::Background(), {.TaskKey = "AB-1", .RepoIDs = {3, 7}}, EchoingWorker(), logging::Logger()));
  test::ApiClient run_{port_->URL()};
  std::string prefix_ = test::Must(url::Parse(port_->URL())).Path;
};

// The run reaches its own task's lanes and the read lanes of the repositories that its task may read, and
// nothing else of the worker, however the path is written.
TEST_F(RunPortTest, ServesTheRunOnlyWhatConcernsIt) {
  EXPECT_THAT(port_->URL(), StartsWith(fmt::format("http://127.0.0.1:{}/run/", port_->Port())));
  const struct {
    std::string_view Method;
    std::string_view Target;
    std::string_view Reached;  // Empty for a request that is refused.
  } cases[] = {
      {"GET", "/internal/tasks/AB-1/messages/inbox", "GET /internal/tasks/AB-1/messages/inbox"},
      {"POST", "/internal/tasks/AB-1/messages/send", "POST /internal/tasks/AB-1/messages/send"},
      {"POST", "/internal/tasks/AB-1/gate", "POST /internal/tasks/AB-1/gate"},
      {"POST", "/internal/tasks/AB-1/secret-exec", "POST /internal/tasks/AB-1/secret-exec"},
      {"POST", "/internal/tasks/AB-1/artifacts/save", "POST /internal/tasks/AB-1/artifacts/save"},
      {"GET", "/internal/tasks/AB-1/memory/recall?q=auth", "GET /internal/tasks/AB-1/memory/recall?q=auth"},
      {"GET", "/internal/tasks/AB-1/runs/5/material?field=output",
       "GET /internal/tasks/AB-1/runs/5/material?field=output"},
      {"GET", "/internal/tasks/AB%2D1/repo-map", "GET /internal/tasks/AB-1/repo-map"},
      {"GET", "/internal/repos/7/repo-map?subdir=src", "GET /internal/repos/7/repo-map?subdir=src"},
      {"GET", "/internal/repos/3/memory/facts?q=x", "GET /internal/repos/3/memory/facts?q=x"},
      // The search of every repository is bounded by the task's scope, whatever task the query names.
      {"GET", "/internal/corpus/search?q=x&task_key=OTHER-2",
       "GET /internal/corpus/search?q=x&task_key=AB-1"},
      {"GET", "/internal/tasks/OTHER-2/messages/inbox", ""},
      {"GET", "/internal/tasks/AB-1%2F..%2FOTHER-2/messages/inbox", ""},
      {"POST", "/internal/tasks/AB-1/cancel", ""},
      {"GET", "/internal/tasks/AB-1/log", ""},
      {"GET", "/internal/repos/9/repo-map", ""},
      {"GET", "/internal/repos/7/git/diff?path=secret.txt", ""},
      {"GET", "/internal/repos/7/git/status", ""},
      {"POST", "/internal/repos/7/memory/save", ""},
      {"GET", "/internal/claude-sessions/abc/tail", ""},
      {"GET", "/internal/pi-sessions", ""},
      {"GET", "/internal/vault/secrets", ""},
      {"GET", "/internal/env", ""},
      {"GET", "/health", ""},
  };
  for (const auto& c : cases) {
    const test::ApiResponse answer = run_.Call(c.Method, c.Target);
    if (c.Reached.empty()) {
      EXPECT_EQ(answer.Status, 404) << c.Method << " " << c.Target << ": " << answer.Body;
      EXPECT_THAT(answer.Body, HasSubstr("endpoint not found")) << c.Target;
    } else {
      EXPECT_EQ(answer.Status, 200) << c.Method << " " << c.Target;
      EXPECT_EQ(answer.Body, c.Reached);
    }
  }
}

TEST_F(RunPortTest, WithoutItsTokenNothingIsServed) {
  const std::string token = std::string(Cut(prefix_, "/run/").After);
  std::string other = token;
  other.back() = other.back() == '0' ? '1' : '0';
  test::ApiClient port(fmt::format("http://127.0.0.1:{}", port_->Port()));
  for (const std::string& target :
       {std::string("/internal/tasks/AB-1/messages/inbox"),
        "/run/" + other + "/internal/tasks/AB-1/messages/inbox",
        "/run/" + token.substr(1) + "/internal/tasks/AB-1/messages/inbox", "/run/" + token,
        "/run/" + token + "x/internal/tasks/AB-1/messages/inbox"}) {
    EXPECT_EQ(port.Get(target).Status, 404) << target;
  }
  EXPECT_EQ(port.Get(prefix_ + "/internal/tasks/AB-1/messages/inbox").Status, 200);
}

// Dot segments, which a client may send as they stand, are never resolved past the run's own routes.
TEST_F(RunPortTest, APathWithDotSegmentsIsRefused) {
  for (const std::string_view rest :
       {"/internal/tasks/AB-1/../../repos/9/git/diff", "/internal/tasks/AB-1/./messages/inbox",
        "//internal/tasks/AB-1/messages/inbox", "/../run/x/internal/tasks/AB-1/messages/inbox"}) {
    test::RawConnection connection(port_->Port());
    connection.Send(
        fmt::format("GET {}{} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", prefix_, rest));
    EXPECT_THAT(connection.ReadToEnd(), StartsWith("HTTP/1.1 404")) << rest;
  }
}

// A task key is unique only within a repository, and the worker's routes take the latest task of a key: once
// another repository's task takes the run's key, the run's task lanes would serve that task, and are refused.
// The repositories that the run may read stay as they were.
TEST(RunPortKeyTest, ALaterTaskOfTheSameKeyIsNotServedToTheRun) {
  auto named = std::make_shared<std::atomic<int64_t>>(5);
  const std::unique_ptr<RunPort> port =
      test::Must(RunPort::Open(Context::Background(),
                               {.TaskKey = "AB-1",
                                .TaskID = 5,
                                .RepoIDs = {3},
                                .KeyNames = [named](const Context&) -> Result<int64_t> {
                                  if (*named == 0) return Error("connection refused");
                                  return named->load();
                                }},
                               EchoingWorker(), logging::Logger()));
  const test::ApiClient run(port->URL());
  const std::string_view tasks[] = {"/internal/tasks/AB-1/messages/inbox", "/internal/tasks/AB-1/artifacts/2",
                                    "/internal/corpus/search?q=x"};
  for (const std::string_view target : tasks) EXPECT_EQ(run.Get(target).Status, 200) << target;

  *named = 9;
  for (const std::string_view target : tasks) {
    EXPECT_EQ(run.Get(target).Refusal(),
              "409 task 'AB-1' now names a later task of another repository, whose lanes are not this run's")
        << target;
  }
  // The repositories stay the run's, and the broker's session is bound by its own token.
  EXPECT_EQ(run.Get("/internal/repos/3/repo-map").Status, 200);
  EXPECT_EQ(run.Call("POST", "/internal/tasks/AB-1/secret-exec").Status, 200);
  *named = 0;
  EXPECT_EQ(run.Get(tasks[0]).Refusal(), "503 database unavailable");
}

// The worker's route of run material finds a run of any task of the key, another repository's among them.
TEST(RunPortKeyTest, OnlyTheTasksOwnRunsAreServed) {
  const std::unique_ptr<RunPort> port =
      test::Must(RunPort::Open(Context::Background(),
                               {.TaskKey = "AB-1",
                                .TaskID = 5,
                                .OwnsRun = [](const Context&, int64_t run) -> Result<bool> {
                                  if (run == 0) return Error("connection refused");
                                  return run == 11;
                                }},
                               EchoingWorker(), logging::Logger()));
  const test::ApiClient run(port->URL());
  EXPECT_EQ(run.Get("/internal/tasks/AB-1/runs/11/material").Status, 200);
  EXPECT_EQ(run.Get("/internal/tasks/AB-1/runs/12/material").Refusal(),
            "404 run material not found in this task");
  EXPECT_EQ(run.Get("/internal/tasks/AB-1/runs/0/material").Refusal(), "503 database unavailable");
}

TEST(WorkerRoutesTest, AnswersUnavailableUntilTheRouterIsBound) {
  auto worker = std::make_shared<WorkerRoutes>();
  std::unique_ptr<RunPort> port =
      test::Must(RunPort::Open(Context::Background(), {.TaskKey = "AB-1"}, worker, logging::Logger()));
  const test::ApiClient run(port->URL());
  EXPECT_EQ(run.Get("/internal/tasks/AB-1/messages/inbox").Refusal(), "503 the worker is still starting");
  worker->Bind([](const httpapi::Request&) -> httpapi::Reply { return httpapi::WriteJSON(200, true); });
  EXPECT_EQ(run.Get("/internal/tasks/AB-1/messages/inbox").Status, 200);
}

}  // namespace
}  // namespace qv::runner
