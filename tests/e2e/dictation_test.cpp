#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "dictation/models/catalogue.h"
#include "dictation/testing.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/socket.h"
#include "platform/proc/proc.h"
#include "support/daemon.h"
#include "support/desktop_shell.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/source_path.h"
#include "support/temp_dir.h"
#include "support/user_desktop.h"

namespace qv::test {
namespace {

// The dashboard's page as a user dictating into it drives the shell: it reads the status, starts a session,
// stops it once its first sentence has come, and tells its server what it heard, one report after the other.
// A session counts as running until its thread has ended, just after its last event, so once it has ended
// the page asks for the status until it no longer says "listening", for five seconds at most.
constexpr std::string_view kDictatingPage = R"(<!doctype html><html><body><p id="said">…</p><script>
var q = window.__QUORVANTELISK__;
var sent = Promise.resolve();
function report(text) {
  sent = sent.then(function () { return fetch('/report?' + encodeURIComponent(text)); });
}
function settled(tries) {
  return q.core.invoke('dictation_status', {}).then(function (s) {
    if (s.state !== 'listening' || tries === 0) return s;
    var pause = new Promise(function (done) { setTimeout(done, 50); });
    return pause.then(function () { return settled(tries - 1); });
  });
}
var names = ['dictation://ready', 'dictation://partial', 'dictation://final', 'dictation://error',
  'dictation://ended'];
Promise.all(names.map(function (name) {
  return q.event.listen(name, function (e) {
    report(name + ' ' + JSON.stringify(e.payload));
    if (e.payload.text) document.getElementById('said').textContent = e.payload.text;
    if (name === 'dictation://final') q.core.invoke('dictation_stop', {});
    if (name === 'dictation://ended') {
      settled(100).then(function (s) { report('after ' + s.state); });
    }
  });
})).then(function () {
  return q.core.invoke('dictation_status', {});
}).then(function (s) {
  report('before ' + s.state + ' ' + s.model + ' ' + s.models[0].installed);
  return q.core.invoke('dictation_start', {lang: 'en'});
}).then(function (r) { report('started ' + JSON.stringify(r)); }, function (e) { report('refused ' + e); });
</script></body></html>)";

// A user's desktop, made for the test alone: a private X server, a session bus with the desktop's
// notification service, ALSA's default capture device reading a file that a microphone plays in real time,
// and a dashboard that answers on its port. The shell runs in it as the user starts it, with a real window.
class DesktopDictationUnixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<UserDesktop>(dir_.Mkdir("home"));
    ASSERT_EQ(desktop_->Problem(), "");
    dir_.Write("page.html", kDictatingPage);
    dashboard_ = UserProgram({"dashboard", std::to_string(web_port_), dir_.Path("page.html")});
    ASSERT_TRUE(Eventually([&] { return !os::CanListenOnLoopback(static_cast<uint16_t>(web_port_)); }));

    const dictation::models::SpeechModel& base = dictation::models::DefaultModel();
    const std::string models = dir_.Mkdir("home/.quorvantelisk/models");
    dictation::test::WriteStandInModel(path::Join(models, base.FileName), {.PadTo = base.Size});
    env_before_ =
        ConsoleDatabaseEnv(web_port_, FreePort()) + fmt::format("DICTATION_LOCAL_PORT={}\n", stt_port_);
    dir_.Write("home/.quorvantelisk/.env", env_before_);
    const std::string input = dir_.Path("microphone");
    Must(proc::Run(Context::Background(), {"/usr/bin/mkfifo", input}));
    dir_.Write("home/.asoundrc",
               fmt::format("pcm.!default {{\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                           "  infile \"{}\"\n  format \"raw\"\n}}\n",
                           input));
    microphone_ = UserProgram({"microphone", input, "2.5"});

    InstallDesktopProgram(dir_);
  }

  void TearDown() override {
    if (shell_ && shell_->Running()) {
      shell_->Signal("TERM");
      shell_->Wait();
    }
  }

  std::unique_ptr<Daemon> UserProgram(std::vector<std::string> args) const {
    return desktop_->Program(std::move(args));
  }
  int Act(std::vector<std::string> args) const { return desktop_->Act(std::move(args)); }

  std::unique_ptr<Daemon> StartShell() const { return StartInstalledDesktop(dir_, *desktop_); }

  // What the dashboard's page reported, in order.
  std::vector<std::string> Reports() const {
    std::vector<std::string> reports;
    for (const std::string_view line : Split(dashboard_->Output(), "\n")) {
      constexpr std::string_view kReport = "GET /report?";
      if (line.starts_with(kReport))
        reports.push_back(url::PathUnescape(line.substr(kReport.size())).value_or(std::string(line)));
    }
    return reports;
  }

  std::string Log() const {
    return os::ReadFile(dir_.Path("home/.quorvantelisk/logs/desktop.log")).value_or("");
  }

  TempDir dir_;
  int web_port_ = FreePort();
  int stt_port_ = FreePort();
  std::string env_before_;
  std::unique_ptr<UserDesktop> desktop_;
  std::unique_ptr<Daemon> dashboard_;
  std::unique_ptr<Daemon> microphone_;
  std::unique_ptr<Daemon> shell_;
};

TEST_F(DesktopDictationUnixTest, TheUserDictatesIntoTheDashboardAndTakesTheTraysOffer) {
  shell_ = StartShell();
  ASSERT_TRUE(Eventually([&] { return Log().contains("[Supervisor] Attached"); })) << Log();

  // The page's session: the status, the start, what the microphone heard, and the stop.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto reports = Reports();
        return std::ranges::any_of(reports, [](const std::string& r) {
          return r.starts_with("after ") || r.starts_with("refused ");
        });
      },
      150s))
      << dashboard_->Output() << Log();
  std::vector<std::string> reports = Reports();
  // The start's answer and the session's first event travel apart.
  const auto started = std::ranges::find(reports, "started null");
  ASSERT_NE(started, reports.end()) << dashboard_->Output();
  reports.erase(started);
  ASSERT_GE(reports.size(), 5U) << dashboard_->Output();
  EXPECT_EQ(reports[0], "before idle base true");
  EXPECT_EQ(reports[1], "dictation://ready {}");
  // The utterance in progress is shown once a second, until decoding proves slower than real time.
  const std::vector<std::string> partials(reports.begin() + 2, reports.end() - 3);
  EXPECT_FALSE(partials.empty());
  for (const std::string& partial : partials) EXPECT_EQ(partial, R"(dictation://partial {"text":"Hello"})");
  EXPECT_EQ(reports[reports.size() - 3], R"(dictation://final {"text":"Hello"})");
  EXPECT_EQ(reports[reports.size() - 2], R"(dictation://ended {"reason":"stopped"})");
  EXPECT_EQ(reports.back(), "after idle");
  for (const std::string& report : reports) EXPECT_THAT(report, testing::Not(testing::HasSubstr("error")));
  EXPECT_THAT(Log(), testing::HasSubstr(fmt::format(
                         "[Dictation] On-device speech-to-text at http://127.0.0.1:{}/v1", stt_port_)));
  EXPECT_THAT(Log(), testing::Not(testing::HasSubstr("capture error")));
  EXPECT_THAT(Log(), testing::Not(testing::HasSubstr("Downloading the")));

  // The shell attached to a dashboard that it does not run, as a console installation's: the tray offers to
  // point that dashboard's dictation at the shell, and the user accepts.
  const std::string label = "On-device dictation for the console…";
  ASSERT_EQ(Act({"tray", std::to_string(shell_->ID()), label}), 0) << Log();
  ASSERT_EQ(Act({"press", std::to_string(shell_->ID()), "Use on-device"}), 0) << Log();
  ASSERT_TRUE(Eventually([&] {
    return desktop_->Notifications().contains(
        "notification Quorvantelisk | Done. Restart the Quorvantelisk service (quorvantelisk restart) to "
        "apply.");
  })) << desktop_->Notifications()
      << Log();
  EXPECT_EQ(dir_.Read("home/.quorvantelisk/.env"),
            env_before_ + fmt::format("DICTATION_ENABLED=true\nDICTATION_STT_PROVIDER=openai\n"
                                      "DICTATION_STT_URL=http://127.0.0.1:{}/v1\n",
                                      stt_port_));
  EXPECT_EQ(dir_.Read("home/.quorvantelisk/.env.bak"), env_before_);

  shell_->Signal("TERM");
  EXPECT_EQ(shell_->Wait(), 0);
}

}  // namespace
}  // namespace qv::test
