#include "desktop/host/earlier_worker.h"

#include <string>

#include "base/path.h"
#include "desktop/testing.h"
#include "os/fs.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

using qv::test::Must;

// A port that nothing holds, or that a program holds whose health route does not answer as the worker's,
// needs nothing: that program is not sent the release, nor the token with it.
TEST(HostEarlierWorkerTest, AFreePortOrAnotherProgramNeedsNothing) {
  for (const auto& [status, body] :
       {std::pair<int, std::string>{404, ""}, {200, R"({"status":"ok"})"}, {200, "ok"}}) {
    const qv::test::TempDir dir;
    startup::ShellContext shell;
    shell.Paths.RunDir = dir.Path();
    shell.ApiToken.Lock()->emplace("tok");
    qv::test::HttpFake other;
    other.On("GET /health", status, body);
    shell.WorkerPort = static_cast<uint16_t>(other.Port());
    const desktop::test::ShellLogCapture log;
    FreeWorkerPort(Context::Background(), shell);
    EXPECT_EQ(other.Count("/internal/elevation/release"), 0U) << body;
    EXPECT_EQ(log.Text(), "") << body;
  }
}

TEST(HostEarlierWorkerTest, AWorkerThatAnswersIsAskedToLeaveAndTheMarkerGoes) {
  const qv::test::TempDir dir;
  startup::ShellContext shell;
  shell.Paths.RunDir = dir.Path();
  shell.ApiToken.Lock()->emplace("tok");
  Must(os::WriteFile(path::Join(dir.Path(), "worker_handover"), ""));
  // It answers its health once, then no longer: it left when asked.
  qv::test::HttpFake worker;
  worker.OnEach("GET /health", {qv::test::Answer(200, R"({"status":"ok","service":"quorvantelisk-worker"})"),
                                qv::test::Answer(503, "{}")});
  worker.On("POST /internal/elevation/release", 202, R"({"released":true})");
  shell.WorkerPort = static_cast<uint16_t>(worker.Port());
  const desktop::test::ShellLogCapture log;
  FreeWorkerPort(Context::Background(), shell);
  EXPECT_EQ(worker.Last("/internal/elevation/release").Header("X-Internal-Token"), "tok");
  EXPECT_FALSE(os::Exists(path::Join(dir.Path(), "worker_handover")));
  EXPECT_TRUE(
      log.Contains(fmt::format("[Shell] A worker from an earlier run still holds port {}", worker.Port())));
  EXPECT_FALSE(log.Contains("did not stop"));
}

}  // namespace
}  // namespace qv::host
