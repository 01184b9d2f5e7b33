#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/guarded.h"

// Menus and the tray icon. Items are shared handles: any thread may change a text, a check mark or the
// enabled state, and the frame shows the change on its event-loop thread.
namespace qv::frame {

// Something that shows a handle's state and is told when it changes.
using ChangeHook = std::function<void()>;

class MenuItem {
 public:
  // A plain item, or one with a check mark.
  static std::shared_ptr<MenuItem> Plain(std::string id, std::string text, bool enabled = true);
  static std::shared_ptr<MenuItem> Check(std::string id, std::string text, bool checked, bool enabled = true);

  const std::string& Id() const { return id_; }
  bool IsCheck() const { return check_; }
  std::string Text() const;
  bool Enabled() const;
  bool Checked() const;  // False for a plain item.

  void SetText(std::string text);
  void SetEnabled(bool enabled);
  void SetChecked(bool checked);  // Ignored on a plain item.

  // For the body that shows the item: called after every change, on the changing thread.
  void Observe(ChangeHook hook);

  MenuItem(std::string id, bool check, std::string text, bool enabled, bool checked);

 private:
  struct State {
    std::string Text;
    bool Enabled = true;
    bool Checked = false;
    ChangeHook Hook;
  };
  void Changed();

  std::string id_;
  bool check_;
  Guarded<State> state_;
};

class Submenu;

struct Separator {};

using MenuEntry = std::variant<std::shared_ptr<MenuItem>, Separator, std::shared_ptr<Submenu>>;

class Submenu {
 public:
  Submenu(std::string title, std::vector<MenuEntry> entries);

  std::string Title() const;
  void SetTitle(std::string title);
  const std::vector<MenuEntry>& Entries() const { return entries_; }
  void Observe(ChangeHook hook);

 private:
  struct State {
    std::string Title;
    ChangeHook Hook;
  };
  std::vector<MenuEntry> entries_;
  Guarded<State> state_;
};

struct Menu {
  std::vector<MenuEntry> Entries;
};

// The item of `id` anywhere in the menu, submenus included; null when there is none.
std::shared_ptr<MenuItem> FindItem(const Menu& menu, std::string_view id);

struct TrayConfig {
  std::string Id;
  std::string Tooltip;
  bool UseDefaultIcon = true;
  frame::Menu Menu;
};

// A tray icon as the frame built it.
class TrayIcon {
 public:
  explicit TrayIcon(TrayConfig config);

  const std::string& Id() const { return id_; }
  const Menu& Items() const { return menu_; }
  bool HasIcon() const { return icon_; }
  std::string Tooltip() const;
  void SetTooltip(std::string text);
  void Observe(ChangeHook hook);

 private:
  struct State {
    std::string Tooltip;
    ChangeHook Hook;
  };
  std::string id_;
  bool icon_;
  Menu menu_;
  Guarded<State> state_;
};

}  // namespace qv::frame
