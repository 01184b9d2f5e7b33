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

}  // namespace

struct InstanceLock::Impl {
  std::mutex Mutex;
  std::optional<os::File> Lock;
  std::unique_ptr<os::LocalServer> Server;
};

InstancePlace PlaceInstance(std::string_view run_dir, std::string_view name) {
  const std::string runtime = os::UserRuntimeDir();
  if (!runtime.empty()) {
    InstancePlace place{.Folder = path::Join(runtime, name),
                        .Name = crypto::Sha256Hex(run_dir).substr(0, 16)};
    // A socket's path has a short limit, which a deep runtime folder could pass.
    const bool fits = path::Join(place.Folder, place.Name + ".sock").size() <= os::kLocalServerPathMax;
    if (fits && os::MkdirAll(place.Folder, os::kPrivateDir)) return place;
  }
  return {.Folder = std::string(run_dir), .Name = std::string(name)};
}

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
  const std::scoped_lock lock(impl_->Mutex);
  if (impl_->Server) impl_->Server->Close();
  impl_->Server.reset();
  impl_->Lock.reset();
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(std::string run_dir, std::string name,
                                                            const SecondStart& start,
                                                            SecondStartHandler on_start) {
  TRY(os::MkdirAll(run_dir).Wrap("cannot make the run folder {}", run_dir));
  const std::string lock_path = path::Join(run_dir, name + ".lock");
  const std::string socket_path = path::Join(run_dir, name + ".sock");
  os::File file =
      TRY(os::File::Open(lock_path, os::Access::kWrite, os::Creation::kOpenOrCreate, os::kPrivateFile)
              .Wrap("cannot open {}", lock_path));
  const bool mine = TRY(file.TryLock().Wrap("cannot lock {}", lock_path));
  if (!mine) {
    const std::string message = json::Encode(HandOver{.Args = start.Args, .Folder = start.Folder});
    // The running instance may have taken the lock a moment ago and not listen yet.
    Status sent = os::SendLocal(socket_path, message);
    for (int attempt = 0; !sent && attempt < 20; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sent = os::SendLocal(socket_path, message);
    }
    TRY(std::move(sent).Wrap("another instance holds {} but does not answer", lock_path));
    return qv::Error(kErrHandedOver);
  }
  auto impl = std::make_unique<Impl>();
  impl->Lock = std::move(file);
  impl->Server =
      TRY(os::LocalServer::Serve(socket_path, [on_start = std::move(on_start)](std::string message) {
        // An empty message is the server's own wake-up; a text that is no hand-over still counts as a start.
        if (message.empty()) return;
        auto handed = json::Decode<HandOver>(message);
        if (on_start)
          on_start(handed ? SecondStart{.Args = handed->Args, .Folder = handed->Folder} : SecondStart{});
      }));
  return std::make_unique<InstanceLock>(std::move(impl));
}

}  // namespace qv::frame
