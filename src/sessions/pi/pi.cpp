#include "sessions/pi/pi.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "backends/vendors/pi/pi.h"
#include "base/path.h"
#include "base/text.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/line_reader.h"
#include "sessions/codex/codex.h"
#include "sessions/transcript/paging.h"

namespace qv::sessions {
namespace {

using transcript::Event;
using transcript::Events;
using Branch = std::set<std::string, std::less<>>;

constexpr size_t kHeadBytes = 98'304;
constexpr size_t kTitleLimit = 120;
constexpr double kLiveWindow = 120;

MetaCache& HeadCache() {
  static MetaCache cache;
  return cache;
}

std::vector<TranscriptFile> ScanFiles() {
  const std::string dir = vendors::PiSessionDir();
  std::vector<TranscriptFile> files;
  for (const os::DirEntry& entry : os::ReadDir(dir).value_or(std::vector<os::DirEntry>())) {
    if (!entry.Name.ends_with(".jsonl")) continue;
    const std::string file = path::Join(dir, entry.Name);
    const Result<os::FileInfo> info = os::Stat(file);
    if (!info || info->IsDir()) continue;
    files.push_back({.Path = file, .Mtime = UnixFloat(info->ModTime), .Size = info->Size});
  }
  SortNewestFirst(files);
  return files;
}

std::string FileSessionID(std::string_view name) {
  const std::string_view stem = TrimSuffix(name, ".jsonl");
  const size_t underscore = stem.find('_');
  return std::string(underscore == std::string_view::npos ? stem : stem.substr(underscore + 1));
}

std::string ContentText(const json::Value& content) {
  if (content.IsString()) return content.String();
  std::vector<std::string> texts;
  for (const json::Value& part : content.Items()) {
    if (part.IsObject() && part["type"].String() == "text") texts.push_back(part["text"].String());
  }
  return Join(texts, "\n");
}

json::Object ReadHead(const TranscriptFile& file) {
  if (auto cached = HeadCache().Find(file.Path, file.Mtime, file.Size)) return std::move(*cached);
  Result<os::File> opened = os::File::Open(file.Path);
  if (!opened) return {};
  std::string head(kHeadBytes, '\0');
  head.resize(opened->Read(head).value_or(0));

  json::Object meta;
  for (std::string_view piece : Split(head, "\n")) {
    if (IsBlank(piece)) continue;
    const Result<json::Value> entry = json::Parse(piece);
    if (!entry || !entry->IsObject()) continue;
    const std::string& type = (*entry)["type"].String();
    if (type == "session") {
      meta.Set("session_id", (*entry)["id"].String());
      meta.Set("cwd", (*entry)["cwd"].String());
      meta.Set("started_at", (*entry)["timestamp"]);
    } else if (type == "model_change") {
      if (meta["model"].IsNull())
        meta.Set("model", (*entry)["provider"].String() + "/" + (*entry)["modelId"].String());
    } else if (type == "message" && (*entry)["message"]["role"].String() == "user" && !meta.Has("title")) {
      const std::string text = ContentText((*entry)["message"]["content"]);
      if (std::string key = TaskKeyFromPrompt(text); !key.empty()) meta.Set("task_key", std::move(key));
      if (const std::string title = codex::SessionTitle(text); !title.empty()) {
        meta.Set("title", title);
      }
    }
  }
  HeadCache().Store(file.Path, file.Mtime, file.Size, meta);
  return meta;
}

json::Value OrNull(const json::Object& meta, std::string_view key) {
  const json::Value* value = meta.Find(key);
  return value != nullptr ? *value : json::Value();
}

struct EntryLinks {
  std::string ID;
  std::optional<std::string> ParentID;
  std::string Type;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("parentId", self.ParentID);
    field("type", self.Type);
  }
};

// The ids from the latest entry back to the root; nothing when the file cannot be read.
std::optional<Branch> ActiveBranch(const std::string& file_path) {
  Result<os::File> file = os::File::Open(file_path);
  if (!file) return std::nullopt;
  StringMap<std::optional<std::string>> parents;
  std::string leaf;
  os::LineReader lines(*file);
  while (true) {
    const Result<std::optional<std::string_view>> line = lines.Next();
    if (!line || !*line) break;
    const Result<EntryLinks> entry = json::Decode<EntryLinks>(**line);
    if (!entry || entry->ID.empty() || entry->Type == "session") continue;
    parents[entry->ID] = entry->ParentID;
    leaf = entry->ID;
  }
  Branch branch;
  for (std::optional<std::string> at = leaf.empty() ? std::nullopt : std::optional(leaf);
       at && branch.insert(*at).second;) {
    const auto parent = parents.find(*at);
    at = parent != parents.end() ? parent->second : std::nullopt;
  }
  return branch;
}

void Assistant(Events& events, const json::Value& entry, const json::Value& message, const json::Value& ts,
               size_t text_limit) {
  for (const json::Value& part : message["content"].Items()) {
    if (!part.IsObject()) continue;
    const std::string& type = part["type"].String();
    if (type == "text" && !IsBlank(part["text"].String())) {
      Event event = transcript::NewEvent("text", ts, false);
      event.Set("role", "assistant");
      transcript::SetCleaned(event, transcript::CleanText(part["text"].String(), text_limit));
      events.push_back(std::move(event));
    } else if (type == "thinking" && !IsBlank(part["thinking"].String())) {
      Event event = transcript::NewEvent("thinking", ts, false);
      transcript::SetCleaned(event, transcript::CleanText(part["thinking"].String(), text_limit), false);
      events.push_back(std::move(event));
    } else if (type == "toolCall") {
      Event event = transcript::NewEvent("tool_call", ts, false);
      event.Set("id", part["id"]);
      event.Set("name", Or(part["name"].String(), "tool"));
      const transcript::Cleaned summary =
          transcript::CleanText(codex::ToolSummary(part["arguments"]), transcript::kSummaryLimit);
      event.Set("summary", summary.Text);
      event.Set("redacted", summary.Redacted);
      events.push_back(std::move(event));
    }
  }
  if (const std::string& error = message["errorMessage"].String(); !error.empty()) {
    Event notice = transcript::NewEvent("notice", ts, false);
    const transcript::Cleaned text = transcript::CleanText(error, transcript::kSummaryLimit);
    notice.Set("text", text.Text);
    notice.Set("redacted", text.Redacted);
    events.push_back(std::move(notice));
  }
  if (message["stopReason"].String() == "length") {
    Event notice = transcript::NewEvent("notice", ts, false);
    notice.Set("text", "The reply was cut off at the model's output limit.");
    events.push_back(std::move(notice));
  }
  if (const json::Value& usage = message["usage"]; usage.IsObject()) {
    Event event = transcript::NewEvent("usage", ts, false);
    event.Set("msg_id", entry["id"].String());
    event.Set("input_tokens", transcript::TokenCount(usage["input"]));
    event.Set("output_tokens", transcript::TokenCount(usage["output"]));
    event.Set("cache_read_tokens", transcript::TokenCount(usage["cacheRead"]));
    event.Set("cache_write_tokens", transcript::TokenCount(usage["cacheWrite"]));
    events.push_back(std::move(event));
  }
}

Events ParseEntry(const json::Value& entry, size_t text_limit, size_t tool_limit, const Branch* branch) {
  Events events;
  if (const json::Value& id = entry["id"];
      branch != nullptr && id.IsString() && !id.String().empty() && !branch->contains(id.String())) {
    return events;
  }
  const json::Value& ts = entry["timestamp"];
  const std::string& type = entry["type"].String();
  if (type == "compaction" || type == "branch_summary") {
    Event notice = transcript::NewEvent("notice", ts, false);
    const transcript::Cleaned text = transcript::CleanText(entry["summary"].String(), text_limit);
    notice.Set("text", text.Text);
    notice.Set("redacted", text.Redacted);
    events.push_back(std::move(notice));
    return events;
  }
  const json::Value& message = entry["message"];
  if (type != "message" || !message.IsObject()) return events;
  const std::string& role = message["role"].String();
  if (role == "user") {
    const std::string text = ContentText(message["content"]);
    if (IsBlank(text)) return events;
    Event event = transcript::NewEvent("text", ts, false);
    event.Set("role", "user");
    transcript::SetCleaned(event, transcript::CleanText(text, text_limit));
    events.push_back(std::move(event));
  } else if (role == "toolResult") {
    const std::string text = ContentText(message["content"]);
    Event event = transcript::NewEvent("tool_result", ts, false);
    event.Set("tool_use_id", message["toolCallId"]);
    transcript::SetCleaned(event, transcript::CleanText(text, tool_limit));
    event.Set("lines", static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    event.Set("is_error", message["isError"].AsBool().value_or(false));
    events.push_back(std::move(event));
  } else if (role == "assistant") {
    Assistant(events, entry, message, ts, text_limit);
  }
  return events;
}

// A parser bound to the file's active branch, computed once for the request.
transcript::PageOptions Options(const std::string& file, int64_t max_events) {
  auto branch = std::make_shared<const std::optional<Branch>>(ActiveBranch(file));
  return {.MaxEvents = max_events, .Parse = [branch](const json::Value& line, size_t text, size_t tool) {
            return ParseEntry(line, text, tool, *branch ? &**branch : nullptr);
          }};
}

}  // namespace

Rows ListPiSessions(int64_t limit, bool active_only) {
  const size_t wanted = static_cast<size_t>(std::max<int64_t>(limit, 1));
  const double now = NowFloat();
  std::set<std::string, std::less<>> listed;
  Rows rows;
  for (const TranscriptFile& file : ScanFiles()) {
    if (rows.size() >= wanted) break;
    const json::Object meta = ReadHead(file);
    std::string id = meta["session_id"].String();
    if (id.empty()) id = FileSessionID(path::Base(file.Path));
    if (!IsSessionID(id) || !listed.insert(id).second) continue;
    const double idle = std::max(now - file.Mtime, 0.0);
    const bool live = idle <= kLiveWindow;
    if (active_only && !live) continue;
    const std::string cwd = meta["cwd"].String();
    rows.push_back(Row{
        {"session_id", id},
        {"cwd", cwd},
        {"label", FirstNonEmpty(SafeLabel(meta["title"].String(), kTitleLimit),
                                cwd.empty() ? std::string() : path::Base(cwd), id.substr(0, 8))},
        {"entrypoint", "rpc"},
        {"kind", "pi"},
        {"status", live ? "active" : "ended"},
        {"live", live},
        {"started_at", OrNull(meta, "started_at")},
        {"last_activity", file.Mtime},
        {"idle_seconds", Tenths(idle)},
        {"size_bytes", file.Size},
        {"task_key", OrNull(meta, "task_key")},
        {"model", OrNull(meta, "model")},
        {"origin", "unknown"},
        {"git_branch", json::Value()},
        {"version", json::Value()},
        {"pid", json::Value()},
        {"task_status", json::Value()},
        {"repo_id", json::Value()},
        {"repo_name", json::Value()},
    });
  }
  return rows;
}

std::string PiTranscriptPath(std::string_view session_id) {
  if (!IsSessionID(session_id)) return {};
  for (const TranscriptFile& file : ScanFiles()) {
    if (FileSessionID(path::Base(file.Path)) == session_id) return file.Path;
  }
  return {};
}

StringMap<std::string> PiTranscriptIndex() {
  StringMap<std::string> paths;
  for (const TranscriptFile& file : ScanFiles()) {
    std::string id = FileSessionID(path::Base(file.Path));
    if (IsSessionID(id) && !paths.contains(id)) paths.emplace(std::move(id), file.Path);
  }
  return paths;
}

transcript::Events ParsePiLine(const json::Value& line, size_t text_limit, size_t tool_limit) {
  return ParseEntry(line, text_limit, tool_limit, nullptr);
}

json::Object TailPiSession(std::string_view session_id, int64_t since, int64_t max_events,
                           const logging::Logger& log) {
  const std::string file = PiTranscriptPath(session_id);
  if (file.empty()) return {{"events", json::Array()}, {"next_offset", 0}, {"size", 0}, {"exists", false}};
  return transcript::Tail(file, since, Options(file, max_events), log);
}

json::Object EarlierPiSession(std::string_view session_id, int64_t before, int64_t max_events,
                              const logging::Logger& log) {
  const std::string file = PiTranscriptPath(session_id);
  if (file.empty()) return {{"events", json::Array()}, {"head_offset", 0}, {"exists", false}};
  return transcript::Before(file, before, Options(file, max_events), log);
}

Result<transcript::Event> ExpandPiSession(std::string_view session_id, int64_t offset, int64_t block) {
  const std::string file = PiTranscriptPath(session_id);
  if (file.empty()) return SessionErr(404, fmt::format("no Pi transcript for session '{}'", session_id));
  return transcript::Expand(file, offset, block, Options(file, 0).Parse);
}

}  // namespace qv::sessions
