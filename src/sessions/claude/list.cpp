/*
 * Finds Claude transcripts on disk and builds the session rows from them. A listing scans the
 * project folders, takes the newest files, reads each head through a shared cache and combines it
 * with the registry of running sessions. Lookups by id go another way: they accept only
 * well-formed ids and files whose real location is inside the home. Unreadable folders count as
 * empty throughout.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "os/file.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "sessions/claude/claude.h"
#include "sessions/claude/files.h"
#include "sessions/claude_home.h"

namespace qv::sessions {
namespace {

constexpr size_t kClaudeHeadBytes = 65'536;
// Counted after masking, so a long secret replaced by a short mask leaves more room for the rest
// of the title.
constexpr size_t kClaudeTitleLimit = 120;

// Gives nothing for a folder named like a transcript, or for a file that vanished after its folder
// was listed.
std::optional<TranscriptFile> StatTranscript(const std::string& file) {
  const Result<os::FileInfo> info = os::Stat(file);
  if (!info || info->IsDir()) return std::nullopt;
  return TranscriptFile{.Path = file, .Mtime = UnixFloat(info->ModTime), .Size = info->Size};
}

std::vector<TranscriptFile> ScanTranscripts(size_t limit) {
  const std::string projects = path::Join(ClaudeHome(), "projects");
  std::vector<TranscriptFile> files;
  for (const os::DirEntry& project : os::ReadDir(projects).value_or(std::vector<os::DirEntry>())) {
    const std::string folder = path::Join(projects, project.Name);
    if (!os::IsDir(folder)) continue;
    for (const os::DirEntry& entry : os::ReadDir(folder).value_or(std::vector<os::DirEntry>())) {
      if (!entry.Name.ends_with(".jsonl")) continue;
      if (auto file = StatTranscript(path::Join(folder, entry.Name))) files.push_back(std::move(*file));
    }
  }
  // Sorting has to come before the cut, or the order in which folders are read would decide which
  // files survive. The limit counts files, whether or not their names are session ids.
  SortNewestFirst(files);
  if (files.size() > limit) files.resize(limit);
  return files;
}

// The text of a "user" line's message.
std::string LineText(const json::Value& line) {
  if (line["type"].String() != "user") return {};
  const json::Value& content = line["message"]["content"];
  if (content.IsString()) return content.String();
  std::string text;
  // A newline follows each text part, so the end of one part and the start of the next do not run
  // together.
  for (const json::Value& part : content.Items()) {
    if (part["type"].String() == "text") {
      text += part["text"].String();
      text += '\n';
    }
  }
  return text;
}

// The first non-empty string wins. An empty one leaves the key unset, so a version of "" on one
// line still lets a later line supply it.
void SetOnce(json::Object& meta, std::string_view key, const json::Value& value) {
  if (!meta.Has(key) && value.IsString() && !value.String().empty()) meta.Set(key, value);
}

// Folds one line into the collected head. The title is overwritten each time, so the last one read
// stands; the other fields keep their first value.
void TakeClaudeHeadLine(const json::Value& line, json::Object& meta) {
  const json::Value& title = line["aiTitle"];
  if (line["type"].String() == "ai-title" && title.IsString() && !title.String().empty())
    meta.Set("title", title);
  if (!meta.Has("task_key")) {
    if (std::string key = TaskKeyFromPrompt(LineText(line)); !key.empty())
      meta.Set("task_key", std::move(key));
  }
  SetOnce(meta, "cwd", line["cwd"]);
  SetOnce(meta, "git_branch", line["gitBranch"]);
  SetOnce(meta, "version", line["version"]);
  SetOnce(meta, "started_at", line["timestamp"]);
  SetOnce(meta, "entrypoint", line["entrypoint"]);
}

// The cached head holds the raw title. Masking is left to the code that builds the row, so a
// secret learnt after the head was read is still hidden.
json::Object ReadClaudeHead(const TranscriptFile& file) {
  return claude::HeadCache().ReadHead(file, kClaudeHeadBytes, TakeClaudeHeadLine);
}

// The head's value when present and not "", else the registry's by the same rule, else null.
json::Value HeadOrRegistry(const json::Object& head, const json::Value& entry, std::string_view key) {
  const auto usable = [](const json::Value* value) {
    return value != nullptr && !value->IsNull() && !(value->IsString() && value->String().empty());
  };
  if (const json::Value* value = head.Find(key); usable(value)) return *value;
  if (const json::Value* value = entry.Find(key); usable(value)) return *value;
  return {};
}

}  // namespace

namespace claude {

// Created on first use and shared by the whole process, which lets a deletion drop what a listing
// stored.
MetaCache& HeadCache() {
  static MetaCache cache;
  return cache;
}

StringMap<json::Value> ReadRegistry() {
  const std::string dir = path::Join(ClaudeHome(), "sessions");
  StringMap<json::Value> registry;
  for (const os::DirEntry& entry : os::ReadDir(dir).value_or(std::vector<os::DirEntry>())) {
    if (!entry.Name.ends_with(".json")) continue;
    const Result<std::string> text = os::ReadFile(path::Join(dir, entry.Name));
    if (!text) continue;
    Result<json::Value> parsed = json::Parse(*text);
    if (!parsed || !parsed->IsObject()) continue;
    const json::Value& id = (*parsed)["sessionId"];
    if (!id.IsString() || id.String().empty()) continue;
    // Only a numeric pid can rule an entry out; without one the session counts as running.
    if (const json::Value& pid = (*parsed)["pid"]; pid.IsNumber() && !proc::Alive(pid.Int())) continue;
    // Copied before the move below, because `id` refers into the value being moved. If two files
    // name the same session, the one read later replaces the other.
    const std::string key = id.String();
    registry[key] = std::move(*parsed);
  }
  return registry;
}

std::vector<TranscriptFile> TranscriptPaths(std::string_view session_id) {
  // The id becomes part of a file name, so anything malformed, such as "../x", stops here.
  if (!IsSessionID(session_id)) return {};
  const std::string home = ClaudeHome();
  const std::string projects = path::Join(home, "projects");
  std::vector<TranscriptFile> files;
  for (const os::DirEntry& project : os::ReadDir(projects).value_or(std::vector<os::DirEntry>())) {
    const std::string candidate = path::Join(projects, project.Name, std::string(session_id) + ".jsonl");
    auto file = StatTranscript(candidate);
    // A file reached through a link that leads out of the home is left out.
    if (file && WithinDir(candidate, home)) files.push_back(std::move(*file));
  }
  SortNewestFirst(files);
  return files;
}

}  // namespace claude

Rows ListClaudeSessions(int64_t limit, bool active_only) {
  const StringMap<json::Value> registry = claude::ReadRegistry();
  const double now = NowFloat();
  Rows rows;
  // A negative limit would turn into a huge unsigned number; the floor of 1 prevents that and also
  // raises 0 to 1.
  for (const TranscriptFile& file : ScanTranscripts(static_cast<size_t>(std::max<int64_t>(limit, 1)))) {
    const std::string id(TrimSuffix(path::Base(file.Path), ".jsonl"));
    if (!IsSessionID(id)) continue;
    const json::Object head = ReadClaudeHead(file);
    const auto registered = registry.find(id);
    // An unregistered session gets a null value, so the lookups in it below end in their defaults.
    const json::Value entry = registered != registry.end() ? registered->second : json::Value();
    const double idle = now - file.Mtime;
    // A registry entry is enough however old the transcript is; without one, the last write must
    // be at most 120 seconds ago.
    const bool live = registered != registry.end() || idle <= claude::kLiveWindow;
    if (active_only && !live) continue;

    const std::string cwd = head["cwd"].String();
    const auto text = [&](const json::Value& value) {
      return value.IsString() ? value.String() : std::string();
    };
    // The label is the first non-empty choice among title, registered name, last part of the cwd
    // and the first eight characters of the id.
    rows.push_back(Unattributed({
        {"session_id", id},
        {"cwd", cwd},
        {"label", FirstNonEmpty(SafeLabel(text(head["title"]), kClaudeTitleLimit),
                                SafeLabel(text(entry["name"]), std::string::npos),
                                cwd.empty() ? std::string() : path::Base(cwd), id.substr(0, 8))},
        {"git_branch", head["git_branch"]},
        {"task_key", head["task_key"]},
        {"started_at", head["started_at"]},
        {"version", HeadOrRegistry(head, entry, "version")},
        {"entrypoint", HeadOrRegistry(head, entry, "entrypoint")},
        {"kind", Or(text(entry["kind"]), "headless")},
        {"pid", entry["pid"]},
        {"status", Or(text(entry["status"]), idle <= claude::kLiveWindow ? "active" : "ended")},
        {"live", live},
        {"last_activity", file.Mtime},
        {"idle_seconds", Tenths(idle)},
        {"size_bytes", file.Size},
    }));
  }
  return rows;
}

// Of several transcripts with this id the newest wins; the result is empty when there is none.
std::string ClaudeTranscriptPath(std::string_view session_id) {
  const std::vector<TranscriptFile> files = claude::TranscriptPaths(session_id);
  return files.empty() ? std::string() : files.front().Path;
}

// Covers all sessions in one pass, where a lookup per id would read the projects folder again each
// time. The home is resolved once, up front, for the containment checks to compare against.
StringMap<std::string> ClaudeTranscriptIndex() {
  const Result<std::string> home = os::RealPath(ClaudeHome());
  StringMap<std::string> paths;
  if (!home) return paths;
  const std::string projects = path::Join(*home, "projects");
  if (!WithinResolvedDir(projects, *home)) return paths;
  std::vector<TranscriptFile> files;
  // Listings follow no link, so below the projects folder only what is reached through one has to be
  // resolved.
  for (const os::DirEntry& project : os::ReadDir(projects).value_or(std::vector<os::DirEntry>())) {
    const std::string folder = path::Join(projects, project.Name);
    if (!os::IsDir(folder)) continue;
    for (const os::DirEntry& entry : os::ReadDir(folder).value_or(std::vector<os::DirEntry>())) {
      if (!entry.Name.ends_with(".jsonl") || !IsSessionID(TrimSuffix(entry.Name, ".jsonl"))) continue;
      const std::string file = path::Join(folder, entry.Name);
      if ((project.IsSymlink() || entry.IsSymlink()) && !WithinResolvedDir(file, *home)) continue;
      if (auto found = StatTranscript(file)) files.push_back(std::move(*found));
    }
  }
  SortNewestFirst(files);
  // try_emplace keeps the first path seen for an id, which is the newest because the files are
  // already sorted. Sorting later, or assigning instead, would change which copy wins.
  for (TranscriptFile& file : files)
    paths.try_emplace(std::string(TrimSuffix(path::Base(file.Path), ".jsonl")), std::move(file.Path));
  return paths;
}

// Returns paths newest first, without checking that the names are session ids.
std::vector<std::string> ClaudeTranscriptFiles(size_t limit) {
  std::vector<std::string> paths;
  for (TranscriptFile& file : ScanTranscripts(limit)) paths.push_back(std::move(file.Path));
  return paths;
}

}  // namespace qv::sessions
