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
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/source_path.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

// The dashboard's page as a user dictating into it drives the shell: it reads the status, starts a session,
// stops it once its first sentence has come, and tells its server what it heard, one report after the other.
constexpr std::string_view kDictatingPage = R"(<!doctype html><html><body><p id="said">…</p><script>
var q = window.__QUORVANTELISK__;
var sent = Promise.resolve();
function report(text) {
  sent = sent.then(function () { return fetch('/report?' + encodeURIComponent(text)); });
}
var names = ['dictation://ready', 'dictation://partial', 'dictation://final', 'dictation://error',
  'dictation://ended'];
Promise.all(names.map(function (name) {
  return q.event.listen(name, function (e) {
    report(name + ' ' + JSON.stringify(e.payload));
    if (e.payload.text) document.getElementById('said').textContent = e.payload.text;
    if (name === 'dictation://final') q.core.invoke('dictation_stop', {});
    if (name === 'dictation://ended') {
      q.core.invoke('dictation_status', {}).then(function (s) { report('after ' + s.state); });
    }
  });
})).then(function () {
  return q.core.invoke('dictation_status', {});
}).then(function (s) {
  report('before ' + s.state + ' ' + s.model + ' ' + s.models[0].installed);
  return q.core.invoke('dictation_start', {lang: 'en'});
}).then(function (r) { report('started ' + JSON.stringify(r)); }, function (e) { report('refused ' + e); });
</script></body></html>)";

// The first line of a program's output that `wanted` takes, once it is there.
template <class Wanted>
std::string FirstLineOf(const Daemon& daemon, Wanted wanted) {
  std::string found;
  EXPECT_TRUE(Eventually([&] {
    for (const std::string_view line : Split(daemon.Output(), "\n")) {
      if (wanted(line)) {
        found = std::string(line);
        return true;
      }
    }
    return false;
  })) << daemon.Output();
  return found;
}

// A user's desktop, made for the test alone: a private X server, a session bus with the desktop's
// notification service, ALSA's default capture device reading a file that a microphone plays in real time,
// and a dashboard that answers on its port. The shell runs in it as the user starts it, with a real window.
class DesktopDictationUnixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<Daemon>(os::Command{
        .Argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1440x1000x24"},
        .Env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
        .EndsWithParent = true,
        .EndsPolitely = true});
    // It names the display it took on a line of its own.
    display_name_ = ":" + FirstLineOf(*display_, [](std::string_view line) {
                      return !line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos;
                    });
    ASSERT_NE(display_name_, ":") << "Xvfb is needed (scripts/setup installs it)";
    bus_ = std::make_unique<Daemon>(
        os::Command{.Argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
                    .Env = Desktop(),
                    .EndsWithParent = true});
    bus_address_ = FirstLineOf(*bus_, [](std::string_view line) { return line.starts_with("unix:"); });
    ASSERT_FALSE(bus_address_.empty());
    notifications_ = UserProgram({"notifications"});
    ASSERT_FALSE(FirstLineOf(*notifications_, [](std::string_view line) { return line == "ready"; }).empty());

    dir_.Write("page.html", kDictatingPage);
    dashboard_ = UserProgram({"dashboard", std::to_string(web_port_), dir_.Path("page.html")});
    ASSERT_TRUE(Eventually([&] { return !os::CanListenOnLoopback(static_cast<uint16_t>(web_port_)); }));

    const dictation::models::SpeechModel& base = dictation::models::DefaultModel();
    const std::string models = dir_.Mkdir("home/.quorvantelisk/models");
    dictation::test::WriteStandInModel(path::Join(models, base.FileName), {.PadTo = base.Size});
    // A database of the console installation's, so that the shell makes no cluster of its own.
    env_before_ = fmt::format(
        "DATABASE_URL=postgres://quorvantelisk@127.0.0.1:1/none\nWEB_PORT={}\nWORKER_PORT={}\n"
        "DICTATION_LOCAL_PORT={}\nDICTATION_MODEL_BASE_URL={}\n",
        web_port_, FreePort(), stt_port_, UnreachableURL());
    dir_.Write("home/.quorvantelisk/.env", env_before_);
    const std::string input = dir_.Path("microphone");
    Must(proc::Run(Context::Background(), {"/usr/bin/mkfifo", input}));
    dir_.Write("home/.asoundrc",
               fmt::format("pcm.!default {{\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                           "  infile \"{}\"\n  format \"raw\"\n}}\n",
                           input));
    microphone_ = UserProgram({"microphone", input, "2.5"});

    const std::string app = dir_.Mkdir("app");
    Must(os::CopyFileTo(ProgramPath("quorvantelisk-desktop"), path::Join(app, "quorvantelisk-desktop")));
    Must(os::Chmod(path::Join(app, "quorvantelisk-desktop"), 0755));
  }

  void TearDown() override {
    if (shell_ && shell_->Running()) {
      shell_->Signal("TERM");
      shell_->Wait();
    }
    // Politely, so that the X server removes its socket.
    if (display_) {
      display_->Signal("TERM");
      display_->Wait();
    }
  }

  // The environment of the user's programs, built from nothing.
  std::vector<std::string> Desktop() const {
    std::vector<std::string> env{"HOME=" + dir_.Path("home"), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                 "DISPLAY=" + display_name_, "XDG_RUNTIME_DIR=" + dir_.Path("home")};
    if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    return env;
  }

  // One of the desktop's programs that the test plays itself, in tests/e2e/desktop_user.py.
  std::unique_ptr<Daemon> UserProgram(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/python3", SourcePath("tests/e2e/desktop_user.py")});
    return std::make_unique<Daemon>(os::Command{.Argv = args, .Env = Desktop(), .EndsWithParent = true});
  }

  // What the user does, through a program that then ends: its exit code.
  int Act(std::vector<std::string> args) const { return UserProgram(std::move(args))->Wait(); }

  std::unique_ptr<Daemon> StartShell() const {
    std::vector<std::string> env = Desktop();
    // As the real-window tests run WebKit: in a container it has no sandbox and no compositing.
    env.insert(env.end(),
               {"WEBKIT_DISABLE_COMPOSITING_MODE=1", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"});
    // A sanitizer's build keeps its options, which leave aside what the toolkit never frees.
    for (const std::string& entry : os::Environ()) {
      for (const std::string_view prefix : {"ASAN_", "LSAN_", "UBSAN_", "TSAN_"})
        if (entry.starts_with(prefix)) env.push_back(entry);
    }
    return std::make_unique<Daemon>(os::Command{.Argv = {dir_.Path("app/quorvantelisk-desktop")},
                                                .WorkDir = dir_.Path(),
                                                .Env = env,
                                                .EndsWithParent = true});
  }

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
  std::string display_name_;
  std::string bus_address_;
  std::string env_before_;
  std::unique_ptr<Daemon> display_;
  std::unique_ptr<Daemon> bus_;
  std::unique_ptr<Daemon> notifications_;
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
    return notifications_->Output().contains(
        "notification Quorvantelisk | Done. Restart the Quorvantelisk service (quorvantelisk restart) to "
        "apply.");
  })) << notifications_->Output()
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
