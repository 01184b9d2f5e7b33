#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The tray's texts in the dashboard's nine interface languages.
namespace qv::tray {

// The rows of the message table; their numbers are part of the interface.
enum TrayRow : int {
  kRowOpen = 0,
  kRowStarting = 1,
  kRowPauseQueue = 2,
  kRowResumeQueue = 3,
  kRowUpdateNotice = 4,
  kRowDictation = 5,
  kRowDictationLanguage = 6,
  kRowInterfaceLanguage = 7,
  kRowAutoLanguage = 8,
  kRowQuit = 9,
  kRowNotAnswering = 10,
  kRowNoTasks = 11,
  kRowOneTask = 12,
  kRowTasks = 13,
};
inline constexpr int kTrayRows = 14;

struct UiLanguage {
  std::string_view Code;
  // In the language itself.
  std::string_view Label;
};

// In menu order. The empty code, or any text not among them, is the automatic choice, shown in English.
const std::array<UiLanguage, 9>& UiLanguages();
bool IsUiLanguage(std::string_view code);
// The code when it is one of the nine, else the empty code.
std::string NormaliseUiLanguage(std::string_view code);

// The text of `row` in `language`, chosen by exact comparison: every other code reads English. Empty for
// a row outside the table.
std::string_view TrayText(std::string_view language, int row);

// "No tasks running", "1 task running" or "<n> tasks running", in `language`.
std::string RunningTasksLabel(std::string_view language, uint64_t count);

}  // namespace qv::tray
