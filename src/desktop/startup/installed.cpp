/*
 * Keeps the per-user install record: finds its path, reads it as a JSON object and writes this
 * shell's version into it. RecordInstall first works out whether a native install is recorded,
 * then updates the file, so a failed update does not change the answer. Keys it does not know are
 * carried over.
 */
#include "desktop/startup/installed.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "desktop/frame/log.h"
#include "desktop/startup/paths.h"
#include "os/env.h"
#include "os/error.h"
#include "os/fs.h"
#include "os/process_identity.h"

namespace qv::startup {
namespace {

std::string LogTarget() { return frame::Target("installed"); }

// The text goes to a temporary file named after the process id and is then renamed over the
// record, so a write that fails part-way leaves the old record whole.
Status WriteRecord(const std::string& path, const json::Object& record) {
  std::string text = json::Encode(json::Value(record), {.Indent = true, .EscapeHTML = false});
  text += '\n';
  const std::string temporary = fmt::format("{}.tmp-{}", path, os::OwnPid());
  TRY(os::WriteFile(temporary, text));
  // The caller gets the error of the rename; a failure to delete the temporary file is dropped.
  if (Status renamed = os::Rename(temporary, path); !renamed) {
    os::Remove(temporary).Ignore();
    return renamed;
  }
  return {};
}

}  // namespace

std::optional<std::string> InstallRecordPath() {
  const auto data = os::UserDataDir();
  if (!data) return std::nullopt;
  return path::Join(SimplifyPath(path::Join(*data, "Quorvantelisk")), "installed.json");
}

Result<json::Object> ReadJsonObject(const std::string& path) {
  auto text = os::ReadFile(path);
  if (!text) {
    if (text.error().Is(os::kErrNotExist)) return json::Object();
    return Errorf("cannot read {}: {}", path, text.error().Message());
  }
  std::string_view body = *text;
  if (body.starts_with(utf8::kByteOrderMark)) body.remove_prefix(utf8::kByteOrderMark.size());
  auto value = json::Parse(body);
  if (!value) return Errorf("{} is not valid JSON: {}", path, value.error().Message());
  if (!value->IsObject()) return Errorf("{} is not a JSON object", path);
  return value->Members();
}

bool RecordInstall(const std::optional<std::string>& path) {
  if (!path) return false;
  bool native = false;
  if (const auto record = ReadJsonObject(*path); record) {
    const json::Value* value = record->Find("native");
    // Presence decides, not truth: "native": false still counts as an install, and only null or a
    // missing key does not.
    native = value != nullptr && !value->IsNull();
  } else {
    frame::Warn(LogTarget(),
                fmt::format("[Shell] {}; cannot tell whether the {} install shares the program files",
                            record.error().Message(), "native"));
  }
  auto record = ReadJsonObject(*path);
  if (!record) {
    frame::Warn(LogTarget(), fmt::format("[Shell] Not recording the {} in installed.json: {}", "desktop",
                                         record.error().Message()));
    return native;
  }
  // With the version already there the file is not touched, so its formatting stays as it was.
  if (const json::Value* desktop = record->Find("desktop"); desktop && desktop->AsString() == kShellVersion) {
    return native;
  }
  // Starting from a copy of what was read keeps the other install's keys.
  json::Value updated(*record);
  updated.Set("desktop", std::string(kShellVersion));
  const std::string folder = path::Dir(*path);
  if (folder.empty() || !os::MkdirAll(folder)) return native;
  if (Status written = WriteRecord(*path, updated.Members()); !written) {
    frame::Warn(LogTarget(), fmt::format("[Shell] Cannot record the {} in {}: {}", "desktop", *path,
                                         written.error().Message()));
  }
  return native;
}

}  // namespace qv::startup
