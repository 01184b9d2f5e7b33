/*
 * Turns menu clicks into dashboard requests, questions and file changes, and redraws the menu from
 * the state they leave. HandleTrayMenuEvent picks the action by item id. The interface language
 * and queue status live in TrayMenuState, which the application holds and these functions look up
 * by type. Dashboard calls run on the state's Tasks with a copy of the target, so a click returns
 * before the answer is in. The refresh task comes in through TrayFeedOf and uses the same
 * functions as the clicks.
 */
#include "desktop/tray/tray.h"

#include <fmt/format.h>

#include "base/json.h"
#include "desktop/frame/log.h"
#include "desktop/startup/childenv.h"
#include "desktop/startup/context.h"
#include "desktop/startup/paths.h"
#include "desktop/tray/console_env.h"
#include "desktop/tray/text.h"
#include "dictation/models/catalogue.h"

namespace qv::tray {
namespace {

std::string Target() { return frame::Target("tray"); }

void Notify(frame::App& app, std::string body) {
  app.Notify({.Title = "Quorvantelisk", .Body = std::move(body)});
}

// Null until start-up has stored its context, so callers test the result.
std::shared_ptr<startup::ShellContext> Shell(const frame::App& app) {
  const auto state = app.State<startup::ContextState>();
  return state ? state->Get() : nullptr;
}

// An absent value counts as no, since it does not compare equal to true.
bool RunsOwnServices(const startup::ShellContext& shell) { return shell.OwnsServices.Copy() == true; }

// Sets each item afresh, so a check left on another language is cleared. The automatic item has
// the empty code.
void MarkUiLanguage(TrayMenuState& tray, std::string_view code) {
  for (const auto& [item_code, item] : tray.UiLanguages) item->SetChecked(item_code == code);
}

void PauseOrResume(frame::App& app, TrayMenuState& tray) {
  const auto target = link::GetLocalApiTarget(app);
  if (!target) return;
  const auto status = tray.QueueStatus.Copy();
  // Resuming needs a stored status that says paused; with no status the request is a pause.
  const bool pause = !(status && status->Paused);
  // The task holds copies, so a poll that changes the status meanwhile cannot turn the request
  // around.
  tray.Tasks.Spawn([ctx = tray.Host.Requests, target = *target, pause] {
    if (Status sent = link::PostQueuePause(ctx, target, pause); !sent) {
      frame::Warn(Target(), fmt::format("[Tray] Could not {} the queue: {}", pause ? "pause" : "resume",
                                        sent.error().Message()));
    }
  });
}

void ChooseUiLanguage(frame::App& app, TrayMenuState& tray, std::string code) {
  const auto target = link::GetLocalApiTarget(app);
  if (!target) return;
  // app and tray are captured by reference and used after the request returns, so both must
  // outlive the task.
  tray.Tasks.Spawn([&app, &tray, target = *target, code = std::move(code)] {
    // json::Encode supplies the quotes: de gives "value":"de", and the automatic choice gives
    // "value":"".
    const std::string body = fmt::format(R"({{"key":"ui_language","value":{}}})", json::Encode(code));
    const Result<std::string> saved =
        link::LocalApiRequest(tray.Host.Requests, target.Port, "PUT", "/api/settings", target.Token, body);
    if (!saved) {
      frame::Warn(Target(),
                  fmt::format("[Tray] Could not set the interface language: {}", saved.error().Message()));
      // The click may already have moved the check, so it goes back to the language still in
      // effect.
      MarkUiLanguage(tray, tray.UiLanguage.Copy());
      return;
    }
    // Applied after the save has succeeded, so a refused change leaves the menu and the event's
    // listeners on the old language.
    ApplyUiLanguage(app, code);
    app.Emit("ui-language-changed", json::Encode(code)).Ignore();
  });
}

void OfferConsoleDictation(frame::App& app, TrayMenuState& tray) {
  const auto shell = Shell(app);
  if (!shell) return;
  // The port is tested before ownership, so without a local service the user reads why it is off,
  // whoever runs the dashboard.
  if (!shell->LocalSttPort) {
    Notify(app,
           "On-device dictation is off in this build or by DICTATION_ON_DEVICE / DICTATION_STT_URL in .env.");
    return;
  }
  if (RunsOwnServices(*shell)) {
    Notify(app, "Dictation already runs on this device for the dashboard this app runs.");
    return;
  }
  if (!tray.Host.Ask) return;
  // Copied for the callback, which may run after this function has returned.
  const uint16_t port = *shell->LocalSttPort;
  const std::string env_path = shell->Paths.EnvFile;
  tray.Host.Ask({.Title = "On-device dictation",
                 .Message = ConsoleDictationQuestion(port, env_path),
                 .Confirm = "Use on-device",
                 .Cancel = "Cancel"},
                [&app, port, env_path](bool confirmed) {
                  if (!confirmed) return;
                  const Status done = RewriteConsoleDictationEnv(Context::Background(), env_path, port);
                  Notify(app, done ? std::string(kConsoleEnvDone) : done.error().Message());
                });
}

void Quit(frame::App& app, TrayMenuState& tray) {
  if (!tray.Host.RequestExit) return;
  const auto shell = Shell(app);
  const auto status = tray.QueueStatus.Copy();
  // The question needs a known context, services run by this app, a stored status with running
  // tasks and a way to ask. If one of these is missing, the exit is immediate.
  if (!shell || !RunsOwnServices(*shell) || !status || status->Running == 0 || !tray.Host.Ask) {
    tray.Host.RequestExit(0);
    return;
  }
  // English whatever the interface language.
  tray.Host.Ask({.Title = "Quit Quorvantelisk?",
                 .Message = RunningTasksLabel("en", status->Running) +
                            ". Quitting stops the worker: each running task goes back to the queue and "
                            "runs again from its start when Quorvantelisk starts next.",
                 .Confirm = "Quit",
                 .Cancel = "Keep running"},
                [exit = tray.Host.RequestExit](bool confirmed) {
                  if (confirmed) exit(0);
                });
}

void SaveDictationLanguage(frame::App& app, std::string_view code) {
  const std::string root = startup::StateRoot();
  // A failure is shown to the user and leaves the checks alone. After a success they are set from
  // the saved value, so the menu shows what was stored.
  if (Status saved = dictation::models::SaveDictationLanguage(root, code); !saved) {
    Notify(app, saved.error().Message());
    return;
  }
  MarkDictationLanguage(app, root);
}

}  // namespace

TrayMenuState& RegisterTray(frame::App& app, std::string_view state_root, TrayHost host) {
  std::shared_ptr<TrayMenuState> state = BuildTrayMenu(state_root);
  state->Host = std::move(host);
  app.Manage(state);
  return *state;
}

Status BuildTray(frame::App& app, std::string_view state_root, TrayHost host) {
  std::shared_ptr<TrayMenuState> state = BuildTrayMenu(state_root);
  state->Host = std::move(host);
  // The icon comes first because TRY returns on failure; registering the state earlier would leave
  // a menu behind that has no icon.
  TRY(app.CreateTray(
      {.Id = "main", .Tooltip = "Quorvantelisk", .UseDefaultIcon = true, .Menu = state->Menu}));
  app.Manage(state);
  app.OnMenuEvent([](frame::App& app, std::string_view id) { HandleTrayMenuEvent(app, id); });
  return {};
}

std::string CurrentUiLanguage(const frame::App& app) {
  const auto tray = app.State<TrayMenuState>();
  return tray ? tray->UiLanguage.Copy() : std::string();
}

void ApplyUiLanguage(frame::App& app, std::string_view code) {
  const auto tray = app.State<TrayMenuState>();
  if (!tray) return;
  const std::string language = NormaliseUiLanguage(code);
  {
    // One lock covers the comparison and the store, so of two calls with the same new language one
    // redraws. It ends before the relabelling, because RefreshTrayStatus reads UiLanguage again.
    auto current = tray->UiLanguage.Lock();
    if (*current == language) return;
    *current = language;
  }
  MarkUiLanguage(*tray, language);
  tray->Open->SetText(std::string(TrayText(language, kRowOpen)));
  tray->Dictation->SetText(std::string(TrayText(language, kRowDictation)));
  tray->Quit->SetText(std::string(TrayText(language, kRowQuit)));
  tray->DictationMenu->SetTitle(std::string(TrayText(language, kRowDictationLanguage)));
  tray->UiMenu->SetTitle(std::string(TrayText(language, kRowInterfaceLanguage)));
  // The front item is the automatic choice. The others keep their text, since each language is
  // named in itself.
  tray->UiLanguages.front().second->SetText(std::string(TrayText(language, kRowAutoLanguage)));
  RefreshTrayStatus(app);
}

void SetQueueStatus(frame::App& app, std::optional<link::QueueStatus> status) {
  if (const auto tray = app.State<TrayMenuState>()) *tray->QueueStatus.Lock() = status;
}

void RefreshTrayStatus(frame::App& app) {
  const auto tray = app.State<TrayMenuState>();
  if (!tray) return;
  const std::string language = tray->UiLanguage.Copy();
  // Held to the end, so no new status can be stored between writing the count and choosing the
  // queue item's label.
  const auto status = tray->QueueStatus.Lock();
  if (!*status) {
    tray->Status->SetText(std::string(TrayText(language, kRowNotAnswering)));
    tray->Queue->SetEnabled(false);
    return;
  }
  tray->Status->SetText(RunningTasksLabel(language, (*status)->Running));
  tray->Queue->SetText(std::string(TrayText(language, (*status)->Paused ? kRowResumeQueue : kRowPauseQueue)));
  tray->Queue->SetEnabled(true);
}

void MarkDictationLanguage(frame::App& app, std::string_view state_root) {
  const auto tray = app.State<TrayMenuState>();
  if (!tray) return;
  const std::string saved = dictation::models::SavedDictationLanguage(state_root).value_or("auto");
  for (const auto& [code, item] : tray->DictationLanguages) item->SetChecked(code == saved);
}

// The callbacks keep a reference to app, so the feed must not be used after it is gone.
link::TrayFeed TrayFeedOf(frame::App& app) {
  return {
      .ApplyUiLanguage = [&app](const std::string& language) { ApplyUiLanguage(app, language); },
      .SetQueueStatus = [&app](std::optional<link::QueueStatus> status) { SetQueueStatus(app, status); },
      .Refresh = [&app] { RefreshTrayStatus(app); },
  };
}

void HandleTrayMenuEvent(frame::App& app, std::string_view id) {
  const auto tray = app.State<TrayMenuState>();
  if (!tray) return;
  if (id == "open") {
    if (tray->Host.ShowMainWindow) tray->Host.ShowMainWindow();
  } else if (id == "queue") {
    PauseOrResume(app, *tray);
  } else if (id == "dictation") {
    OfferConsoleDictation(app, *tray);
  } else if (id == "quit") {
    Quit(app, *tray);
  } else if (id.starts_with("lang:")) {
    SaveDictationLanguage(app, id.substr(5));
  } else if (id == "ui:auto") {
    // Tested before the "ui:" prefix, which would otherwise send "auto" as the code in place of
    // the empty one.
    ChooseUiLanguage(app, *tray, "");
  } else if (id.starts_with("ui:")) {
    ChooseUiLanguage(app, *tray, std::string(id.substr(3)));
  }
}

std::string ConsoleDictationQuestion(uint16_t port, std::string_view env_path) {
  return fmt::format(
      "Transcribe the console dashboard's dictation on this computer instead of a cloud service?\n\n"
      "This sets DICTATION_STT_PROVIDER=openai and DICTATION_STT_URL={} in {} (the old file is kept as "
      ".env.bak). Restart the console service afterwards. Dictation then needs this app to be running.",
      startup::LocalSttUrl(port), env_path);
}

}  // namespace qv::tray
