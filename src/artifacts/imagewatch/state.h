#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/collections.h"
#include "base/result.h"

// What an image watch keeps in the result folder of its task, so that a restarted worker goes on where the
// last one stopped.
namespace qv::imagewatch {

// The skill whose tasks watch a folder.
inline constexpr std::string_view kSkill = "image2text";
inline constexpr std::string_view kStateFile = ".watch-state.json";

// One image taken in. One whose copy failed has only a name and a time.
struct ImageFile {
  std::string Name;    // In the watched folder.
  std::string Path;    // Of the copy in the attachment folder.
  std::string Sha256;  // Lower-case hex of the content.
  Time CapturedAt{};   // The file's modification time.

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("path", self.Path);
    field("sha256", self.Sha256);
    field("captured_at", self.CapturedAt);
  }
};

struct WatchState {
  int64_t TaskID = 0;
  std::string TaskKey;
  std::string Host;  // The machine that created the watch; another one leaves it alone.
  std::string Folder;
  std::string Mode;
  double MaxHours = 0;  // After StartedAt; 0 for no limit.
  std::string ResultDir;
  std::string AttachDir;
  Time StartedAt{};
  Time LastPoll{};
  std::vector<std::string> Baseline;  // There before the watch; never taken in.
  std::vector<ImageFile> Processed;   // In the order taken in.
  std::vector<ImageFile> Pending;     // Copied, not yet sent; oldest first.
  std::vector<ImageFile> InFlight;    // Sent in the open turn.
  int64_t InFlightAfterRun = 0;       // The task's newest run when the open turn was sent.
  Time InFlightAt{};
  bool EnqueueRetry = false;
  std::string Stopped;  // Why the watch ended; empty while it is active.

  static void Fields(auto& self, auto&& field) {
    field("task_id", self.TaskID);
    field("task_key", self.TaskKey);
    field("host", self.Host);
    field("folder", self.Folder);
    field("mode", self.Mode);
    field("max_hours", self.MaxHours);
    field("result_dir", self.ResultDir);
    field("attach_dir", self.AttachDir);
    field("started_at", self.StartedAt);
    field("last_poll", self.LastPoll);
    field("baseline", self.Baseline);
    field("processed", self.Processed);
    field("pending", self.Pending);
    field("in_flight", self.InFlight);
    field("in_flight_after_run", self.InFlightAfterRun);
    field("in_flight_at", self.InFlightAt);
    field("enqueue_retry", self.EnqueueRetry);
    field("stopped", self.Stopped);
  }
};

struct NewWatch {
  int64_t TaskID = 0;
  std::string TaskKey;
  StringMap<std::string> Params;  // The skill's: folder, mode and max_hours.
  std::string ResultDir;
  Time Now{};
  std::string Host;
};

// A state from the task's parameters, without its baseline. Fails with the sentence that the operator sees
// for a folder that is missing or no folder, an unknown mode, or a limit that is no number of hours.
Result<WatchState> NewWatchState(const NewWatch& watch);

// The names of everything in the folder now.
Result<std::vector<std::string>> FolderBaseline(std::string_view folder);

// Whether the watch's time ran out at `now`.
bool LimitPassed(const WatchState& state, Time now);

Result<WatchState> LoadWatchState(std::string_view result_dir);
std::string StatePath(std::string_view result_dir);

// "~" and "~/..." from the user's home folder; anything else as it stands.
std::string ExpandHome(std::string_view path);

// The extension that a copy of the image gets, if the name is one of an image: .png, .jpg, .jpeg or .webp in
// any case, not hidden, not a partial download.
std::optional<std::string_view> ImageFormat(std::string_view name);
inline bool ImageCandidate(std::string_view name) { return ImageFormat(name).has_value(); }

}  // namespace qv::imagewatch
