#include "desktop/frame/instance.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "os/env.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/open.h"

namespace qv::frame {
namespace {

struct HandOver {
  std::vector<std::string> Args;
  std::string Folder;

  static void Fields(auto& self, auto&& field) {
    field("args", self.Args);
    field("folder", self.Folder);
  }
};

// Hands `start` to the instance that holds the lock at `lock_path` and listens at `socket_path`: the error
// kErrHandedOver once it took it, else why it could not.
qv::Error HandOverTo(const std::string& lock_path, const std::string& socket_path, const SecondStart& start) {
  const std::string message = json::Encode(HandOver{.Args = start.Args, .Folder = start.Folder});
  // The running instance may have taken the lock a moment ago and not listen yet.
  Status sent = os::SendLocal(socket_path, message);
  for (int attempt = 0; !sent && attempt < 20; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sent = os::SendLocal(socket_path, message);
  }
  if (!sent) return sent.error().Wrap("another instance holds {} but does not answer", lock_path);
  return qv::Error(kErrHandedOver);
}

}  // namespace

struct InstanceLock::Impl {
  std::mutex Mutex;
  std::optional<os::File> Lock;
  std::unique_ptr<os::LocalServer> Server;
  std::optional<os::File> EarlierLock;
  std::unique_ptr<os::LocalServer> EarlierServer;
};

InstancePlace PlaceInstance(std::string_view run_dir, std::string_view name) {
  const std::string runtime = os::UserRuntimeDir();
  if (!runtime.empty()) {
    InstancePlace place{.Folder = path::Join(runtime, name),
                        .Name = crypto::Sha256Hex(run_dir).substr(0, 16)};
    // A socket's path has a short limit, which a deep runtime folder could pass.
    const bool fits = path::Join(place.Folder, place.Name + ".sock").size() <= os::kLocalServerPathMax;
    if (fits && os::MkdirAll(place.Folder, os::kPrivateDir)) {
      place.EarlierFolder = std::string(run_dir);
      place.EarlierName = std::string(name);
      return place;
    }
  }
  return {.Folder = std::string(run_dir), .Name = std::string(name)};
}

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
  const std::scoped_lock lock(impl_->Mutex);
  for (std::unique_ptr<os::LocalServer>* server : {&impl_->Server, &impl_->EarlierServer}) {
    if (*server) (*server)->Close();
    server->reset();
  }
  impl_->Lock.reset();
  impl_->EarlierLock.reset();
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(std::string run_dir, std::string name,
                                                            const SecondStart& start,
                                                            SecondStartHandler on_start) {
  return Acquire(InstancePlace{.Folder = std::move(run_dir), .Name = std::move(name)}, start,
                 std::move(on_start));
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const InstancePlace& place,
                                                            const SecondStart& start,
                                                            SecondStartHandler on_start) {
  TRY(os::MkdirAll(place.Folder).Wrap("cannot make the run folder {}", place.Folder));
  const std::string lock_path = path::Join(place.Folder, place.Name + ".lock");
  const std::string socket_path = path::Join(place.Folder, place.Name + ".sock");
  os::File file =
      TRY(os::File::Open(lock_path, os::Access::kWrite, os::Creation::kOpenOrCreate, os::kPrivateFile)
              .Wrap("cannot open {}", lock_path));
  const bool mine = TRY(file.TryLock().Wrap("cannot lock {}", lock_path));
  if (!mine) return HandOverTo(lock_path, socket_path, start);
  auto impl = std::make_unique<Impl>();
  impl->Lock = std::move(file);

  // A state root's first start makes the run folder, as the boot would a moment later, so that an earlier
  // build started meanwhile finds its lock held. One that cannot be made is left to the boot to report.
  const std::string earlier_lock = path::Join(place.EarlierFolder, place.EarlierName + ".lock");
  const std::string earlier_socket = path::Join(place.EarlierFolder, place.EarlierName + ".sock");
  if (!place.EarlierFolder.empty() && os::MkdirAll(place.EarlierFolder)) {
    if (auto earlier =
            os::File::Open(earlier_lock, os::Access::kWrite, os::Creation::kOpenOrCreate, os::kPrivateFile)) {
      const Result<bool> held = earlier->TryLock();
      // This start's own lock is given up with `impl`.
      if (held && !*held) return HandOverTo(earlier_lock, earlier_socket, start);
      if (held) impl->EarlierLock = std::move(*earlier);
    }
  }

  const auto heard = [on_start = std::move(on_start)](std::string message) {
    // An empty message is the server's own wake-up; a text that is no hand-over still counts as a start.
    if (message.empty()) return;
    auto handed = json::Decode<HandOver>(message);
    if (on_start)
      on_start(handed ? SecondStart{.Args = handed->Args, .Folder = handed->Folder} : SecondStart{});
  };
  impl->Server = TRY(os::LocalServer::Serve(socket_path, heard));
  if (impl->EarlierLock) {
    // A socket's path there may be too long, which only an earlier build's start would have met anyway.
    if (auto server = os::LocalServer::Serve(earlier_socket, heard)) impl->EarlierServer = std::move(*server);
  }
  return std::make_unique<InstanceLock>(std::move(impl));
}

}  // namespace qv::frame
