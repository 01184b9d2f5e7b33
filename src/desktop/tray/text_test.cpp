/*
 * Checks the tray's text table, its task-count label and the recognition of language codes. The
 * first test walks the nine languages against the fourteen rows, so a missing translation fails
 * with its code and row. The others pin single strings, so changed wording or a looser match fails
 * on a literal.
 */
#include "desktop/tray/text.h"

#include "support/matchers.h"

namespace qv::tray {
namespace {

TEST(TrayTextTest, EveryLanguageHasEveryRowAndOtherCodesReadEnglish) {
  for (const UiLanguage& language : UiLanguages()) {
    for (int row = 0; row < kTrayRows; ++row) {
      EXPECT_FALSE(TrayText(language.Code, row).empty()) << language.Code << " " << row;
      if (language.Code != "en" && row != kRowStarting && row != kRowAutoLanguage) {
        // Only "Iniciando…" and "Automático (navegador)" are shared, by Spanish and Portuguese.
        EXPECT_NE(TrayText(language.Code, row), TrayText("en", row)) << language.Code << " " << row;
      }
    }
  }
  EXPECT_EQ(TrayText("pt-br", kRowOpen), "Open Quorvantelisk");
  EXPECT_EQ(TrayText("EN", kRowQuit), "Quit Quorvantelisk");
  EXPECT_EQ(TrayText("", kRowNotAnswering), "Dashboard not answering");
  EXPECT_EQ(TrayText("ar-AE", kRowInterfaceLanguage), "لغة الواجهة");
  EXPECT_EQ(TrayText("pt-BR", kRowOpen), "Abrir o Quorvantelisk");
  EXPECT_EQ(TrayText("en", kRowDictation), "On-device dictation for the console\u2026");
  // kTrayRows is 14, one past the last row number, 13, so the lookup must answer with an empty
  // text.
  EXPECT_EQ(TrayText("en", kTrayRows), "");
}

TEST(TrayTextTest, RunningTasksLabelCountsInTheLanguage) {
  EXPECT_EQ(RunningTasksLabel("de", 0), "Keine Aufgaben aktiv");
  EXPECT_EQ(RunningTasksLabel("de", 1), "1 Aufgabe aktiv");
  EXPECT_EQ(RunningTasksLabel("de", 12), "12 Aufgaben aktiv");
  EXPECT_EQ(RunningTasksLabel("ja", 3), "実行中のタスク: 3 件");
  // French is not among the nine, so the label falls back to English as the rows do.
  EXPECT_EQ(RunningTasksLabel("fr", 2), "2 tasks running");
  // The largest uint64_t, which shows that the count is neither narrowed nor printed as signed.
  EXPECT_EQ(RunningTasksLabel("ko", 18446744073709551615ULL), "실행 중인 작업 18446744073709551615개");
}

TEST(TrayTextTest, OnlyTheNineCodesAreInterfaceLanguages) {
  EXPECT_EQ(NormaliseUiLanguage("zh-CN"), "zh-CN");
  EXPECT_EQ(NormaliseUiLanguage("fr"), "");
  EXPECT_EQ(NormaliseUiLanguage("DE"), "");
  EXPECT_EQ(NormaliseUiLanguage(" de"), "");
  EXPECT_EQ(UiLanguages().front().Code, "en");
  EXPECT_EQ(UiLanguages().back().Label, "العربية (الإمارات)");
}

}  // namespace
}  // namespace qv::tray
