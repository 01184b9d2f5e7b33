#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/dictation/state.h"
#include "desktop/frame/app.h"
#include "dictation/whisper/model.h"

// One dictation session: the microphone cut into utterances, each decoded and sent to the page.
namespace qv::dictation {

inline constexpr std::string_view kReadyEvent = "dictation://ready";
inline constexpr std::string_view kPartialEvent = "dictation://partial";
inline constexpr std::string_view kFinalEvent = "dictation://final";
inline constexpr std::string_view kErrorEvent = "dictation://error";
inline constexpr std::string_view kEndedEvent = "dictation://ended";

// Sends "dictation://ended" with the reason.
void EmitEnded(frame::App& app, std::string_view reason);

// Opens the default microphone and, once it captures, starts the session thread and records it in the
// state's slot. Fails with a microphone code, ": " and the system's text.
Status StartDictationSession(frame::App& app, DictationState& state, whisper::ModelHandle model,
                             std::optional<std::string> language);

}  // namespace qv::dictation
