#include "os/open.h"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "os/error.h"
#include "os/windows/win32.h"

// The system's headers need <windows.h> first.
#include <shellapi.h>

namespace qv::os {
namespace {

// A pipe's name cannot hold the path's separators: it is named after the path's digest, which keeps one
// user's folders apart.
std::wstring PipeName(const std::string& path) {
  return ToWide(fmt::format(R"(\\.\pipe\quorvantelisk-{})", crypto::Sha256Hex(path).substr(0, 32)));
}

// How long one sender may take to write its message and close; a peer that connects and stays silent is
// dropped then, as on Unix.
constexpr DWORD kMessageLimitMs = 2000;
constexpr size_t kMessageMax = 1 << 20;

Result<Handle> MakeEvent() {
  Handle event = Own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return LastError("event");
  return event;
}

// One instance of the pipe. Only the first of the name asks to be the first: a pipe of that name that
// another process made before us is refused, so that nobody else hears the hand-over. Later instances are
// made while an earlier one is still open, so the name never lapses and never needs the flag again.
Result<Handle> MakeInstance(const std::wstring& name, bool first) {
  const DWORD mode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  Handle pipe = Own(CreateNamedPipeW(
      name.c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  const auto taken = [&] { return Errorf("another process already serves the pipe {}", FromWide(name)); };
  if (!pipe) return first && GetLastError() == ERROR_ACCESS_DENIED ? taken() : LastError("pipe");
  // Not every system keeps to the flag; an instance of somebody else's beside ours says the same.
  DWORD instances = 0;
  if (first && GetNamedPipeHandleStateW(Raw(pipe), nullptr, &instances, nullptr, nullptr, nullptr, 0) &&
      instances > 1)
    return taken();
  return pipe;
}

class PipeServer final : public LocalServer {
 public:
  PipeServer(std::wstring name, Handle first, Handle stop, std::function<void(std::string)> on_message)
      : name_(std::move(name)), stop_(std::move(stop)), on_message_(std::move(on_message)) {
    thread_ = std::thread([this, first = std::move(first)]() mutable { Serve(std::move(first)); });
  }
  ~PipeServer() override { Close(); }

  void Close() override {
    if (closed_.exchange(true)) return;
    SetEvent(Raw(stop_));
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Outcome {
    bool Completed = false;  // False when Close or the limit came first.
    DWORD Transferred = 0;
    DWORD Error = 0;  // Of a completed operation that failed.
  };

  // Waits for the overlapped operation on `pipe` until it completes, Close is called, or `limit` passes.
  // One that did not complete is cancelled and waited for, since the system writes into `overlapped`
  // until it ends.
  Outcome Await(HANDLE pipe, OVERLAPPED& overlapped, DWORD limit) {
    const HANDLE events[2] = {overlapped.hEvent, Raw(stop_)};
    Outcome outcome{.Completed = WaitForMultipleObjects(2, events, FALSE, limit) == WAIT_OBJECT_0};
    if (!outcome.Completed) CancelIo(pipe);
    if (!GetOverlappedResult(pipe, &overlapped, &outcome.Transferred, TRUE)) outcome.Error = GetLastError();
    return outcome;
  }

  // Waits for a sender on `pipe`; false when none came, Close among the reasons.
  bool Connect(HANDLE pipe, HANDLE event) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    ResetEvent(event);
    if (ConnectNamedPipe(pipe, &overlapped)) return true;
    switch (GetLastError()) {
      case ERROR_PIPE_CONNECTED:
      // A sender that has already written and closed: what it wrote is still there to read.
      case ERROR_NO_DATA:
        return true;
      case ERROR_IO_PENDING: {
        const Outcome connected = Await(pipe, overlapped, INFINITE);
        return connected.Completed && connected.Error == 0;
      }
      default:
        return false;
    }
  }

  // The sender's message, read until it closes; none when it is not done within the limit.
  std::optional<std::string> Read(HANDLE pipe, HANDLE event) {
    std::string message;
    char buffer[4096];
    const ULONGLONG deadline = GetTickCount64() + kMessageLimitMs;
    while (message.size() < kMessageMax) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return std::nullopt;
      OVERLAPPED overlapped{};
      overlapped.hEvent = event;
      ResetEvent(event);
      Outcome read{.Completed = true};
      if (!ReadFile(pipe, buffer, sizeof(buffer), &read.Transferred, &overlapped)) {
        read.Error = GetLastError();
        if (read.Error == ERROR_IO_PENDING)
          read = Await(pipe, overlapped, static_cast<DWORD>(deadline - now));
      }
      if (!read.Completed) return std::nullopt;
      // The sender closed: the message is whole.
      if (read.Error == ERROR_BROKEN_PIPE || (read.Error == 0 && read.Transferred == 0)) break;
      if (read.Error != 0 && read.Error != ERROR_MORE_DATA) return std::nullopt;
      message.append(buffer, read.Transferred);
    }
    return message;
  }

  void Serve(Handle current) {
    auto event = MakeEvent();
    if (!event) return;
    while (!closed_) {
      if (!Connect(Raw(current), Raw(*event))) {
        // A sender that left before it was seen; the instance serves the next one after a pause.
        DisconnectNamedPipe(Raw(current));
        WaitForSingleObject(Raw(stop_), 50);
        continue;
      }
      // The next instance exists before this one goes, so that the name stays ours.
      auto next = MakeInstance(name_, false);
      std::optional<std::string> message = Read(Raw(current), Raw(*event));
      DisconnectNamedPipe(Raw(current));
      if (message && !closed_) on_message_(std::move(*message));
      // Without a second instance this one serves again.
      if (next) current = std::move(*next);
    }
  }

  std::wstring name_;
  Handle stop_;
  std::function<void(std::string)> on_message_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace

std::string LocalServerName(const std::string& path) { return FromWide(PipeName(path)); }

Status OpenWithDefaultHandler(std::string_view address) {
  const std::wstring target = ToWide(address);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return Errorf("cannot open {} (error {})", address, static_cast<int64_t>(result));
  return {};
}

Result<std::unique_ptr<LocalServer>> LocalServer::Serve(std::string path,
                                                        std::function<void(std::string)> on_message) {
  std::wstring name = PipeName(path);
  // Made here, so that a sender finds the pipe as soon as this returns and a name taken by another
  // process is this call's error.
  Handle first = TRY(MakeInstance(name, true).Wrap("cannot serve {}", path));
  Handle stop = TRY(MakeEvent());
  return std::unique_ptr<LocalServer>(std::make_unique<PipeServer>(std::move(name), std::move(first),
                                                                   std::move(stop), std::move(on_message)));
}

Status SendLocal(const std::string& path, std::string_view message) {
  const std::wstring name = PipeName(path);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 50; ++attempt) {
    pipe = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
    WaitNamedPipeW(name.c_str(), 100);
  }
  if (pipe == INVALID_HANDLE_VALUE) return Errorf("nobody listens on {}", path);
  DWORD wrote = 0;
  const bool ok =
      message.empty() || WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &wrote, nullptr);
  CloseHandle(pipe);
  if (!ok) return Errorf("cannot write to {}", path);
  return {};
}

}  // namespace qv::os
