#pragma once

#include <string_view>

#include "base/result.h"
#include "desktop/frame/app.h"
#include "dictation/models/catalogue.h"

// The shell's model download: one at a time in this process, from the configured host, with progress
// events to the page.
namespace qv::dictation {

inline constexpr std::string_view kModelProgressEvent = "dictation://model-progress";

// Installs the model unless it is; fails with a text that begins "model: ".
Status DownloadSpeechModel(frame::App& app, const models::SpeechModel& model);

// Installs the model that the file "selected" names.
Status EnsureSelectedModel(frame::App& app);

// The page's command: the catalogue model of exactly this id. Its failure is the download's text without
// the leading "model: ".
Status DictationDownloadModel(frame::App& app, std::string_view id);

// Strips every leading "model: ".
std::string_view WithoutModelPrefix(std::string_view text);

}  // namespace qv::dictation
