#pragma once

#include <functional>
#include <optional>
#include <string>

// Message dialogs. A dialog never blocks its caller: the answer comes later through a callback, on the
// frame's event-loop thread.
namespace qv::frame {

enum class DialogKind { kInfo, kWarning, kError };

struct MessageDialog {
  std::string Title;
  std::string Message;
  DialogKind Kind = DialogKind::kInfo;
  // The confirming button, and the refusing one; without a refusing button the dialog only informs.
  std::string OkLabel = "OK";
  std::optional<std::string> CancelLabel;
};

// The three forms that the script interface offers: message (OK), ask (Yes, No), confirm (OK, Cancel).
MessageDialog InformDialog(std::string title, std::string message);
MessageDialog AskDialog(std::string title, std::string message);
MessageDialog ConfirmDialog(std::string title, std::string message);

// True when the confirming button was chosen; false for the other button or a dialog closed otherwise.
using DialogAnswer = std::function<void(bool confirmed)>;

}  // namespace qv::frame
