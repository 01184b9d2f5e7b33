#include "support/worker.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "base/text.h"
#include "os/elevation.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/httpapi/router.h"
#include "platform/httpapi/server.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(WorkerTest, MigratesAnEmptyDatabaseServesAndStopsInOrder) {
  const Database db(Database::kEmpty);
  Worker worker({.Shared = &db});
  const ApiClient api = worker.Api().WithoutToken();
  EXPECT_EQ(api.Get("/health").JSON()["status"], "ok");
  EXPECT_EQ(api.Get("/ready").JSON()["checks"][0]["details"]["database_url"], CutLast(db.URL(), "@").After);
  EXPECT_EQ(api.Put("/internal/version").Body,
            "{\"error\":\"endpoint not found\",\"path\":\"/internal/version\"}\n");
  EXPECT_EQ(api.Post("/internal/elevation/release").Refusal(), "401 missing or invalid X-Internal-Token");
  EXPECT_EQ(api.Put("/internal/env", "{").Refusal(), "401 missing or invalid X-Internal-Token");
  EXPECT_EQ(worker.Api().Put("/internal/env", "{").Status, 422);
  EXPECT_EQ(api.Get("/internal/mcp-servers/vendors").Status, 200);

  EXPECT_EQ(worker.Stop(), 0);
  EXPECT_THAT(worker.Log(), HasSubstr(R"(msg="shutting down" signal=)" +
                                      std::string(os::kWindows ? "interrupt" : "terminated")));
  EXPECT_THAT(worker.Log(), Not(HasSubstr("level=ERROR")));
}

TEST(WorkerTest, ServesWithoutADatabaseOrAToken) {
  Worker worker({.WithDatabase = false, .Settings = {{"INTERNAL_API_TOKEN", ""}}});
  const ApiClient api = worker.Api().WithoutToken();
  EXPECT_EQ(api.Get("/ready").Status, 503);
  EXPECT_EQ(api.Get("/internal/version").Status, 200);
  EXPECT_EQ(api.Get("/internal/status").Refusal(), "404 endpoint not found");
  EXPECT_EQ(api.Post("/internal/mcp-servers", "{}").Refusal(), "503 Database unavailable");
  EXPECT_EQ(api.Put("/internal/env", "{}").Refusal(),
            "403 this lane needs INTERNAL_API_TOKEN configured for both tiers");

  worker.Process().Signal("INT");
  EXPECT_EQ(worker.Wait(), 0);
  EXPECT_THAT(worker.Log(), HasSubstr("INTERNAL_API_TOKEN is not set"));
  EXPECT_THAT(worker.Log(), HasSubstr("signal=interrupt"));
}

TEST(WorkerTest, GoesOnAfterADatabaseFailure) {
  Worker worker({.WithDatabase = false, .Settings = {{"DATABASE_URL", "postgres://app:hunter2@db:port/x"}}});
  worker.AwaitLog(R"(level=ERROR msg="db pool")");
  EXPECT_THAT(worker.Log(), Not(HasSubstr("hunter2")));

  const Database db(Database::kEmpty);
  db.Exec("CREATE TABLE schema_migrations (unrelated int)");
  worker.Configure({{"DATABASE_URL", db.URL()}});
  worker.Restart();
  worker.AwaitLog("level=ERROR msg=migrate-on-start");
  EXPECT_EQ(worker.Api().Get("/ready").JSON()["checks"][0]["status"], "healthy") << "the pool stays";
}

TEST(WorkerTest, ABadSettingOrATakenPortIsFatal) {
  const HttpFake squatter;
  for (const std::string& port : {std::string("eighty"), std::to_string(squatter.Port())}) {
    Worker worker({.WithDatabase = false, .Settings = {{"WORKER_PORT", port}}, .Start = false});
    worker.Launch();
    EXPECT_EQ(worker.Wait(), 1);
    const std::string log = worker.Log();
    EXPECT_THAT(FirstLine(Cut(log, "fatal: ").After), HasSubstr(port)) << log;
  }
}

TEST(WorkerTest, TheKitMovesAWorkerWhosePortIsTakenBeforeItStarts) {
  Worker worker({.WithDatabase = false, .Start = false});
  const int taken = worker.Port();
  const auto squatter =
      Must(httpapi::Server::Start(Context::Background(), {.Port = taken}, httpapi::Router()));
  worker.Start();
  EXPECT_NE(worker.Port(), taken);
  EXPECT_EQ(worker.Api().Get("/health").Status, 200);
}

TEST(WorkerTest, NoticesANewVersion) {
  Worker worker({.Settings = {{"QUORVANTELISK_VERSION", "7-abcdef0"}}});
  EXPECT_THAT(worker.Log(), Not(HasSubstr("version changed")));
  worker.Configure({{"QUORVANTELISK_VERSION", "8-abcdef1"}});
  worker.Restart();
  worker.AwaitLog(R"(msg="version changed since last boot" from=7-abcdef0 to=8-abcdef1)");
}

TEST(WorkerTest, AReleaseStopsOnlyAnElevatedWorker) {
  Worker worker({.WithDatabase = false});
  const int status = worker.Api().Post("/internal/elevation/release").Status;
  EXPECT_EQ(status, os::IsElevated() ? 202 : 409);
  EXPECT_EQ(status == 202 ? worker.Wait() : worker.Stop(), 0);
  EXPECT_EQ(worker.Log().contains("elevation released"), os::IsElevated());
}

// The head of a request whose handler reads its body, less the blank line.
std::string UploadHead() {
  return fmt::format("POST /internal/jobs/run HTTP/1.1\r\nConnection: close\r\nX-Internal-Token: {}\r\n",
                     Worker::kToken);
}

// A deploy's event stream, read as far as the line "waiting".
RawConnection FollowDeploy(const Worker& worker, int64_t repo) {
  RawConnection stream(worker.Port());
  stream.Send(fmt::format("POST /internal/repos/{}/deploy HTTP/1.1\r\nX-Internal-Token: {}\r\n\r\n", repo,
                          Worker::kToken));
  stream.ReadThrough(R"("text":"waiting")");
  return stream;
}

TEST(WorkerUnixTest, IdleSlowAndStreamingConnectionsHoldUpNeitherHealthNorTheStop) {
  // Each command ends when "hold" is gone, so a failure leaves none behind.
  const TempDir checkout;
  checkout.Write("hold", "");
  Worker worker;
  const int64_t repo = worker.DB().InsertRepo(
      {{"provider", "local"},
       {"gitea_url", checkout.Path()},
       {"deploy_cmd", "echo waiting; while [ -e hold ]; do sleep 1; done; echo >> finished"}});
  constexpr size_t kStreams = 25;
  std::vector<RawConnection> streams;
  for (size_t i = 0; i < kStreams; ++i) streams.push_back(FollowDeploy(worker, repo));

  std::vector<RawConnection> idle;
  std::vector<RawConnection> uploads;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(worker.Port()).Send(i % 2 == 0 ? "" : "GET /hea");
    RawConnection& upload = uploads.emplace_back(worker.Port());
    upload.Send(UploadHead() + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    upload.ReadThrough("100 Continue\r\n\r\n");
    upload.Send("{");
  }
  EXPECT_EQ(worker.Api().Get("/health").Status, 200);

  worker.Process().Signal("TERM");
  worker.AwaitLog("shutting down");
  for (RawConnection& upload : uploads) {
    upload.Send("}");
    EXPECT_THAT(upload.ReadToEnd(), HasSubstr("Job not found")) << "a request in progress is finished";
  }
  for (RawConnection& stream : streams) EXPECT_THAT(stream.ReadToEnd(), Not(HasSubstr(R"("type":"exit")")));
  EXPECT_EQ(worker.Wait(), 0);

  checkout.Write("finished", "");
  ASSERT_TRUE(os::Remove(checkout.Path("hold")));
  EXPECT_TRUE(Eventually([&] { return checkout.Read("finished").size() == kStreams; }))
      << "the commands outlive the worker";
}

// Opens connections from one loopback address, a few hundred at a time, and keeps them. Each sends the text
// of the fourth argument, if there is one, and then nothing more.
constexpr std::string_view kIdleClients = R"js(
const net = require('net');
const [total, from, port] = [Number(process.argv[1]), process.argv[2], Number(process.argv[3])];
const hello = process.argv[4] || '';
let started = 0, connected = 0, failed = 0;
const kept = [];
const settle = () => {
  while (started < total && started - connected - failed < 256) {
    started++;
    const socket = net.connect({port, host: '127.0.0.1', localAddress: from});
    kept.push(socket);
    socket.once('connect', () => { connected++; if (hello) socket.write(hello); settle(); });
    socket.on('error', () => { if (socket.connecting) { failed++; settle(); } });
  }
  if (connected + failed === total) console.log(`connected ${connected} failed ${failed}`);
};
settle();
process.stdin.resume();
)js";

TEST(WorkerUnixTest, ThirtyThousandIdleConnectionsLeaveHealthAnswering) {
  const Worker worker({.WithDatabase = false});
  // Two programs of their own, as one process may not hold so many, each from an address of its own, as one
  // address has fewer ports than this.
  std::vector<std::unique_ptr<Daemon>> crowds;
  for (const std::string_view from : {"127.0.0.2", "127.0.0.3"}) {
    crowds.push_back(
        std::make_unique<Daemon>(os::Command{.Argv = {"node", "-e", std::string(kIdleClients), "15000",
                                                      std::string(from), std::to_string(worker.Port())}}));
  }
  for (const auto& crowd : crowds) {
    ASSERT_TRUE(Eventually([&] { return crowd->Output().contains("connected"); }, 120s)) << crowd->Output();
    EXPECT_THAT(crowd->Output(), HasSubstr("connected 15000 failed 0"));
  }
  EXPECT_EQ(worker.Api().Get("/health").Status, 200);
  EXPECT_EQ(worker.Api().Get("/internal/version").Status, 200);
}

// A worker that holds 512 connections and its 16 reserved places: half of the limit on open files that it
// inherits from here. So few gather well within the 30 seconds that a stalled head is given, however busy
// the machine.
std::unique_ptr<Worker> WorkerWithFewPlaces() {
  const size_t kept = os::OpenFileLimit();
  const ScopeExit restore([&] { os::RaiseOpenFileLimit(kept); });
  if (os::LowerOpenFileLimit(1024) != 1024) throw std::runtime_error("the limit on open files stays");
  return std::make_unique<Worker>(WorkerOptions{.WithDatabase = false});
}

TEST(WorkerUnixTest, AFloodOfStalledConnectionsLetsThroughHealthAndTheTokenAlone) {
  const std::unique_ptr<Worker> worker = WorkerWithFewPlaces();
  // Each begins a request and stalls, holding its place and its thread, more of them than the worker holds.
  const Daemon crowd(
      os::Command{.Argv = {"node", "-e", std::string(kIdleClients), "1000", "127.0.0.2",
                           std::to_string(worker->Port()), "GET /internal/version HTTP/1.1\r\n"}});
  ASSERT_TRUE(Eventually([&] { return crowd.Output().contains("connected"); }, 60s)) << crowd.Output();
  ASSERT_THAT(crowd.Output(), HasSubstr("connected 1000 failed 0"));

  // Each on a connection of its own: one that the client's pool kept from before the flood holds an ordinary
  // place, where any request is answered.
  const auto status = [&](std::string_view target, std::string_view token) {
    RawConnection connection(worker->Port());
    connection.Send(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", target,
                                token.empty() ? "" : fmt::format("X-Internal-Token: {}\r\n", token)));
    return std::string(Cut(connection.ReadThrough("\r\n"), " ").After.substr(0, 3));
  };
  EXPECT_EQ(status("/health", ""), "200");
  EXPECT_EQ(status("/internal/version", Worker::kToken), "200");
  EXPECT_EQ(status("/internal/version", ""), "503");
  EXPECT_EQ(status("/internal/version", "not-the-token"), "503");
  EXPECT_EQ(status("/internal/version", Worker::kToken), "200") << "a refusal frees its place";
}

TEST(WorkerTest, MalformedAndOversizedRequestsGetAnErrorAndHarmNothing) {
  const auto upload = [](const std::string& body) {
    return fmt::format("{}Content-Length: {}\r\n\r\n{}", UploadHead(), body.size(), body);
  };
  const std::pair<std::string, int> cases[] = {
      {"\x01nonsense\r\n\r\n", 400},
      {"GET /%zz HTTP/1.0\r\n\r\n", 400},
      {UploadHead() + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nPadding: " + std::string(100'000, 'x') + "\r\n\r\n", 431},
      {UploadHead() + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 422},
      {upload(std::string(1'000'000, '[')), 422},
      {upload(R"({"name":")" + std::string(8 << 20, 'x') + R"("})"), 413},
  };
  Worker worker;
  for (const auto& [request, status] : cases) {
    RawConnection connection(worker.Port());
    connection.Send(request);
    EXPECT_THAT(connection.ReadThrough("\r\n"), HasSubstr(fmt::format(" {} ", status)))
        << request.substr(0, 160);
  }
  EXPECT_EQ(worker.Api().Get("/ready").Status, 200);
  EXPECT_EQ(worker.Stop(), 0);
  EXPECT_THAT(worker.Log(), Not(HasSubstr("level=ERROR")));
}

TEST(WorkerUnixTest, ShowsATaskFiledThroughTheStandIn) {
  const GitRepo repo = GitRepo::Create();
  Worker worker({.WithWeb = true, .Settings = {{"QUEUE_CONSUMER_ENABLED", "false"}}});
  const FiledTask task = worker.Submit({{"repo_id", worker.AddRepo(repo)}});
  worker.AwaitStatus(task, "queued");

  EXPECT_EQ(worker.Kill(), -1);
  worker.Start();
  EXPECT_EQ(worker.Api().Get("/ready").JSON()["checks"][1]["details"]["queued_jobs"], 1);
}

}  // namespace
}  // namespace qv::test
