#include "os/open.h"

#include <atomic>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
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

class PipeServer final : public LocalServer {
 public:
  PipeServer(std::string path, std::function<void(std::string)> on_message)
      : path_(std::move(path)), on_message_(std::move(on_message)) {
    thread_ = std::thread([this] { Accept(); });
  }
  ~PipeServer() override { Close(); }

  void Close() override {
    if (closed_.exchange(true)) return;
    // A connection of our own wakes the waiting ConnectNamedPipe.
    SendLocal(path_, "").Ignore();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Accept() {
    const std::wstring name = PipeName(path_);
    while (!closed_) {
      HANDLE pipe =
          CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                           PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
      if (pipe == INVALID_HANDLE_VALUE) return;
      if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        CloseHandle(pipe);
        continue;
      }
      std::string message;
      char buffer[4096];
      DWORD got = 0;
      while (message.size() < 1 << 20 && ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) && got > 0)
        message.append(buffer, got);
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
      if (!closed_) on_message_(std::move(message));
    }
  }

  std::string path_;
  std::function<void(std::string)> on_message_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace

Status OpenWithDefaultHandler(std::string_view address) {
  const std::wstring target = ToWide(address);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return Errorf("cannot open {} (error {})", address, static_cast<int64_t>(result));
  return {};
}

Result<std::unique_ptr<LocalServer>> LocalServer::Serve(std::string path,
                                                        std::function<void(std::string)> on_message) {
  return std::unique_ptr<LocalServer>(std::make_unique<PipeServer>(std::move(path), std::move(on_message)));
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
