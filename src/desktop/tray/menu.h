#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/guarded.h"
#include "base/thread_group.h"
#include "desktop/frame/menu.h"
#include "desktop/link/queue.h"

// The tray's menu and the state that the tray shares with the rest of the shell.
namespace qv::tray {

using ItemPtr = std::shared_ptr<frame::MenuItem>;

// What the tray asks of the window frame. Each may be empty where the frame has no such service.
struct TrayHost {
  // Shows, restores and focuses the main window.
  std::function<void()> ShowMainWindow;
  struct Question {
    std::string Title;
    std::string Message;
    std::string Confirm;
    std::string Cancel;
  };
  // Asks without blocking; the answer (true for the confirming button) comes later to the callback.
  std::function<void(Question, std::function<void(bool)>)> Ask;
  // The frame's ordinary exit request, so that the exit path runs.
  std::function<void(int code)> RequestExit;
  // The dashboard requests of the menu run within it; the program ends it before the application goes, so
  // that no request outlives what it reports to.
  Context Requests = Context::Background();
};

// The tray's managed state. The interface language and the queue status have a lock each, never held
// together.
struct TrayMenuState {
  // In table order: the 15 dictation languages; "" (automatic) and the nine interface languages.
  std::vector<std::pair<std::string, ItemPtr>> DictationLanguages;
  std::vector<std::pair<std::string, ItemPtr>> UiLanguages;
  ItemPtr Open;
  ItemPtr Status;
  ItemPtr Queue;
  ItemPtr Dictation;
  ItemPtr Quit;
  std::shared_ptr<frame::Submenu> DictationMenu;
  std::shared_ptr<frame::Submenu> UiMenu;
  Guarded<std::string> UiLanguage;
  // Absent until the dashboard answered, and whenever its last poll failed.
  Guarded<std::optional<link::QueueStatus>> QueueStatus;
  // The menu in display order, separators included.
  frame::Menu Menu;
  TrayHost Host;
  // The dashboard requests started from the menu; they run to their end. Declared last, so that they are
  // joined before the rest goes.
  ThreadGroup Tasks;
};

// The menu in English, the dictation language saved under `state_root` checked ("auto" when none is).
std::unique_ptr<TrayMenuState> BuildTrayMenu(std::string_view state_root);

}  // namespace qv::tray
