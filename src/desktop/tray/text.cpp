/*
 * Holds the tray's texts as one column per language and looks them up by language and row. Every
 * lookup goes through TrayText, which picks the column by exact code and falls back to English for
 * an unknown language or an empty text. The tables are constants, so the returned views stay valid
 * for the life of the program.
 */
#include "desktop/tray/text.h"

#include <algorithm>

#include "base/text.h"

namespace qv::tray {
namespace {

using Column = std::array<std::string_view, kTrayRows>;

// A text's position is its row number, so all columns must keep this order, and a new row goes
// into each at the same place. Too many texts fail to compile; too few leave empty views at the
// end, which TrayText answers in English.
constexpr Column kEnglish = {
    "Open Quorvantelisk",
    "Starting…",
    "Pause queue",
    "Resume queue",
    "Quorvantelisk {v} is available — run this to update:",
    "On-device dictation for the console…",
    "Dictation language",
    "Interface language",
    "Auto (browser)",
    "Quit Quorvantelisk",
    "Dashboard not answering",
    "No tasks running",
    "1 task running",
    "{n} tasks running",
};

constexpr Column kGerman = {
    "Quorvantelisk öffnen",
    "Wird gestartet…",
    "Warteschlange anhalten",
    "Warteschlange fortsetzen",
    "Quorvantelisk {v} ist verfügbar — zum Aktualisieren ausführen:",
    "Diktat auf dem Gerät für die Konsole…",
    "Diktiersprache",
    "Oberflächensprache",
    "Automatisch (Browser)",
    "Quorvantelisk beenden",
    "Dashboard antwortet nicht",
    "Keine Aufgaben aktiv",
    "1 Aufgabe aktiv",
    "{n} Aufgaben aktiv",
};

// In the task rows the number follows a colon, so the wording fits every count without the Russian
// plural forms: 2 and 5 read alike.
constexpr Column kRussian = {
    "Открыть Quorvantelisk",
    "Запуск…",
    "Приостановить очередь",
    "Возобновить очередь",
    "Доступна Quorvantelisk {v} — выполните это для обновления:",
    "Диктовка на устройстве для консоли…",
    "Язык диктовки",
    "Язык интерфейса",
    "Авто (браузер)",
    "Выйти из Quorvantelisk",
    "Панель не отвечает",
    "Нет выполняемых задач",
    "Выполняется задач: 1",
    "Выполняется задач: {n}",
};

constexpr Column kSpanish = {
    "Abrir Quorvantelisk",
    "Iniciando…",
    "Pausar cola",
    "Reanudar cola",
    "Quorvantelisk {v} está disponible — ejecute esto para actualizar:",
    "Dictado en el dispositivo para la consola…",
    "Idioma del dictado",
    "Idioma de la interfaz",
    "Automático (navegador)",
    "Salir de Quorvantelisk",
    "El panel no responde",
    "No hay tareas en ejecución",
    "1 tarea en ejecución",
    "{n} tareas en ejecución",
};

constexpr Column kPortuguese = {
    "Abrir o Quorvantelisk",
    "Iniciando…",
    "Pausar fila",
    "Retomar fila",
    "Quorvantelisk {v} está disponível — execute isto para atualizar:",
    "Ditado no dispositivo para o console…",
    "Idioma do ditado",
    "Idioma da interface",
    "Automático (navegador)",
    "Sair do Quorvantelisk",
    "O painel não está respondendo",
    "Nenhuma tarefa em execução",
    "1 tarefa em execução",
    "{n} tarefas em execução",
};

constexpr Column kChinese = {
    "打开 Quorvantelisk",
    "正在启动…",
    "暂停队列",
    "恢复队列",
    "Quorvantelisk {v} 已发布 — 运行以下命令进行更新:",
    "为控制台启用设备端听写…",
    "听写语言",
    "界面语言",
    "自动（浏览器）",
    "退出 Quorvantelisk",
    "仪表板无响应",
    "没有正在运行的任务",
    "1 个任务正在运行",
    "{n} 个任务正在运行",
};

constexpr Column kJapanese = {
    "Quorvantelisk を開く",
    "起動中…",
    "キューを一時停止",
    "キューを再開",
    "Quorvantelisk {v} が利用可能です — 更新するには次を実行してください:",
    "コンソール用のオンデバイス音声入力…",
    "音声入力の言語",
    "表示言語",
    "自動（ブラウザー）",
    "Quorvantelisk を終了",
    "ダッシュボードが応答しません",
    "実行中のタスクはありません",
    "実行中のタスク: 1 件",
    "実行中のタスク: {n} 件",
};

// The particle after {v} depends on the sound before it, so both forms are written out.
constexpr Column kKorean = {
    "Quorvantelisk 열기",
    "시작하는 중…",
    "대기열 일시 중지",
    "대기열 재개",
    "Quorvantelisk {v}을(를) 사용할 수 있습니다 — 업데이트하려면 다음을 실행하십시오:",
    "콘솔용 온디바이스 받아쓰기…",
    "받아쓰기 언어",
    "인터페이스 언어",
    "자동(브라우저)",
    "Quorvantelisk 종료",
    "대시보드가 응답하지 않음",
    "실행 중인 작업 없음",
    "실행 중인 작업 1개",
    "실행 중인 작업 {n}개",
};

// The count follows a colon here too, which avoids the Arabic number forms.
constexpr Column kArabic = {
    "فتح Quorvantelisk",
    "جارٍ البدء…",
    "إيقاف قائمة الانتظار مؤقتًا",
    "استئناف قائمة الانتظار",
    "يتوفر Quorvantelisk {v} — شغّل هذا للتحديث:",
    "الإملاء على الجهاز لوحدة التحكم…",
    "لغة الإملاء",
    "لغة الواجهة",
    "تلقائي (المتصفح)",
    "إنهاء Quorvantelisk",
    "لوحة التحكم لا تستجيب",
    "لا توجد مهام قيد التشغيل",
    "المهام قيد التشغيل: 1",
    "المهام قيد التشغيل: {n}",
};

// This is the order of the interface language submenu, after its automatic entry. A code added
// here also needs a column in ColumnOf, or its texts come out in English.
constexpr std::array<UiLanguage, 9> kUiLanguages = {{
    {"en", "English"},
    {"es", "Español"},
    {"pt-BR", "Português (Brasil)"},
    {"ru", "Русский"},
    {"de", "Deutsch"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"zh-CN", "简体中文"},
    {"ar-AE", "العربية (الإمارات)"},
}};

const Column& ColumnOf(std::string_view language) {
  // English has no entry: "en", the empty code and unknown codes all run through the loop to the
  // return below.
  static constexpr std::array<std::pair<std::string_view, const Column*>, 8> kColumns = {{
      {"es", &kSpanish},
      {"ru", &kRussian},
      {"de", &kGerman},
      {"ja", &kJapanese},
      {"ko", &kKorean},
      {"pt-BR", &kPortuguese},
      {"zh-CN", &kChinese},
      {"ar-AE", &kArabic},
  }};
  for (const auto& [code, column] : kColumns) {
    if (code == language) return *column;
  }
  return kEnglish;
}

}  // namespace

const std::array<UiLanguage, 9>& UiLanguages() { return kUiLanguages; }

// The match is exact and case-sensitive: "pt-BR" is accepted, "pt" and "pt-br" are not.
bool IsUiLanguage(std::string_view code) {
  return std::ranges::any_of(kUiLanguages, [&](const UiLanguage& language) { return language.Code == code; });
}

// Turns an unknown code into the empty one, which the menu uses for automatic.
std::string NormaliseUiLanguage(std::string_view code) {
  return IsUiLanguage(code) ? std::string(code) : std::string();
}

std::string_view TrayText(std::string_view language, int row) {
  // Checked before the array is indexed; a row outside the table gives an empty text.
  if (row < 0 || row >= kTrayRows) return "";
  const std::string_view text = ColumnOf(language)[row];
  return text.empty() ? kEnglish[row] : text;
}

std::string RunningTasksLabel(std::string_view language, uint64_t count) {
  if (count == 0) return std::string(TrayText(language, kRowNoTasks));
  if (count == 1) return std::string(TrayText(language, kRowOneTask));
  // The row must contain "{n}" literally for the count to show: "{n} Aufgaben aktiv" with 3
  // becomes "3 Aufgaben aktiv". Zero and one have rows of their own above.
  return ReplaceAll(TrayText(language, kRowTasks), "{n}", std::to_string(count));
}

}  // namespace qv::tray
