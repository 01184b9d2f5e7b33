#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desktop/frame/app.h"

// The bodies of the page's dictation commands. Each failure is a text for the page.
namespace qv::dictation {

struct LanguageEntry {
  std::string Code;
  std::string Label;
  static void Fields(auto& self, auto&& field) {
    field("code", self.Code);
    field("label", self.Label);
  }
};

struct ModelEntry {
  std::string Id;
  std::string Label;
  uint64_t SizeMb = 0;
  bool Installed = false;
  static void Fields(auto& self, auto&& field) {
    field("id", self.Id);
    field("label", self.Label);
    field("size_mb", self.SizeMb);
    field("installed", self.Installed);
  }
};

struct DictationStatus {
  std::string State;
  std::string Model;
  std::optional<std::string> Language;
  std::string DeviceLanguage;
  std::vector<LanguageEntry> Languages;
  std::vector<ModelEntry> Models;
  static void Fields(auto& self, auto&& field) {
    field("state", self.State);
    field("model", self.Model);
    field("language", self.Language);
    field("device_language", self.DeviceLanguage);
    field("languages", self.Languages);
    field("models", self.Models);
  }
};

// Prepares the selected model and opens the microphone; succeeds once the session listens, or when a stop
// came first.
Status DictationStart(frame::App& app, const std::optional<std::string>& lang);
void DictationStop(frame::App& app);
DictationStatus GetDictationStatus(frame::App& app);
Status DictationSelectModel(frame::App& app, std::string_view id);
Status DictationSelectLanguage(frame::App& app, std::string_view language);

// For the exit path: ends a running session and waits for its thread.
void EndDictationSession(frame::App& app);
// For the exit path: no model is handed out any more. Waits up to 5 s for the loaded one to be let go, and
// says whether it was.
bool ShutdownSpeechModel(frame::App& app);
// Last of all: drops downloads in progress and closes the local speech-to-text endpoint.
void StopDictationWork(frame::App& app);

}  // namespace qv::dictation
