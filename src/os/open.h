#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "os/system.h"

namespace qv::os {

// Opens an address or a path with the user's default handler, started apart from this process (xdg-open;
// ShellExecuteW on Windows). Failing to start the handler is the error; what it does afterwards is not
// waited for.
Status OpenWithDefaultHandler(std::string_view address);

// The longest path that a LocalServer can serve at.
inline constexpr size_t kLocalServerPathMax = kWindows ? 32767 : 107;

// Receives short messages from other processes of this user on this machine: a Unix-domain socket at
// `path`, or on Windows a named pipe named after it. Each connection is one message, read until the
// sender closes, and handed to `on_message` on the server's own thread; a sender that takes longer than
// 2 s is dropped. On Windows a pipe of that name that another process made first is refused.
class LocalServer {
 public:
  static Result<std::unique_ptr<LocalServer>> Serve(std::string path,
                                                    std::function<void(std::string)> on_message);
  virtual ~LocalServer() = default;
  // Stops serving and removes the socket; idempotent.
  virtual void Close() = 0;
};

// The name by which other processes reach the LocalServer at `path`: the socket's path, or on Windows the
// pipe's name.
std::string LocalServerName(const std::string& path);

// Sends one message to the LocalServer at `path`; fails when none listens there.
Status SendLocal(const std::string& path, std::string_view message);

}  // namespace qv::os
