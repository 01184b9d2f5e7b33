/*
 * Builds the tray menu in its starting state: English labels, the saved dictation language checked
 * and the interface language on automatic. Items are shared pointers held both by the state's
 * fields and by the menu entries, so a change made through a field reaches the item in the menu.
 */
#include "desktop/tray/menu.h"

#include "desktop/tray/text.h"
#include "dictation/models/catalogue.h"

namespace qv::tray {
namespace {

ItemPtr Item(std::string id, int row, bool enabled = true) {
  return frame::MenuItem::Plain(std::move(id), std::string(TrayText("en", row)), enabled);
}

ItemPtr Check(std::string id, std::string_view label, bool checked) {
  return frame::MenuItem::Check(std::move(id), std::string(label), checked);
}

// The codes are dropped here; they stay in the caller's list, which shares the same items.
std::shared_ptr<frame::Submenu> Submenu(int row, const std::vector<std::pair<std::string, ItemPtr>>& items) {
  std::vector<frame::MenuEntry> entries;
  for (const auto& [code, item] : items) entries.emplace_back(item);
  return std::make_shared<frame::Submenu>(std::string(TrayText("en", row)), std::move(entries));
}

}  // namespace

std::unique_ptr<TrayMenuState> BuildTrayMenu(std::string_view state_root) {
  auto state = std::make_unique<TrayMenuState>();
  state->Open = Item("open", kRowOpen);
  // Disabled: this row shows a status text and starts as "Starting…".
  state->Status = Item("tasks", kRowStarting, false);
  state->Queue = Item("queue", kRowPauseQueue, false);
  state->Dictation = Item("dictation", kRowDictation);
  // A saved code that is not in the catalogue leaves every language unchecked.
  const std::string saved = dictation::models::SavedDictationLanguage(state_root).value_or("auto");
  for (const auto& language : dictation::models::Languages()) {
    state->DictationLanguages.emplace_back(
        language.Code, Check("lang:" + std::string(language.Code), language.Label, language.Code == saved));
  }
  state->DictationMenu = Submenu(kRowDictationLanguage, state->DictationLanguages);
  // The empty code stands for automatic, but its item id is "ui:auto". The "ui:" and "lang:"
  // prefixes keep the ids apart where both lists hold the same code.
  state->UiLanguages.emplace_back("", Check("ui:auto", TrayText("en", kRowAutoLanguage), true));
  for (const UiLanguage& language : UiLanguages()) {
    state->UiLanguages.emplace_back(language.Code,
                                    Check("ui:" + std::string(language.Code), language.Label, false));
  }
  state->UiMenu = Submenu(kRowInterfaceLanguage, state->UiLanguages);
  state->Quit = Item("quit", kRowQuit);
  state->Menu.Entries = {state->Open,          frame::Separator{}, state->Status,
                         state->Queue,         frame::Separator{}, state->UiMenu,
                         state->DictationMenu, state->Dictation,   state->Quit};
  return state;
}

}  // namespace qv::tray
