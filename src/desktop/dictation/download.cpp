/*
 * Downloads speech models for the shell, one at a time in the process, and tells the page and the
 * log how it goes. The Downloading flag decides who downloads: the caller that sets it does the
 * work, and others poll until it falls and then look again whether the model is there. Outcomes
 * are also passed to the state's model slot, and addresses lose their credentials before they are
 * logged or returned.
 */
#include "desktop/dictation/download.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/url.h"
#include "desktop/dictation/state.h"
#include "desktop/frame/log.h"
#include "desktop/startup/paths.h"
#include "dictation/engine/slot.h"
#include "dictation/models/download.h"

namespace qv::dictation {
namespace {

// The fields are listed in the order in which the page's JSON has them.
struct ModelProgress {
  uint64_t Downloaded = 0;
  std::string Model;
  uint64_t Total = 0;

  static void Fields(auto& self, auto&& field) {
    field("downloaded", self.Downloaded);
    field("model", self.Model);
    field("total", self.Total);
  }
};

// Clears the process's download flag however the download ends.
struct DownloadingFlag {
  std::atomic<bool>& Flag;
  ~DownloadingFlag() { Flag.store(false); }
};

}  // namespace

std::string_view WithoutModelPrefix(std::string_view text) {
  while (text.starts_with("model: ")) text.remove_prefix(7);
  return text;
}

Status DownloadSpeechModel(frame::App& app, const models::SpeechModel& model) {
  const std::string root = startup::StateRoot();
  const std::shared_ptr<DictationState> state = TRY(StateOf(app));
  const Context& ctx = state->Background();
  for (;;) {
    // Checked again on each round: the download just waited for may have installed this model, or
    // it may have been another model or have failed.
    if (models::ModelInstalled(root, model)) return {};
    // The exchange sets the flag and returns its former value in one step, so of two callers at
    // once just one reads false and goes on.
    if (!state->Downloading.exchange(true)) break;
    while (state->Downloading.load()) {
      if (!Sleep(ctx, state->Options().DownloadPoll))
        return Error("disabled: on-device dictation is shutting down");
    }
  }
  // Made only after the flag is won; a waiter that made one would clear the flag of the download
  // in progress.
  const DownloadingFlag owned{state->Downloading};
  const std::string base = engine::ModelBaseUrl(SettingValue(app, "DICTATION_MODEL_BASE_URL"));
  // Set one second back, so that with an interval of up to a second the first report is sent at
  // once.
  Instant last_event = ctx.Steady() - 1s;
  frame::Info(kLogTarget, fmt::format("[Dictation] Downloading the {} speech model from {}", model.Id,
                                      url::RedactUrlCredentials(base)));
  const auto progress = [&](uint64_t downloaded, uint64_t total) {
    const Instant now = ctx.Steady();
    // The report that reaches the total passes whatever the time. With an interval of 250 ms,
    // reports at 0, 100 and 300 ms send the first and the third.
    if (downloaded < total && now - last_event < state->Options().ProgressEvery) return;
    last_event = now;
    EmitEvent(app, kModelProgressEvent,
              json::Encode(
                  ModelProgress{.Downloaded = downloaded, .Model = std::string(model.Id), .Total = total}));
  };
  const auto installed =
      models::DownloadModel(ctx, root, model, base, progress, ToShellLog, state->Options().Download);
  if (!installed) {
    const std::string reason = url::RedactUrlCredentials(installed.error().Message());
    // A download cut off by shutdown is not recorded as the model's failure.
    if (!ctx.Done()) state->Models.DownloadFailed(model.Id, reason);
    frame::Warn(kLogTarget, fmt::format("[Dictation] Model download failed: {}", reason));
    return Error(fmt::format("model: The {} speech model could not be downloaded: {}", model.Label, reason));
  }
  state->Models.DownloadSucceeded(model.Id);
  frame::Info(kLogTarget, fmt::format("[Dictation] The {} speech model is ready", model.Id));
  return {};
}

Status EnsureSelectedModel(frame::App& app) {
  const std::string root = startup::StateRoot();
  const models::SpeechModel& model = models::SelectedModel(root);
  if (models::ModelInstalled(root, model)) return {};
  return DownloadSpeechModel(app, model);
}

Status DictationDownloadModel(frame::App& app, std::string_view id) {
  const models::SpeechModel* model = models::FindModel(id);
  if (model == nullptr) return Error(fmt::format("unknown model {}", id));
  // The prefix serves callers such as DictationStart; the page's own download command shows the
  // text without it.
  if (Status done = DownloadSpeechModel(app, *model); !done) {
    return Error(std::string(WithoutModelPrefix(done.error().Message())));
  }
  return {};
}

}  // namespace qv::dictation
