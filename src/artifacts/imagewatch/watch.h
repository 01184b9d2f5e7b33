#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "artifacts/imagewatch/host.h"
#include "artifacts/imagewatch/state.h"
#include "base/clock.h"
#include "base/collections.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/json.h"
#include "platform/logging/logger.h"

// One image watch: each tick it takes in the images that settled in its folder, and while the task is idle
// it sends the next five as one turn and records the answer of the last one.
namespace qv::imagewatch {

inline constexpr int64_t kMaxImageBytes = 20 << 20;
inline constexpr size_t kTurnSize = 5;
inline constexpr Duration kTurnGiveUp = 120s;
inline constexpr Duration kSaveEvery = 30s;

// What the status route shows of a running watch.
struct WatchStatus {
  bool Active = false;
  std::string Folder;
  std::string Mode;
  int64_t Count = 0;    // Images taken in.
  int64_t Pending = 0;  // Not sent yet, or sent and not answered.
  Time Since{};
  double MaxHours = 0;

  static void Fields(auto& self, auto&& field) {
    field("active", self.Active);
    field("folder", self.Folder);
    field("mode", self.Mode);
    field("count", self.Count);
    field("pending", self.Pending);
    field("since", self.Since);
    field("max_hours", self.MaxHours);
  }
};

// Only its own loop calls its operations but CurrentStatus, which any thread may call.
class Watch {
 public:
  Watch(WatchState state, std::unique_ptr<WatchHost> host, logging::Logger log);

  // One pass. True when the watch stopped for good in it: the task ended, or its time ran out.
  bool Tick(const Context& ctx);
  // Writes the state file; a failure is logged.
  void Save(const Context& ctx);

  const std::string& TaskKey() const { return st_.TaskKey; }
  const std::string& Folder() const { return st_.Folder; }
  const logging::Logger& Log() const { return log_; }
  WatchStatus CurrentStatus() const { return status_.Copy(); }
  // As the state file holds it.
  const WatchState& State() const { return st_; }

 private:
  struct Ready {
    std::string Name;
    Time Mod{};
  };

  void Stop(const Context& ctx, std::string_view reason);
  bool Poll();
  bool FolderUnchanged();
  Result<ImageFile> CopyImage(std::string_view name, Time mod);
  bool Deliver(const Context& ctx, Time now);
  void FinishTurn(const Context& ctx, Time now, int64_t run_id, std::string_view output);
  void Publish();

  WatchState st_;
  std::unique_ptr<WatchHost> host_;
  logging::Logger log_;

  StringMap<int64_t> sizes_;  // Of the candidates not taken in, at the last listing.
  HashedStringSet baseline_;  // Looked up for every name of every listing.
  HashedStringSet processed_;
  StringMap<std::string> sha_path_;  // The one copy of each content.
  Time last_saved_{};
  bool folder_err_ = false;
  // The folder's modification time at the last listing, and when that listing was, by the system's clock.
  std::optional<Time> listed_mod_;
  Time listed_at_{};
  Guarded<WatchStatus> status_;
};

}  // namespace qv::imagewatch
