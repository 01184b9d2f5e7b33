#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/thread_group.h"
#include "desktop/link/queue.h"

// The tray's menu as the shell keeps it, and the state that the tray shares with the rest of the shell.
namespace qv::tray {

enum class ItemKind { kItem, kCheck, kSeparator, kSubmenu };

struct ItemLook {
  std::string Text;
  bool Enabled = true;
  bool Checked = false;
  bool operator==(const ItemLook&) const = default;
};

// One entry of the menu, shared by the shell and the frame that draws it. Any thread may change it; the
// observer, the frame's redraw, is called after each change with no lock held.
class MenuItem {
 public:
  MenuItem(std::string id, ItemKind kind, ItemLook look, std::vector<std::shared_ptr<MenuItem>> children = {})
      : id_(std::move(id)), kind_(kind), children_(std::move(children)), look_(std::move(look)) {}
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;

  // The menu event's id; empty for separators, submenus and the items that send none.
  const std::string& Id() const { return id_; }
  ItemKind Kind() const { return kind_; }
  const std::vector<std::shared_ptr<MenuItem>>& Children() const { return children_; }

  ItemLook Look() const { return look_.Copy(); }
  void SetText(std::string text);
  void SetEnabled(bool enabled);
  void SetChecked(bool checked);
  void Observe(std::function<void(const MenuItem&)> observer);

 private:
  void Change(const std::function<bool(ItemLook&)>& change);

  const std::string id_;
  const ItemKind kind_;
  const std::vector<std::shared_ptr<MenuItem>> children_;
  Guarded<ItemLook> look_;
  Guarded<std::function<void(const MenuItem&)>> observer_;
};

using ItemPtr = std::shared_ptr<MenuItem>;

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
  ItemPtr DictationMenu;
  ItemPtr UiMenu;
  Guarded<std::string> UiLanguage;
  // Absent until the dashboard answered, and whenever its last poll failed.
  Guarded<std::optional<link::QueueStatus>> QueueStatus;
  // The menu in display order, separators included.
  std::vector<ItemPtr> Menu;
  TrayHost Host;
  // The dashboard requests started from the menu; they run to their end. Declared last, so that they are
  // joined before the rest goes.
  ThreadGroup Tasks;
};

// The menu in English, the dictation language saved under `state_root` checked ("auto" when none is).
std::unique_ptr<TrayMenuState> BuildTrayMenu(std::string_view state_root);

}  // namespace qv::tray
