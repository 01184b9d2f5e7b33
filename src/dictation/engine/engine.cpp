/*
 * Runs the speech-to-text program from its arguments to its exit code. RunEngine resolves the
 * settings, leaves if the port already has an engine, starts the model download, serves requests
 * through the model slot, and then sleeps until a stop signal. A second thread unloads an idle
 * model meanwhile, and a StopRequest ends both waits. The shutdown order matters: the unloader is
 * joined before the slot is shut down, and the scope is cancelled before the server is stopped.
 */
#include "dictation/engine/engine.h"

#include <condition_variable>
#include <mutex>

#include "base/time.h"
#include "dictation/engine/settings.h"
#include "dictation/engine/slot.h"
#include "dictation/http/message.h"
#include "dictation/models/download.h"
#include "dictation/server/server.h"
#include "dictation/whisper/model.h"
#include "os/env.h"
#include "os/signals.h"
#include "os/stdio.h"

namespace qv::dictation::engine {
namespace {

// Caps the time between two idle checks, however long the idle period is.
constexpr Duration kLongestIdleTick = 30s;

std::string_view LevelName(logging::Level level) {
  switch (level) {
    case logging::Level::kError:
      return "ERROR";
    case logging::Level::kWarn:
      return "WARN";
    default:
      return "INFO";
  }
}

// Ends once the process is asked to stop.
class StopRequest {
 public:
  // The flag is never reset and both waits test it, so a signal that comes before the wait is not
  // lost and a repeated one does no harm.
  void Signal() {
    const std::scoped_lock lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_; });
  }
  // Whether the stop came within `period`.
  bool WaitFor(Duration period) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, period, [&] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

}  // namespace

std::string LogLine(Time now, logging::Level level, std::string_view message) {
  // A clock set before 1970 is printed as the epoch, which keeps the remainders below from going
  // negative.
  const auto seconds =
      std::max<int64_t>(0, std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  const auto days =
      std::chrono::sys_days(std::chrono::floor<std::chrono::days>(std::chrono::seconds(seconds)));
  const std::chrono::year_month_day date(days);
  // The time of day is split by division: 32707 s gives 9 h, 5 min and 7 s.
  const int64_t of_day = seconds % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {} {}\n", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), of_day / 3600,
                     of_day / 60 % 60, of_day % 60, LevelName(level), message);
}

LogSink StderrLog() {
  return [](logging::Level level, std::string_view target, std::string_view message) {
    // Debug records end here, so LevelName's default case never labels one INFO in this log.
    // Records whose target lacks the prefix are dropped too.
    if (level == logging::Level::kDebug || !target.starts_with("quorvantelisk")) return;
    // One write a line, so that lines of different threads never interleave.
    os::Stderr().Write(LogLine(Clock::System().Now(), level, message)).Ignore();
  };
}

// Returns 2 for a bad command line or settings, and 1 if the usage cannot be written or the port
// cannot be served. Help, an engine already on the port, and an ordinary stop return 0.
int RunEngine(const std::vector<std::string>& args) {
  const LogSink log = StderrLog();
  const auto say = [&](logging::Level level, std::string_view message) {
    log(level, "quorvantelisk_stt", message);
  };
  whisper::SilenceLibraryLog();

  const auto parsed = ParseCommandLine(args);
  if (!parsed) {
    say(logging::Level::kError, fmt::format("[Dictation] {}", parsed.error().Message()));
    return 2;
  }
  if (std::holds_alternative<ShowUsage>(*parsed)) return os::Stdout().Write(kUsage) ? 0 : 1;
  const auto settings = ResolveSettings(std::get<CommandLine>(*parsed), os::LookupEnv);
  if (!settings) {
    say(logging::Level::kError, fmt::format("[Dictation] {}", settings.error().Message()));
    return 2;
  }
  // The probe comes before the slot exists, so a second engine leaves without starting a download.
  if (http::ProbeLocalStt(settings->Port)) {
    say(logging::Level::kInfo,
        fmt::format(
            "[Dictation] 127.0.0.1:{} is already served by an on-device engine (the desktop app); exiting",
            settings->Port));
    return 0;
  }

  const Context root = Context::Background();
  const CancelScope scope = root.WithCancel();
  // The slot is declared before the server and the unloader thread, which both reach it by
  // reference. Locals are destroyed in reverse order, so it outlives them on every return path.
  EngineModelSlot slot(scope,
                       {.StateDir = settings->StateDir,
                        .Language = settings->Language,
                        .ModelBaseUrl = settings->ModelBaseUrl,
                        .Download =
                            [log](const Context& ctx, std::string_view root, const models::SpeechModel& model,
                                  std::string_view base, const models::Progress& progress) {
                              return models::DownloadModel(ctx, root, model, base, progress, log);
                            },
                        .Log = log});
  // Started ahead of the server, so the download may already be under way when serving fails; that
  // path cancels the scope before it returns.
  slot.StartModelDownload();
  const auto transcriber = std::make_shared<const server::TranscribeFn>(
      [&slot](std::span<const float> samples, const std::optional<std::string>& language) {
        return slot.Transcribe(samples, language);
      });
  auto served = server::SttServer::Serve(scope, settings->Port, transcriber, log);
  if (!served) {
    say(logging::Level::kError,
        fmt::format(
            "[Dictation] Cannot serve on-device speech-to-text on 127.0.0.1:{}: {} (DICTATION_LOCAL_PORT "
            "moves it)",
            settings->Port, served.error().Message()));
    scope.Cancel();
    return 1;
  }
  const std::unique_ptr<server::SttServer> server = std::move(*served);
  say(logging::Level::kInfo,
      fmt::format("[Dictation] On-device speech-to-text at http://{}/v1", server->Address()));

  StopRequest stop;
  const Duration idle = IdleUnloadPeriod(settings->IdleUnloadSecs);
  std::jthread unloader([&] {
    // The first check runs at once, later ones after the shorter of the idle period and 30 s. A
    // period of 1 s is checked every second; one of 300 s every 30 s, so the unload can come up to
    // 30 s late. A stop cuts the wait short.
    do {
      if (slot.UnloadIfIdle(idle)) {
        say(logging::Level::kInfo,
            fmt::format("[Dictation] Unloaded the speech model after {} s without a request",
                        settings->IdleUnloadSecs));
      }
    } while (!stop.WaitFor(std::min(idle, kLongestIdleTick)));
  });
  {
    // The hook exists only from here on: a stop asked earlier ends the process at once.
    auto signals = os::StopSignals::Watch([&](std::string_view) { stop.Signal(); });
    if (signals) stop.Wait();
    // When the watch could not be set up, nothing has signalled yet, and without this call the
    // join below would never return. After a real stop it changes nothing.
    stop.Signal();
  }
  unloader.join();
  say(logging::Level::kInfo, "[Dictation] Stopping");
  // A transcription still under way is only reported; the exit code stays 0.
  if (!slot.Shutdown())
    say(logging::Level::kWarn, "[Dictation] A transcription still holds the speech model at exit");
  // Running transcriptions finish; a download is abandoned.
  scope.Cancel();
  server->Stop();
  return 0;
}

}  // namespace qv::dictation::engine
