/*
 * Gives the status its text forms: fixed names for states and kinds, and one JSON object that
 * ShellStatusToJson writes key by key through the streaming writer, using those names.
 */
#include "desktop/supervisor/status.h"

#include <utility>

#include "base/json/writer.h"

namespace qv::supervisor {

std::string_view StateText(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kStarting:
      return "starting";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kAttached:
      return "attached";
    case ServiceState::kCrashed:
      return "crashed";
    case ServiceState::kRefused:
      return "refused";
  }
  // Reached only by a value outside the enum.
  return "stopped";
}

std::string_view KindText(ChildKind kind) {
  switch (kind) {
    case ChildKind::kDb:
      return "db";
    case ChildKind::kWorker:
      return "worker";
    case ChildKind::kWeb:
      return "web";
  }
  return "db";
}

std::string ShellStatusToJson(const ShellStatus& status) {
  // With EscapeHTML off, characters such as < and & stay as they are in the messages.
  json::Writer out({.Indent = false, .EscapeHTML = false});
  const auto optional_text = [&](const std::optional<std::string>& text) {
    if (text) {
      out.String(*text);
    } else {
      // An absent text becomes null and its key is still written, so a reader finds the same keys
      // in each record.
      out.Null();
    }
  };
  const auto texts = [&](const std::vector<std::string>& list) {
    out.BeginArray();
    for (const std::string& text : list) out.String(text);
    out.EndArray();
  };
  out.BeginObject();
  out.Key("state");
  out.String(StateText(status.State));
  out.Key("phase");
  optional_text(status.Phase);
  out.Key("message");
  optional_text(status.Message);
  out.Key("restart_count");
  out.Uint(status.RestartCount);
  out.Key("pids");
  out.BeginObject();
  // The map is ordered by ChildKind, so db comes before worker and worker before web, in whatever
  // order they were added.
  for (const auto& [kind, pid] : status.Pids) {
    out.Key(KindText(kind));
    out.Uint(pid);
  }
  out.EndObject();
  out.Key("log_tail");
  texts(status.LogTail);
  out.Key("degraded");
  texts(status.Degraded);
  out.EndObject();
  return std::move(out).Finish();
}

}  // namespace qv::supervisor
