#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/frame/app.h"
#include "desktop/link/queue.h"
#include "desktop/tray/menu.h"

// The tray icon's menu: the dashboard's queue and interface language, the dictation languages, the offer
// of on-device dictation to a console installation, and quitting. Every operation does nothing while the
// tray's state is not registered.
namespace qv::tray {

// Builds the menu in English and registers it, with `host`, as the application's TrayMenuState.
TrayMenuState& RegisterTray(frame::App& app, std::string_view state_root, TrayHost host);

// The tray of the setup step: the menu, the icon "main" with the tooltip "Quorvantelisk" and the default
// icon, then the state and the handler of the menu's events. Fails with the frame's error, registering
// nothing.
Status BuildTray(frame::App& app, std::string_view state_root, TrayHost host);

// The interface language in effect; empty (automatic) before the tray exists.
std::string CurrentUiLanguage(const frame::App& app);

// Makes `code` the interface language (any text that is not one of the nine is the automatic choice) and
// relabels the menu in it; the language already in effect redraws nothing.
void ApplyUiLanguage(frame::App& app, std::string_view code);

// Stores the last poll's queue status, absent when the dashboard did not answer.
void SetQueueStatus(frame::App& app, std::optional<link::QueueStatus> status);

// Redraws the status line and the queue item from the stored status, in the interface language.
void RefreshTrayStatus(frame::App& app);

// Checks the item of the saved dictation language, "auto" when none is saved.
void MarkDictationLanguage(frame::App& app, std::string_view state_root);

// What the refresh task feeds into the tray.
link::TrayFeed TrayFeedOf(frame::App& app);

// A click on the item `id`. Never waits for the network: dashboard calls run on threads of the tray's own.
void HandleTrayMenuEvent(frame::App& app, std::string_view id);

// "Transcribe the console dashboard's dictation ...": the text of the on-device dictation offer.
std::string ConsoleDictationQuestion(uint16_t port, std::string_view env_path);

}  // namespace qv::tray
