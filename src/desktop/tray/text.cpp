#include "desktop/frame/tray_text.h"

#include "base/text.h"

namespace qv::frame {

std::string_view TrayText(std::string_view /*language*/, int number) {
  switch (number) {
    case 2:
      return "Pause queue";
    case 3:
      return "Resume queue";
    case 4:
      return "Quorvantelisk {v} is available — run this to update:";
    case 10:
      return "Dashboard not answering";
    case 11:
      return "No tasks running";
    case 12:
      return "1 task running";
    case 13:
      return "{n} tasks running";
    default:
      return "";
  }
}

std::string RunningTasksLabel(std::string_view language, uint64_t count) {
  if (count == 0) return std::string(TrayText(language, 11));
  if (count == 1) return std::string(TrayText(language, 12));
  return ReplaceAll(TrayText(language, 13), "{n}", std::to_string(count));
}

}  // namespace qv::frame
