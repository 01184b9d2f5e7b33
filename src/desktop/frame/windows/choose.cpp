#include "desktop/frame/body.h"
#include "desktop/frame/windows.h"
#include "os/windows/win32.h"

namespace qv::frame {

std::unique_ptr<Body> ChooseBody() { return MakeWindowsBody(); }

void ShowFatalError(std::string_view title, std::string_view message) {
  // A program of the graphical subsystem started by the desktop or a task has no standard error at all.
  const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
  if (errors != nullptr && errors != INVALID_HANDLE_VALUE && GetFileType(errors) != FILE_TYPE_UNKNOWN) return;
  MessageBoxW(nullptr, os::ToWide(message).c_str(), os::ToWide(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace qv::frame
