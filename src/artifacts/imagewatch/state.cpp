/*
 * Makes, checks and reads back the state of a watch, and answers questions about names and time
 * that need no running watch. NewWatchState turns the task's parameters into a state with an empty
 * baseline; FolderBaseline gives the names to fill it with, as a separate step, since a continued
 * watch must keep its old one. LoadWatchState reads what was saved under StatePath.
 */
#include "artifacts/imagewatch/state.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "runner/core/paths.h"

namespace qv::imagewatch {
namespace {

constexpr double kDefaultMaxHours = 4;

Result<double> ParseMaxHours(std::string_view text) {
  const std::string_view value = Trim(text);
  // A missing or blank value means the default, while an explicit 0 means no limit.
  if (value.empty()) return kDefaultMaxHours;
  const std::optional<double> hours = ParseDouble(value);
  // NaN is not below 0, so the finite check is what refuses it.
  if (!hours || !std::isfinite(*hours) || *hours < 0) {
    return Errorf("image2text: max_hours {} is not a number of hours (0 = no limit)", Quoted(value));
  }
  return *hours;
}

}  // namespace

std::string ExpandHome(std::string_view path) {
  // A form such as "~name/shots" is not expanded.
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const Result<std::string> home = os::HomeDir();
  if (!home || home->empty()) return std::string(path);
  // With the home /home/u, "~/shots" loses its first two characters and becomes /home/u/shots.
  return path == "~" ? *home : path::Join(*home, path.substr(2));
}

std::optional<std::string_view> ImageFormat(std::string_view name) {
  if (name.starts_with('.')) return std::nullopt;
  const std::string lower = ToLower(name);
  if (lower.ends_with(".part") || lower.ends_with(".tmp")) return std::nullopt;
  const size_t dot = lower.find_last_of('.');
  const size_t separator = lower.find_last_of("/\\");
  // A dot before the last separator belongs to a folder: "v1.2/cat" has no extension.
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return std::nullopt;
  // A view into the local string, so the returns below give literals instead.
  const std::string_view extension = std::string_view(lower).substr(dot);
  if (extension == ".png") return "png";
  if (extension == ".jpg" || extension == ".jpeg") return "jpg";
  if (extension == ".webp") return "webp";
  return std::nullopt;
}

Result<WatchState> NewWatchState(const NewWatch& watch) {
  const std::string given = ExpandHome(Trim(FindOr(watch.Params, "folder")));
  if (given.empty()) return Error("image2text: the folder parameter is empty");
  const std::string folder = path::Clean(given);
  // Stat follows links, so a link to a directory is accepted.
  const Result<os::FileInfo> info = os::Stat(folder);
  if (!info) return Errorf("image2text: folder {} does not exist on this host", folder);
  if (!info->IsDir()) return Errorf("image2text: folder {} is not a directory", folder);

  // " OCR " becomes ocr, and a missing mode auto. The error below quotes the value in its own
  // case.
  std::string mode = Or(TrimLower(FindOr(watch.Params, "mode")), "auto");
  if (mode != "auto" && mode != "ocr" && mode != "answer") {
    return Errorf("image2text: mode {} is not auto, ocr or answer",
                  Quoted(Trim(FindOr(watch.Params, "mode"))));
  }

  return WatchState{
      .TaskID = watch.TaskID,
      .TaskKey = watch.TaskKey,
      .Host = watch.Host,
      .Folder = folder,
      .Mode = std::move(mode),
      .MaxHours = TRY(ParseMaxHours(FindOr(watch.Params, "max_hours"))),
      .ResultDir = watch.ResultDir,
      .AttachDir = runner::AttachmentsFolder(watch.TaskKey),
      .StartedAt = watch.Now,
      .LastPoll = watch.Now,
  };
}

Result<std::vector<std::string>> FolderBaseline(std::string_view folder) {
  const Result<std::vector<os::DirEntry>> entries = os::ReadDir(folder);
  if (!entries) return Errorf("image2text: folder {} cannot be read: {}", folder, entries.error().Message());
  std::vector<std::string> names;
  names.reserve(entries->size());
  // Subfolders and files that are no images are listed too.
  for (const os::DirEntry& entry : *entries) names.push_back(entry.Name);
  return names;
}

bool LimitPassed(const WatchState& state, Time now) {
  // Written this way round so that NaN also counts as no limit.
  if (!(state.MaxHours > 0)) return false;
  // Hours to nanoseconds: 1.5 becomes 5.4e12.
  const double limit = state.MaxHours * 3600e9;
  // The cast below would overflow int64_t just above 9.22e18.
  if (limit >= 9.2e18) return false;  // Longer than a time can be.
  // Reaching the limit exactly counts as passed.
  return now - state.StartedAt >= std::chrono::nanoseconds(static_cast<int64_t>(limit));
}

std::string StatePath(std::string_view result_dir) { return path::Join(result_dir, kStateFile); }

Result<WatchState> LoadWatchState(std::string_view result_dir) {
  // A missing file and one that does not decode both come back as errors.
  return json::Decode<WatchState>(TRY(os::ReadFile(StatePath(result_dir))));
}

}  // namespace qv::imagewatch
