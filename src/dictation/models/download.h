#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "dictation/log.h"
#include "dictation/models/catalogue.h"

namespace qv::dictation::models {

struct DownloadLimits {
  int Attempts = 5;
  // Before attempt n, n - 1 times this.
  Duration Backoff = 2s;
  Duration ConnectTimeout = 15s;
  // For each next piece of the body.
  Duration Stall = 45s;
  // While another program holds the model's lock file.
  Duration LockPoll = 1s;
};

using Progress = std::function<void(uint64_t downloaded, uint64_t total)>;

// Fetches a catalogue model from `base_url` + "/" + its file name into the models folder of `root`,
// resuming a partial file, and installs it once its digest matches; returns its path. A lock file next to
// it keeps two programs from downloading one model at once: the second waits, and finds it installed.
// Waits run on the context's clock; retries are logged on `log`.
Result<std::string> DownloadModel(const Context& ctx, std::string_view root, const SpeechModel& model,
                                  std::string_view base_url, const Progress& progress,
                                  const LogSink& log = nullptr, const DownloadLimits& limits = {});

// The partial and lock files of a model.
std::string PartialPath(std::string_view root, const SpeechModel& model);
std::string LockPath(std::string_view root, const SpeechModel& model);

}  // namespace qv::dictation::models
