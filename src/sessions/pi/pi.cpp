/*
 * Lists Pi's sessions from the heads of their transcript files, finds a session's file by its id,
 * and turns transcript entries into events for paging. Listing, lookup and index start from the
 * same scan, newest file first, so the latest file wins when an id has several. Entries name their
 * parents and so form a tree; a page request first walks from the last entry back to the root and
 * then drops entries on other branches. The metadata read from file heads is kept in a cache for
 * the whole process.
 */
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

constexpr size_t kPiHeadBytes = 98'304;
constexpr size_t kPiTitleLimit = 120;
// Seconds since the last write, with the limit itself still live.
constexpr double kPiLiveWindow = 120;

MetaCache& PiHeadCache() {
  static MetaCache cache;
  return cache;
}

// Cuts at the first underscore, so "x_abc.jsonl" gives "abc" and "x_a_b.jsonl" gives "a_b". A name
// without one is the id as a whole.
std::string FileSessionID(std::string_view name) {
  const std::string_view stem = TrimSuffix(name, ".jsonl");
  const size_t underscore = stem.find('_');
  return std::string(underscore == std::string_view::npos ? stem : stem.substr(underscore + 1));
}

// The regular ".jsonl" files of one folder; with `session_id`, only those that carry it in their name.
// Whatever else a run may have left there, a link or a pipe among them, is passed over.
void ScanFolder(const std::string& dir, std::string_view session_id, std::vector<TranscriptFile>& files) {
  for (const os::DirEntry& entry : os::ReadDir(dir).value_or(std::vector<os::DirEntry>())) {
    if (!entry.Name.ends_with(".jsonl")) continue;
    if (!session_id.empty() && FileSessionID(entry.Name) != session_id) continue;
    const std::string file = path::Join(dir, entry.Name);
    // Lstat describes a link itself, not its target, which is how a link fails the test for a
    // regular file.
    const Result<os::FileInfo> info = os::Lstat(file);
    if (!info || !info->IsRegular()) continue;
    files.push_back({.Path = file, .Mtime = UnixFloat(info->ModTime), .Size = info->Size});
  }
}

// A session's files lie in a folder named by its id, which only a run of that session writes; those that
// Pi wrote before sessions had a folder each lie in the session folder itself.
std::vector<TranscriptFile> ScanFiles() {
  const std::string dir = vendors::PiSessionDir();
  std::vector<TranscriptFile> files;
  // The empty id turns the name check off: files here belong to different sessions.
  ScanFolder(dir, "", files);
  for (const os::DirEntry& entry : os::ReadDir(dir).value_or(std::vector<os::DirEntry>())) {
    // The folder's name is passed on as the id, so a file in it that carries another id is left
    // out.
    if (entry.IsDir() && IsSessionID(entry.Name)) ScanFolder(path::Join(dir, entry.Name), entry.Name, files);
  }
  // Callers rely on this order: they take the first file of an id and skip the rest.
  SortNewestFirst(files);
  return files;
}

// Content is either a plain string or a list of parts. The text parts are joined by line breaks
// and others dropped, so text "a", an image and text "b" give "a\nb".
std::string ContentText(const json::Value& content) {
  if (content.IsString()) return content.String();
  std::vector<std::string> texts;
  for (const json::Value& part : content.Items()) {
    if (part.IsObject() && part["type"].String() == "text") texts.push_back(part["text"].String());
  }
  return Join(texts, "\n");
}

// Adds what one line of the head tells to the metadata gathered so far. User messages are tried in
// turn until one yields a title.
void TakePiHeadLine(const json::Value& entry, json::Object& meta) {
  const std::string& type = entry["type"].String();
  if (type == "session") {
    meta.Set("session_id", entry["id"].String());
    meta.Set("cwd", entry["cwd"].String());
    meta.Set("started_at", entry["timestamp"]);
  } else if (type == "model_change") {
    // Keeps the first model named in the head; later changes do not replace it.
    if (meta["model"].IsNull())
      meta.Set("model", entry["provider"].String() + "/" + entry["modelId"].String());
  } else if (type == "message" && entry["message"]["role"].String() == "user" && !meta.Has("title")) {
    const std::string text = ContentText(entry["message"]["content"]);
    // The key is set apart from the title: a message with a key but no title leaves the next one
    // to be tried, whose key would then replace this one.
    if (std::string key = TaskKeyFromPrompt(text); !key.empty()) meta.Set("task_key", std::move(key));
    if (const std::string title = codex::SessionTitle(text); !title.empty()) meta.Set("title", title);
  }
}

json::Object ReadPiHead(const TranscriptFile& file) {
  return PiHeadCache().ReadHead(file, kPiHeadBytes, TakePiHeadLine);
}

// The few fields that the walk through the tree needs, so an entry's message is not kept.
struct EntryLinks {
  std::string ID;
  // Empty for a root entry, which is where the walk ends.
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
  Result<os::File> file = OpenTranscript(file_path);
  if (!file) return std::nullopt;
  // Needs the whole file, since the branch hangs on the last entry.
  StringMap<std::optional<std::string>> parents;
  std::string leaf;
  os::LineReader lines(*file);
  while (true) {
    const Result<std::optional<std::string_view>> line = lines.Next();
    if (!line || !*line) break;
    const Result<EntryLinks> entry = json::Decode<EntryLinks>(**line);
    // The session header has an id of its own but is no part of the tree. An undecodable line is
    // skipped like one without an id.
    if (!entry || entry->ID.empty() || entry->Type == "session") continue;
    parents[entry->ID] = entry->ParentID;
    // The last entry in the file marks the active branch. With a, then b and c both under a, the
    // leaf is c and the branch is {c, a}, so b is hidden.
    leaf = entry->ID;
  }
  Branch branch;
  // The walk stops when an id is already in the set, so parents that form a loop cannot hold it
  // forever.
  for (std::optional<std::string> at = leaf.empty() ? std::nullopt : std::optional(leaf);
       at && branch.insert(*at).second;) {
    const auto parent = parents.find(*at);
    // A parent that the file does not hold ends the walk as a root does.
    at = parent != parents.end() ? parent->second : std::nullopt;
  }
  return branch;
}

// Emits the parts in the order of the message, then the error, the cut-off notice and the usage,
// so the remarks on a reply follow its text.
void Assistant(Events& events, const json::Value& entry, const json::Value& message, const json::Value& ts,
               size_t text_limit) {
  for (const json::Value& part : message["content"].Items()) {
    if (!part.IsObject()) continue;
    const std::string& type = part["type"].String();
    if (type == "text" && !IsBlank(part["text"].String())) {
      events.push_back(transcript::TextEvent("assistant", part["text"].String(), text_limit, ts));
    } else if (type == "thinking" && !IsBlank(part["thinking"].String())) {
      events.push_back(transcript::ThinkingEvent(part["thinking"].String(), text_limit, ts));
    } else if (type == "toolCall") {
      events.push_back(transcript::ToolCallEvent(part["id"], part["name"].String(),
                                                 codex::ToolSummary(part["arguments"]), ts));
    }
  }
  if (const std::string& error = message["errorMessage"].String(); !error.empty()) {
    events.push_back(transcript::AgentNoticeEvent(error, transcript::kSummaryLimit, ts));
  }
  if (message["stopReason"].String() == "length") {
    events.push_back(transcript::NoticeEvent("The reply was cut off at the model's output limit.", ts));
  }
  if (const json::Value& usage = message["usage"]; usage.IsObject()) {
    // The names are Pi's own fields for input, output, cache read and cache write, in that order.
    // The entry's id serves as the message id.
    events.push_back(transcript::UsageEvent(entry["id"].String(), usage,
                                            {"input", "output", "cacheRead", "cacheWrite"}, ts));
  }
}

// Gives the events of one entry, none for kinds it does not know. A null branch turns the filter
// off; an empty one hides all entries that have an id. Entries without an id pass either way.
Events ParseEntry(const json::Value& entry, size_t text_limit, size_t tool_limit, const Branch* branch) {
  Events events;
  if (const json::Value& id = entry["id"];
      branch != nullptr && id.IsString() && !id.String().empty() && !branch->contains(id.String())) {
    return events;
  }
  const json::Value& ts = entry["timestamp"];
  const std::string& type = entry["type"].String();
  // Both kinds carry a summary in place of a message, so they are handled before the message is
  // looked at.
  if (type == "compaction" || type == "branch_summary") {
    events.push_back(transcript::AgentNoticeEvent(entry["summary"].String(), text_limit, ts));
    return events;
  }
  const json::Value& message = entry["message"];
  if (type != "message" || !message.IsObject()) return events;
  const std::string& role = message["role"].String();
  if (role == "user") {
    const std::string text = ContentText(message["content"]);
    // A message of images alone has no text and gives no event.
    if (!IsBlank(text)) events.push_back(transcript::TextEvent("user", text, text_limit, ts));
  } else if (role == "toolResult") {
    // Unlike a blank user message, an empty result still gives an event, since it answers a tool
    // call.
    const std::string text = ContentText(message["content"]);
    // Pi counts the lines of an empty result as one.
    Event result = transcript::ToolResultEvent(
        text, tool_limit, static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1, ts);
    // Ties the result to the tool call event that carries the same id.
    result.Set("tool_use_id", message["toolCallId"]);
    // A result without the flag counts as successful.
    result.Set("is_error", message["isError"].AsBool().value_or(false));
    events.push_back(std::move(result));
  } else if (role == "assistant") {
    Assistant(events, entry, message, ts, text_limit);
  }
  return events;
}

// A parser bound to the file's active branch, computed once for the request.
transcript::PageOptions PiPageOptions(const std::string& file, int64_t max_events) {
  // Held by a shared pointer, so the set outlives this function and copies of the parser share it.
  auto branch = std::make_shared<const std::optional<Branch>>(ActiveBranch(file));
  return {.MaxEvents = max_events, .Parse = [branch](const json::Value& line, size_t text, size_t tool) {
            // If the file could not be read there is no branch, and the parser gets null and
            // filters nothing.
            return ParseEntry(line, text, tool, *branch ? &**branch : nullptr);
          }};
}

}  // namespace

Rows ListPiSessions(int64_t limit, bool active_only) {
  // A limit of 0 or less gives one row here, not all of them as in the Gemini listing.
  const size_t wanted = static_cast<size_t>(std::max<int64_t>(limit, 1));
  const double now = NowFloat();
  std::set<std::string, std::less<>> listed;
  Rows rows;
  for (const TranscriptFile& file : ScanFiles()) {
    // The files come newest first, so once there are enough rows the older heads need not be read.
    if (rows.size() >= wanted) break;
    const json::Object meta = ReadPiHead(file);
    std::string id = meta["session_id"].String();
    // A head without a session entry leaves the file's name as the source of the id.
    if (id.empty()) id = FileSessionID(path::Base(file.Path));
    // An older file of a session already seen is skipped, so a session takes one row at most.
    if (!IsSessionID(id) || !listed.insert(id).second) continue;
    // A modification time ahead of the clock counts as no idle time.
    const double idle = std::max(now - file.Mtime, 0.0);
    const bool live = idle <= kPiLiveWindow;
    if (active_only && !live) continue;
    const std::string cwd = meta["cwd"].String();
    // Without a title the label is the last part of the working folder, "app" for "/src/app", and
    // without that the first eight characters of the id.
    rows.push_back(Unattributed({
        {"session_id", id},
        {"cwd", cwd},
        {"label", FirstNonEmpty(SafeLabel(meta["title"].String(), kPiTitleLimit),
                                cwd.empty() ? std::string() : path::Base(cwd), id.substr(0, 8))},
        {"entrypoint", "rpc"},
        {"kind", "pi"},
        {"status", live ? "active" : "ended"},
        {"live", live},
        {"started_at", meta["started_at"]},
        {"last_activity", file.Mtime},
        {"idle_seconds", Tenths(idle)},
        {"size_bytes", file.Size},
        {"task_key", meta["task_key"]},
        {"model", meta["model"]},
        {"git_branch", json::Value()},
        {"version", json::Value()},
        {"pid", json::Value()},
    }));
  }
  return rows;
}

// Goes by file names alone and reads no heads. The newest match wins; a malformed or unknown id
// gives "".
std::string PiTranscriptPath(std::string_view session_id) {
  if (!IsSessionID(session_id)) return {};
  for (const TranscriptFile& file : ScanFiles()) {
    if (FileSessionID(path::Base(file.Path)) == session_id) return file.Path;
  }
  return {};
}

// Resolves all sessions with one scan, where PiTranscriptPath scans again for each id asked.
StringMap<std::string> PiTranscriptIndex() {
  StringMap<std::string> paths;
  for (const TranscriptFile& file : ScanFiles()) {
    std::string id = FileSessionID(path::Base(file.Path));
    // The first file of an id is the newest, so later ones must not replace it.
    if (IsSessionID(id) && !paths.contains(id)) paths.emplace(std::move(id), file.Path);
  }
  return paths;
}

transcript::Events ParsePiLine(const json::Value& line, size_t text_limit, size_t tool_limit) {
  // A single line does not tell which branch it is on, so nothing is filtered.
  return ParseEntry(line, text_limit, tool_limit, nullptr);
}

json::Object TailPiSession(std::string_view session_id, int64_t since, int64_t max_events,
                           const logging::Logger& log) {
  const std::string file = PiTranscriptPath(session_id);
  // The branch is worked out anew for each request, so entries appended since the last one can
  // move the view to another branch.
  return transcript::Tail(file, since, PiPageOptions(file, max_events), log);
}

json::Object EarlierPiSession(std::string_view session_id, int64_t before, int64_t max_events,
                              const logging::Logger& log) {
  const std::string file = PiTranscriptPath(session_id);
  return transcript::Before(file, before, PiPageOptions(file, max_events), log);
}

Result<transcript::Event> ExpandPiSession(std::string_view session_id, int64_t offset, int64_t block) {
  const std::string file = PiTranscriptPath(session_id);
  // A malformed id ends here as well, since its path comes back empty.
  if (file.empty()) return SessionErr(404, fmt::format("no Pi transcript for session '{}'", session_id));
  // Only the parser is taken, so the event limit of 0 has no effect. It filters by the active
  // branch just as the pages do.
  return transcript::Expand(file, offset, block, PiPageOptions(file, 0).Parse);
}

}  // namespace qv::sessions
