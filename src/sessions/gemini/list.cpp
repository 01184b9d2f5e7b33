/*
 * Finds the sessions of the Gemini home on disk, lists them and deletes them. A listing collects
 * ids from the brain folders and the databases, then joins each with its files' sizes and times,
 * its last history entry and its first prompt to get activity, status and label. Prompts are
 * costly to find, so their scans go through a cache for the whole process, keyed by path, time and
 * size, which the task key lookup shares. Deletion checks the id and the files' age before it
 * removes anything, and cleans the history last, once the files are gone.
 */
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/path.h"
#include "base/stable_sort.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "os/env.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/line_reader.h"
#include "platform/atomicfile/atomicfile.h"
#include "sessions/gemini/gemini.h"

namespace qv::sessions {
namespace {

// Seconds, with the limit itself still live: 120 is live and cannot be deleted, 121 is ended.
// Listing and deletion share it so that they agree on file ages.
constexpr double kGeminiLiveWindow = 120;
// Here the limit is excluded: 10 s is busy, 15 s is already idle.
constexpr double kBusyWindow = 15;
constexpr size_t kHistoryLine = 65'536;
constexpr size_t kTranscriptLine = 10 * 1024 * 1024;
// Counts user inputs that hold text; other lines do not use it up.
constexpr int kPromptsScanned = 10;
constexpr size_t kLabelLimit = 60;

struct HistoryEntry {
  std::string Display;
  // Milliseconds since the epoch; 0 or less counts as no time given.
  int64_t Timestamp = 0;
  std::string Workspace;
  std::string ConversationID;
  std::string Type;

  // Pairs the JSON keys with the members for json::Decode. As a template over self it accepts a
  // const and a mutable entry alike.
  static void Fields(auto& self, auto&& field) {
    field("display", self.Display);
    field("timestamp", self.Timestamp);
    field("workspace", self.Workspace);
    field("conversationId", self.ConversationID);
    field("type", self.Type);
  }
};

std::string HomeUnder(std::string folder) {
  const std::string cli = path::Join(folder, "antigravity-cli");
  return os::IsDir(cli) ? cli : folder;
}

std::string BrainDir() { return path::Join(GeminiHome(), "brain"); }
std::string ConversationsDir() { return path::Join(GeminiHome(), "conversations"); }
std::string HistoryPath() { return path::Join(GeminiHome(), "history.jsonl"); }

// Maps a conversation id to its last entry in the file, since a later line replaces an earlier
// one. A history that cannot be opened gives an empty map, and a read error keeps what was read up
// to there.
StringMap<HistoryEntry> LoadHistory(const std::string& history_path) {
  StringMap<HistoryEntry> history;
  Result<os::File> file = os::File::Open(history_path);
  if (!file) return history;
  os::LineReader lines(*file, kHistoryLine);
  while (true) {
    const Result<std::optional<std::string_view>> line = lines.Next();
    if (!line || !*line) break;
    if (IsBlank(**line)) continue;
    Result<HistoryEntry> entry = json::Decode<HistoryEntry>(**line);
    if (!entry || entry->ConversationID.empty()) continue;
    // The key is read before the entry is emptied: std::move is only a cast, and the move itself
    // happens in the assignment after the lookup.
    history[entry->ConversationID] = std::move(*entry);
  }
  return history;
}

// With a task key, Text is the task's title or else the request; without one, it is the first
// request found and may be empty.
struct Prompt {
  std::string Text;
  std::string TaskKey;
};

// Takes the first user input that names a task, else the text of the first request. If "hello" is
// followed by a prompt naming AB-9, the result is the second prompt's title and key, not the
// greeting.
Prompt ScanPrompt(const std::string& file_path) {
  Result<os::File> file = os::File::Open(file_path);
  if (!file) return {};
  os::LineReader lines(*file, kTranscriptLine);
  Prompt first;
  for (int counted = 0; counted < kPromptsScanned;) {
    const Result<std::optional<std::string_view>> line = lines.Next();
    if (!line || !*line) break;
    // Most lines are the agent's; only a user input is worth decoding.
    if ((*line)->find("USER_INPUT") == std::string_view::npos) continue;
    const Result<json::Value> record = json::Parse(**line);
    // The search above also hits lines that merely mention the word, in a tool's output for
    // instance, so the decoded type decides.
    if (!record || !record->IsObject() || (*record)["type"].String() != "USER_INPUT") continue;
    const json::Value& content = (*record)["content"];
    if (!content.IsString() || content.String().empty()) continue;
    const std::string request = GeminiRequestText(content.String());
    // The whole content goes first, because a key may stand outside the request's tags; the
    // request alone is the second try.
    std::string key = TaskKeyFromPrompt(content.String());
    if (key.empty()) key = TaskKeyFromPrompt(request);
    if (!key.empty()) {
      return {FirstNonEmpty(TaskTitleFromPrompt(content.String()), TaskTitleFromPrompt(request), request),
              std::move(key)};
    }
    if (first.Text.empty()) first.Text = request;
    ++counted;
  }
  return first;
}

// A folder, or a path whose status cannot be read, counts as no file.
std::optional<os::FileInfo> FileStatus(const std::string& file) {
  Result<os::FileInfo> info = os::Stat(file);
  if (!info || info->IsDir()) return std::nullopt;
  return *info;
}

bool IsFile(const std::string& file) { return FileStatus(file).has_value(); }

// A session's transcript as GeminiTranscriptPath names it, with its status and its sibling's, each read once.
struct Transcript {
  std::string Path;
  std::optional<os::FileInfo> Own;
  std::optional<os::FileInfo> Sibling;
};

// Makes the same choice as GeminiTranscriptPath but keeps the statuses, so the caller need not
// read them again. With neither file there, it names the full transcript and leaves Own empty.
Transcript FindTranscript(std::string_view brain, std::string_view session_id) {
  const std::string logs = path::Join(brain, std::string(session_id), ".system_generated", "logs");
  const std::string full = path::Join(logs, "transcript_full.jsonl");
  std::optional<os::FileInfo> full_info = FileStatus(full);
  const std::string plain = path::Join(logs, "transcript.jsonl");
  std::optional<os::FileInfo> plain_info = FileStatus(plain);
  if (full_info || !plain_info) return {full, full_info, plain_info};
  return {plain, plain_info, std::nullopt};
}

// Scanning a transcript that holds few user inputs reads all of it, so the outcome is kept while the files
// stay as they are.
MetaCache& PromptCache() {
  // Built on first use and kept until the process ends.
  static MetaCache cache;
  return cache;
}

// The full transcript is scanned first even if the plain one was named. The named one is read as
// well only when the full one gave no task key. A key from either file wins; without any, the full
// transcript's text goes before the plain one's.
Prompt ScanFirstPrompt(const std::string& transcript) {
  std::string scanned = transcript;
  if (path::Base(transcript) == "transcript.jsonl") {
    const std::string full = path::Join(path::Dir(transcript), "transcript_full.jsonl");
    if (IsFile(full)) scanned = full;
  }
  Prompt found = ScanPrompt(scanned);
  if (!found.TaskKey.empty() || scanned == transcript) return found;
  Prompt second = ScanPrompt(transcript);
  if (!second.TaskKey.empty()) return second;
  if (found.Text.empty()) found.Text = second.Text;
  return found;
}

// The first prompt of a transcript whose own and sibling's status the caller has read.
Prompt FirstPrompt(const std::string& transcript, const std::optional<os::FileInfo>& info,
                   const std::optional<os::FileInfo>& sibling) {
  // Without a status there is no time or size to key the cache on. This is the usual path for a
  // session that has a database only, where the scan finds no file and gives an empty prompt.
  if (!info) return ScanFirstPrompt(transcript);
  // The sibling takes part in the scan, so its size counts in the key too.
  const double mtime = std::max(UnixFloat(info->ModTime), sibling ? UnixFloat(sibling->ModTime) : 0);
  // The -1 keeps a missing sibling apart from an empty one: for an own size of 100 they give 299
  // and 300.
  const int64_t size = info->Size * 3 + (sibling ? sibling->Size : -1);
  if (const auto cached = PromptCache().Find(transcript, mtime, size)) {
    return {(*cached)["text"].String(), (*cached)["task_key"].String()};
  }
  Prompt prompt = ScanFirstPrompt(transcript);
  // Stored under the status read before the scan, so a file that grew meanwhile no longer matches
  // and is scanned again next time.
  PromptCache().Store(transcript, mtime, size, {{"text", prompt.Text}, {"task_key", prompt.TaskKey}});
  return prompt;
}

// Ids from the brain folders come first, then those known by a database alone; an id found in both
// is kept once. A folder that cannot be read adds nothing.
std::vector<std::string> SessionIDs(const std::string& brain, const std::string& conversations) {
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  const auto add = [&](std::string id) {
    if (IsSessionID(id) && seen.insert(id).second) ids.push_back(std::move(id));
  };
  for (const os::DirEntry& entry : os::ReadDir(brain).value_or(std::vector<os::DirEntry>())) {
    // The entry of a linked folder is a link and not a folder, so its target is looked at too.
    if (entry.IsDir() || (entry.IsSymlink() && os::IsDir(path::Join(brain, entry.Name)))) add(entry.Name);
  }
  for (const os::DirEntry& entry : os::ReadDir(conversations).value_or(std::vector<os::DirEntry>())) {
    if (const auto id = CutSuffix(entry.Name, ".db")) add(std::string(*id));
  }
  return ids;
}

// A task's title goes before the history's display text, which goes before an ordinary first
// prompt; the short id is the last resort.
std::string Label(const Prompt& prompt, const std::string& display, std::string_view id) {
  std::string label;
  if (!prompt.TaskKey.empty() && !prompt.Text.empty()) {
    label = prompt.Text;
  } else {
    label = FirstNonEmpty(display, prompt.Text);
  }
  if (label.empty()) return "Gemini Session " + std::string(id.substr(0, 8));
  // Secrets are replaced in the whole text before it is cut. Cutting first could leave part of a
  // secret that no longer matches.
  label = SafeLabel(label, std::string::npos);
  // Counts characters, not bytes, so a multibyte letter uses up one of the 60.
  if (utf8::Count(label) > kLabelLimit) label = Cap(label, kLabelLimit) + "…";
  return label;
}

}  // namespace

std::string GeminiHome() {
  for (const char* name : {"GEMINI_HOME", "AGY_HOME"}) {
    // A variable set to an empty string counts as unset.
    if (std::string value = os::Getenv(name); !value.empty()) return HomeUnder(std::move(value));
  }
  const std::string home = os::HomeDir().value_or("");
  if (const std::string gemini = path::Join(home, ".gemini"); os::IsDir(gemini)) return HomeUnder(gemini);
  return path::Join(home, ".agy");
}

// Must name the same file as FindTranscript: deletion checks the age of this one, while the
// listing reports that one.
std::string GeminiTranscriptPath(std::string_view session_id) {
  const std::string logs = path::Join(BrainDir(), std::string(session_id), ".system_generated", "logs");
  const std::string full = path::Join(logs, "transcript_full.jsonl");
  if (IsFile(full)) return full;
  if (const std::string plain = path::Join(logs, "transcript.jsonl"); IsFile(plain)) return plain;
  return full;
}

std::string GeminiTaskKey(std::string_view session_id) {
  if (!IsSessionID(session_id)) return {};
  const Transcript transcript = FindTranscript(BrainDir(), session_id);
  return transcript.Own ? FirstPrompt(transcript.Path, transcript.Own, transcript.Sibling).TaskKey
                        : std::string();
}

Rows ListGeminiSessions(int64_t limit, bool active_only) {
  // The home is looked up once: finding it reads the file system.
  const std::string home = GeminiHome();
  const std::string brain = path::Join(home, "brain");
  const std::string conversations = path::Join(home, "conversations");
  const StringMap<HistoryEntry> history = LoadHistory(path::Join(home, "history.jsonl"));
  const Time now = Clock::System().Now();
  Rows rows;
  for (const std::string& id : SessionIDs(brain, conversations)) {
    const Transcript transcript = FindTranscript(brain, id);
    int64_t size = 0;
    std::optional<Time> last;
    for (const std::optional<os::FileInfo>& info :
         {transcript.Own, transcript.Sibling, FileStatus(path::Join(conversations, id + ".db"))}) {
      if (!info) continue;
      size += info->Size;
      if (!last || info->ModTime > *last) last = info->ModTime;
    }
    // An empty database without a transcript is no session yet. Ids that stand in the history
    // alone do not get this far, since SessionIDs does not read it.
    if (size == 0) continue;
    const auto entry = history.find(id);
    const HistoryEntry* known = entry != history.end() ? &entry->second : nullptr;
    if (known != nullptr && known->Timestamp > 0) {
      const Time stamp = FromUnixMillis(known->Timestamp);
      // The history can move the activity forward but not back.
      if (!last || stamp > *last) last = stamp;
    }
    const Time activity = last.value_or(now - 24h);
    const double idle = Seconds(now - activity);
    // Comes before the prompt lookup, so a listing of active sessions does not scan the
    // transcripts of ended ones.
    if (idle > kGeminiLiveWindow && active_only) continue;
    const std::string status = idle > kGeminiLiveWindow ? "ended" : idle < kBusyWindow ? "busy" : "idle";
    const Prompt prompt = FirstPrompt(transcript.Path, transcript.Own, transcript.Sibling);
    rows.push_back(Unattributed({
        {"session_id", id},
        {"cwd", known != nullptr ? known->Workspace : std::string()},
        {"label", Label(prompt, known != nullptr ? known->Display : std::string(), id)},
        {"entrypoint", "agy"},
        {"kind", "gemini"},
        {"status", status},
        {"live", idle <= kGeminiLiveWindow},
        {"started_at", FormatRFC3339(Time(std::chrono::floor<std::chrono::seconds>(activity)))},
        {"last_activity", static_cast<double>(UnixMillis(activity)) / 1000},
        {"idle_seconds", static_cast<int64_t>(idle)},
        {"size_bytes", size},
        {"task_key", prompt.TaskKey.empty() ? json::Value() : json::Value(prompt.TaskKey)},
        {"git_branch", json::Value()},
        {"version", json::Value()},
        {"pid", json::Value()},
    }));
  }
  // Sessions with equal activity keep the order in which SessionIDs found them.
  StableSort(rows, [](const Row& a, const Row& b) {
    return a["last_activity"].Double() > b["last_activity"].Double();
  });
  // Cut after sorting, or the limit would keep the first found and not the latest.
  if (limit > 0 && rows.size() > static_cast<size_t>(limit)) rows.resize(static_cast<size_t>(limit));
  return rows;
}

Status DeleteGeminiSession(const Context& ctx, std::string_view session_id, const logging::Logger& log) {
  // Must precede the building of paths: the id becomes part of a path that is removed with all its
  // content.
  if (!IsSessionID(session_id)) return SessionErr(400, "malformed session id");
  const std::string id(session_id);
  const std::string brain = path::Join(BrainDir(), id);
  const bool has_brain = os::IsDir(brain);
  std::vector<std::string> databases;
  for (const os::DirEntry& entry : os::ReadDir(ConversationsDir()).value_or(std::vector<os::DirEntry>())) {
    // The prefix also takes in the database's side files, such as ".db-wal".
    if (entry.Name.starts_with(id + ".db")) databases.push_back(path::Join(ConversationsDir(), entry.Name));
  }
  if (!has_brain && databases.empty()) return SessionErr(404, "no on-disk artefacts for session " + id);

  const Time now = Clock::System().Now();
  std::vector<std::string> watched = databases;
  // The path may name no file; its status then cannot be read and the loop passes over it.
  watched.insert(watched.begin(), GeminiTranscriptPath(id));
  for (const std::string& file : watched) {
    const Result<os::FileInfo> info = os::Stat(file);
    if (info && Seconds(now - info->ModTime) <= kGeminiLiveWindow) {
      return SessionErr(409, "session wrote to its transcript moments ago");
    }
  }

  std::vector<std::string> failures;
  if (has_brain) {
    if (Status removed = os::RemoveAll(brain); !removed)
      failures.push_back(id + ": " + removed.error().Message());
  }
  for (const std::string& file : databases) {
    Status removed = os::Remove(file);
    // A file that vanished since the folder was read counts as removed.
    if (!removed && !removed.error().Is(os::kErrNotExist)) {
      failures.push_back(path::Base(file) + ": " + removed.error().Message());
    }
  }
  // Leaves the history alone when a file could not be removed, so its lines go only with the
  // session's files.
  if (!failures.empty()) return Errorf("could not delete session {}: {}", id, Join(failures, "; "));

  const std::string history = HistoryPath();
  // Reading and rewriting happen under one lock; otherwise two deletions at once could bring back
  // each other's lines.
  const Status purged = atomicfile::WithLock(ctx, history, [&]() -> Status {
    // A failed read leaves the function here, so a history that could not be read is not
    // overwritten with an empty one.
    const std::string text = TRY(os::ReadFile(history));
    std::string kept;
    for (std::string_view line : Split(text, "\n")) {
      // Matches the id anywhere in the line, so another session's entry that quotes it goes as
      // well.
      if (IsBlank(line) || line.find(id) != std::string_view::npos) continue;
      kept.append(line);
      kept.push_back('\n');
    }
    return atomicfile::Write(history, kept, os::kPrivateFile);
  });
  // The files are already gone, so a failure here is logged and the deletion still succeeds. A
  // missing history is not worth a warning.
  if (!purged && !purged.error().Is(os::kErrNotExist)) {
    log.Warn("could not purge the deleted session from history",
             {{"session", id}, {"err", purged.error().Message()}});
  }
  return {};
}

}  // namespace qv::sessions
