/*
 * Runs transcriptions on one shared model, fetches that model in the background when it is
 * missing, and lets it go when idle. A call passes through admission_, then holder_, then the
 * model; an error that begins "model:" leads to StartModelDownload, whose thread reports the
 * outcome back to holder_. downloading_ keeps this to one download at a time, and last_use_,
 * stamped by Transcribe under its mutex, is what UnloadIfIdle measures from.
 */
#include "dictation/engine/slot.h"

#include <thread>

#include "base/text.h"
#include "base/url.h"
#include "os/memory.h"
#include "platform/endpoints.h"

namespace qv::dictation::engine {

std::string ModelBaseUrl(const std::optional<std::string>& setting) {
  const std::string_view trimmed = setting ? Trim(*setting) : std::string_view();
  return std::string(TrimRight(trimmed.empty() ? endpoints::kSpeechModels : trimmed, "/"));
}

namespace {

Admission::Limit MachineLimit(std::string root) {
  // The selected model and the available memory are read afresh at each call, so a changed
  // selection alters the limit without a new slot.
  return [root = std::move(root)](size_t running) {
    return TranscriptionLimit(std::thread::hardware_concurrency(), os::AvailableMemory(),
                              models::SelectedModel(root).Size, running);
  };
}

}  // namespace

// The parameter is moved from first, so the later initializers read options_ instead; that works
// because options_ is declared before holder_ and admission_.
EngineModelSlot::EngineModelSlot(const Context& ctx, Options options)
    : ctx_(ctx),
      options_(std::move(options)),
      holder_(options_.Loader),
      admission_(options_.TranscriptionLimit ? options_.TranscriptionLimit
                                             : MachineLimit(options_.StateDir)) {}

// The download thread uses this object's members, so it must end before they are destroyed.
EngineModelSlot::~EngineModelSlot() { downloads_.Join(); }

void EngineModelSlot::Log(logging::Level level, std::string_view message) const {
  if (options_.Log) options_.Log(level, "quorvantelisk_stt", message);
}

Result<std::string> EngineModelSlot::Transcribe(std::span<const float> samples,
                                                const std::optional<std::string>& language) {
  // Each transcription's decoding state is memory of about the model's size: a crowd of them unbounded would
  // take more than the machine has.
  const Admission::Ticket admitted = TRY(admission_.Enter());
  // The lambda catches the early returns of TRY, so that an error from Acquire still reaches the
  // check for "model:" below.
  Result<std::string> result = [&]() -> Result<std::string> {
    const whisper::ModelHandle model = TRY(holder_.Acquire(options_.StateDir));
    const auto chosen = models::FirstExplicitLanguage(models::SavedDictationLanguage(options_.StateDir),
                                                      language, options_.Language);
    Result<std::string> text = model->Transcribe(samples, chosen);
    const std::scoped_lock lock(last_use_mutex_);
    last_use_ = std::chrono::steady_clock::now();
    return text;
  }();
  if (!result && result.error().Message().starts_with("model:")) StartModelDownload();
  return result;
}

void EngineModelSlot::StartModelDownload() {
  const models::SpeechModel& model = models::SelectedModel(options_.StateDir);
  if (models::ModelInstalled(options_.StateDir, model)) return;
  // Without a Download function the flag stays untouched; otherwise the exchange lets just one of
  // several concurrent callers past.
  if (!options_.Download || downloading_.exchange(true)) return;
  downloads_.Spawn([this, &model] { Download(model); });
}

void EngineModelSlot::Download(const models::SpeechModel& model) {
  const std::string base = ModelBaseUrl(options_.ModelBaseUrl);
  Log(logging::Level::kInfo, fmt::format("[Dictation] Downloading the {} speech model from {}", model.Id,
                                         url::RedactUrlCredentials(base)));
  uint64_t reported = 0;
  const auto progress = [&](uint64_t downloaded, uint64_t total) {
    const uint64_t percent = downloaded * 100 / (total == 0 ? 1 : total);
    // Progress is rounded down to a quarter: 10, 30, 80 and 100 percent log 25, 75 and 100, and 50
    // is passed over.
    if (percent < reported + 25) return;
    reported = percent / 25 * 25;
    Log(logging::Level::kInfo, fmt::format("[Dictation] Speech model download {}%", reported));
  };
  const auto installed = options_.Download(ctx_, options_.StateDir, model, base, progress);
  if (installed) {
    holder_.DownloadSucceeded(model.Id);
    Log(logging::Level::kInfo, fmt::format("[Dictation] The {} speech model is ready", model.Id));
  } else if (!ctx_.Done()) {
    // Reached only while the context is live: a download cut short by its end is not recorded as a
    // failure.
    const std::string reason = url::RedactUrlCredentials(installed.error().Message());
    holder_.DownloadFailed(model.Id, reason);
    Log(logging::Level::kWarn, fmt::format("[Dictation] Model download failed: {}", reason));
  }
  // Cleared last, so a new download cannot start before holder_ has the outcome of this one.
  downloading_ = false;
}

bool EngineModelSlot::UnloadIfIdle(Duration idle) {
  {
    const std::scoped_lock lock(last_use_mutex_);
    if (!last_use_) return false;
    const Duration since = std::max(Duration::zero(), std::chrono::steady_clock::now() - *last_use_);
    if (since < idle) return false;
  }
  if (holder_.CachedId().empty()) return false;
  holder_.Clear();
  return true;
}

}  // namespace qv::dictation::engine
