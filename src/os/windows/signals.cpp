#include "os/signals.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "os/error.h"
#include "os/windows/win32.h"

namespace qv::os {
namespace {

// A console handler has no argument of ours. Windows calls it on a thread made for the event.
std::mutex mutex;
StopSignals::Callback current;

bool Notify(std::string_view name) {
  const std::scoped_lock lock(mutex);
  if (current) current(name);
  return current != nullptr;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return Notify("interrupt");
  // The process ends as soon as this returns, so it waits, for main() or for the system's time limit.
  if ((event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) && Notify("terminated")) ::Sleep(INFINITE);
  return FALSE;
}

}  // namespace

class StopSignals::Hook {
 public:
  ~Hook() {
    const std::scoped_lock lock(mutex);
    current = nullptr;
  }
};

Result<StopSignals> StopSignals::Watch(Callback on_stop) {
  static const Status installed =
      SetConsoleCtrlHandler(OnConsoleEvent, TRUE) ? Status() : LastError("watch console events");
  TRY(installed);
  const std::scoped_lock lock(mutex);
  if (current) return Errorf("stop signals are already being watched");
  current = std::move(on_stop);
  return StopSignals(std::make_unique<Hook>());
}

StopSignals::StopSignals(std::unique_ptr<Hook> hook) : hook_(std::move(hook)) {}
StopSignals::StopSignals(StopSignals&&) noexcept = default;
StopSignals& StopSignals::operator=(StopSignals&&) noexcept = default;
StopSignals::~StopSignals() = default;

void IgnoreBrokenPipes() {}

}  // namespace qv::os
