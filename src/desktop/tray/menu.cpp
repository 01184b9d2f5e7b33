#include "desktop/tray/menu.h"

#include "desktop/tray/text.h"
#include "dictation/models/catalogue.h"

namespace qv::tray {

void MenuItem::Change(const std::function<bool(ItemLook&)>& change) {
  if (!change(*look_.Lock())) return;
  const auto observer = observer_.Copy();
  if (observer) observer(*this);
}

void MenuItem::SetText(std::string text) {
  Change([&](ItemLook& look) {
    if (look.Text == text) return false;
    look.Text = std::move(text);
    return true;
  });
}

void MenuItem::SetEnabled(bool enabled) {
  Change([&](ItemLook& look) { return std::exchange(look.Enabled, enabled) != enabled; });
}

void MenuItem::SetChecked(bool checked) {
  Change([&](ItemLook& look) { return std::exchange(look.Checked, checked) != checked; });
}

void MenuItem::Observe(std::function<void(const MenuItem&)> observer) {
  *observer_.Lock() = std::move(observer);
}

namespace {

ItemPtr Item(std::string id, int row, bool enabled = true) {
  return std::make_shared<MenuItem>(std::move(id), ItemKind::kItem,
                                    ItemLook{.Text = std::string(TrayText("en", row)), .Enabled = enabled});
}

ItemPtr Check(std::string id, std::string_view label, bool checked) {
  return std::make_shared<MenuItem>(std::move(id), ItemKind::kCheck,
                                    ItemLook{.Text = std::string(label), .Checked = checked});
}

ItemPtr Separator() { return std::make_shared<MenuItem>("", ItemKind::kSeparator, ItemLook{}); }

ItemPtr Submenu(int row, const std::vector<std::pair<std::string, ItemPtr>>& items) {
  std::vector<ItemPtr> children;
  for (const auto& [code, item] : items) children.push_back(item);
  return std::make_shared<MenuItem>("", ItemKind::kSubmenu,
                                    ItemLook{.Text = std::string(TrayText("en", row))}, std::move(children));
}

}  // namespace

std::unique_ptr<TrayMenuState> BuildTrayMenu(std::string_view state_root) {
  auto state = std::make_unique<TrayMenuState>();
  state->Open = Item("open", kRowOpen);
  state->Status = Item("tasks", kRowStarting, false);
  state->Queue = Item("queue", kRowPauseQueue, false);
  state->Dictation = Item("dictation", kRowDictation);
  const std::string saved = dictation::models::SavedDictationLanguage(state_root).value_or("auto");
  for (const auto& language : dictation::models::Languages()) {
    state->DictationLanguages.emplace_back(
        language.Code, Check("lang:" + std::string(language.Code), language.Label, language.Code == saved));
  }
  state->DictationMenu = Submenu(kRowDictationLanguage, state->DictationLanguages);
  state->UiLanguages.emplace_back("", Check("ui:auto", TrayText("en", kRowAutoLanguage), true));
  for (const UiLanguage& language : UiLanguages()) {
    state->UiLanguages.emplace_back(language.Code,
                                    Check("ui:" + std::string(language.Code), language.Label, false));
  }
  state->UiMenu = Submenu(kRowInterfaceLanguage, state->UiLanguages);
  state->Quit = Item("quit", kRowQuit);
  state->Menu = {state->Open,   Separator(),          state->Status,    state->Queue, Separator(),
                 state->UiMenu, state->DictationMenu, state->Dictation, state->Quit};
  return state;
}

}  // namespace qv::tray
