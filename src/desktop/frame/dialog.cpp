/*
 * Builds the three dialog forms, which differ only in their buttons: InformDialog leaves
 * CancelLabel unset, the other two set it, and Kind stays kInfo until a caller changes it.
 */
#include "desktop/frame/dialog.h"

#include <utility>

namespace qv::frame {

MessageDialog InformDialog(std::string title, std::string message) {
  return {.Title = std::move(title), .Message = std::move(message)};
}

MessageDialog AskDialog(std::string title, std::string message) {
  return {.Title = std::move(title), .Message = std::move(message), .OkLabel = "Yes", .CancelLabel = "No"};
}

MessageDialog ConfirmDialog(std::string title, std::string message) {
  return {.Title = std::move(title), .Message = std::move(message), .OkLabel = "OK", .CancelLabel = "Cancel"};
}

}  // namespace qv::frame
