/*
 * Holds the state of menu items, submenus and the tray icon, and tells whoever shows them about
 * changes. A setter stores the new value under the object's lock, lets the lock go, then calls the
 * registered hook on the calling thread. Ids and entries are set at construction and have no
 * setter, so they are read without the lock.
 */
#include "desktop/frame/menu.h"

#include <utility>

namespace qv::frame {

MenuItem::MenuItem(std::string id, bool check, std::string text, bool enabled, bool checked)
    : id_(std::move(id)), check_(check) {
  auto state = state_.Lock();
  state->Text = std::move(text);
  state->Enabled = enabled;
  // A plain item stays unchecked whatever the caller passed.
  state->Checked = check && checked;
}

std::shared_ptr<MenuItem> MenuItem::Plain(std::string id, std::string text, bool enabled) {
  return std::make_shared<MenuItem>(std::move(id), false, std::move(text), enabled, false);
}

std::shared_ptr<MenuItem> MenuItem::Check(std::string id, std::string text, bool checked, bool enabled) {
  return std::make_shared<MenuItem>(std::move(id), true, std::move(text), enabled, checked);
}

std::string MenuItem::Text() const { return state_.Lock()->Text; }
bool MenuItem::Enabled() const { return state_.Lock()->Enabled; }
bool MenuItem::Checked() const { return state_.Lock()->Checked; }

void MenuItem::SetText(std::string text) {
  // The lock ends with this statement, which matters because Changed takes it again.
  state_.Lock()->Text = std::move(text);
  Changed();
}

void MenuItem::SetEnabled(bool enabled) {
  state_.Lock()->Enabled = enabled;
  Changed();
}

void MenuItem::SetChecked(bool checked) {
  if (!check_) return;
  state_.Lock()->Checked = checked;
  Changed();
}

// Keeps one hook: a new one replaces the last, and an empty one ends the calls. It is not called
// on registration, so the observer has to read the present state itself. A change already under
// way may still call the old hook from its copy.
void MenuItem::Observe(ChangeHook hook) { state_.Lock()->Hook = std::move(hook); }

void MenuItem::Changed() {
  // The hook is called outside the lock: the body reads the item's state back.
  const ChangeHook hook = state_.Lock()->Hook;
  if (hook) hook();
}

Submenu::Submenu(std::string title, std::vector<MenuEntry> entries) : entries_(std::move(entries)) {
  state_.Lock()->Title = std::move(title);
}

std::string Submenu::Title() const { return state_.Lock()->Title; }

void Submenu::SetTitle(std::string title) {
  ChangeHook hook;
  {
    // The block ends the lock before the hook runs, so that the hook can call Title without
    // blocking on it.
    auto state = state_.Lock();
    state->Title = std::move(title);
    hook = state->Hook;
  }
  if (hook) hook();
}

void Submenu::Observe(ChangeHook hook) { state_.Lock()->Hook = std::move(hook); }

namespace {

// Searches depth first in menu order, so with a duplicate id the first one met wins: an item
// inside a submenu comes before one listed after that submenu. Separators match neither branch and
// are passed over.
std::shared_ptr<MenuItem> FindIn(const std::vector<MenuEntry>& entries, std::string_view id) {
  for (const MenuEntry& entry : entries) {
    if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) {
      if ((*item)->Id() == id) return *item;
    } else if (const auto* sub = std::get_if<std::shared_ptr<Submenu>>(&entry)) {
      if (auto found = FindIn((*sub)->Entries(), id)) return found;
    }
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<MenuItem> FindItem(const Menu& menu, std::string_view id) { return FindIn(menu.Entries, id); }

TrayIcon::TrayIcon(TrayConfig config)
    : id_(std::move(config.Id)), icon_(config.UseDefaultIcon), menu_(std::move(config.Menu)) {
  // Only the id and the menu were moved out of `config` above, so the tooltip is still intact
  // here.
  state_.Lock()->Tooltip = std::move(config.Tooltip);
}

std::string TrayIcon::Tooltip() const { return state_.Lock()->Tooltip; }

void TrayIcon::SetTooltip(std::string text) {
  ChangeHook hook;
  {
    auto state = state_.Lock();
    state->Tooltip = std::move(text);
    hook = state->Hook;
  }
  if (hook) hook();
}

void TrayIcon::Observe(ChangeHook hook) { state_.Lock()->Hook = std::move(hook); }

}  // namespace qv::frame
