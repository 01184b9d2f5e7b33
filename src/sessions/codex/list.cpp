/*
 * Finds Codex rollouts on disk and turns them into session rows or paths. One walk feeds all three
 * lookups, and each passes a callback that filters by file name. Listing sorts the files by age,
 * reads the heads of the newest through a shared cache, and builds a row from the head's metadata
 * and the file's time and size. The two path lookups read no file content: they go by the id in
 * the name and the modification time.
 */
#include <algorithm>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/file.h"
#include "os/fs.h"
#include "sessions/codex/codex.h"

namespace qv::sessions {
namespace {

constexpr size_t kCodexHeadBytes = 98'304;
constexpr size_t kCodexTitleLimit = 120;
constexpr double kCodexLiveWindow = 120;
constexpr size_t kIDLength = 36;

MetaCache& CodexHeadCache() {
  static MetaCache cache;
  return cache;
}

bool IsRollout(std::string_view name) { return name.starts_with("rollout-") && name.ends_with(".jsonl"); }

// Every rollout file inside the home, in walk order, each with its time and size.
template <class Keep>
void WalkRollouts(const Keep& keep) {
  const Result<std::string> home = os::RealPath(CodexHome());
  // The home is resolved first, so containment is tested against its real path. When it cannot be
  // resolved, or `sessions` itself leads out of it, nothing is visited.
  if (!home || !WithinResolvedDir(CodexSessionsDir(), *home)) return;
  // The walk follows no link, so only a link can lead out of the home.
  os::Walk(
      CodexSessionsDir(),
      [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
        if (entry.IsDir()) return os::WalkStep::kContinue;
        if (entry.IsSymlink() && !WithinResolvedDir(entry.Path, *home)) return os::WalkStep::kContinue;
        const Result<os::FileInfo> info = os::Stat(entry.Path);
        if (!info || info->IsDir()) return os::WalkStep::kContinue;
        // Names are not checked here, so the callback has to do it.
        keep(entry.Name,
             TranscriptFile{.Path = entry.Path, .Mtime = UnixFloat(info->ModTime), .Size = info->Size});
        return os::WalkStep::kContinue;
      },
      os::Unreadable::kSkip)
      .Ignore();
}

// Takes one head record and adds what it tells to `meta`. Model, task key and title keep the first
// value found, while a further session_meta would overwrite the fields it sets.
void TakeCodexHeadLine(const json::Value& record, json::Object& meta) {
  const json::Value& payload = record["payload"];
  if (!payload.IsObject()) return;
  const std::string& type = record["type"].String();
  if (type == "session_meta") {
    meta.Set("session_id", codex::FirstPresent({payload.Find("id"), payload.Find("session_id")}));
    meta.Set("cwd", payload["cwd"].IsString() ? payload["cwd"].String() : std::string());
    meta.Set("version", payload["cli_version"]);
    meta.Set("started_at", codex::FirstPresent({payload.Find("timestamp"), record.Find("timestamp")}));
    meta.Set("entrypoint", codex::FirstPresent({payload.Find("originator"), payload.Find("source")}));
    if (const json::Value& git = payload["git"]; git.IsObject()) {
      meta.Set("git_branch", codex::FirstPresent({git.Find("branch"), git.Find("branch_name")}));
    }
  } else if (type == "turn_context") {
    if (meta["model"].IsNull()) meta.Set("model", payload["model"]);
  } else if (type == "response_item" && payload["type"].String() == "message" &&
             payload["role"].String() == "user") {
    const std::string text = codex::ContentText(payload["content"]);
    if (!meta.Has("task_key")) {
      if (std::string key = TaskKeyFromPrompt(text); !key.empty()) meta.Set("task_key", std::move(key));
    }
    // A prompt of nothing but injected context gives an empty title, so the next user message gets
    // its turn. The title is stored uncut; SafeLabel shortens it and hides secrets when a row is
    // built, so a secret learnt later is hidden too.
    if (!meta.Has("title")) {
      if (const std::string title = codex::SessionTitle(text); !title.empty()) meta.Set("title", title);
    }
  }
}

json::Object ReadCodexHead(const TranscriptFile& file) {
  return CodexHeadCache().ReadHead(file, kCodexHeadBytes, TakeCodexHeadLine);
}

// For "rollout-x-" followed by an id and ".jsonl" this gives the id. Other names give some text
// that callers must test with IsSessionID.
std::string IDFromName(std::string_view name) { return Tail(TrimSuffix(name, ".jsonl"), kIDLength); }

}  // namespace

std::string CodexHome() {
  return Or(os::Getenv("CODEX_HOME"), path::Join(os::HomeDir().value_or(""), ".codex"));
}

std::string CodexSessionsDir() { return path::Join(CodexHome(), "sessions"); }

Rows ListCodexSessions(int64_t limit, bool active_only) {
  std::vector<TranscriptFile> files;
  WalkRollouts([&](std::string_view name, TranscriptFile file) {
    if (IsRollout(name)) files.push_back(std::move(file));
  });
  SortNewestFirst(files);
  // Cutting before the heads are read keeps a listing to at most `limit` of them. Files skipped
  // below are not replaced, so fewer rows may come back. The limit is raised to 1 before the cast,
  // as a negative one would turn into a huge unsigned number.
  files.resize(std::min(files.size(), static_cast<size_t>(std::max<int64_t>(limit, 1))));

  const double now = NowFloat();
  Rows rows;
  for (const TranscriptFile& file : files) {
    const json::Object meta = ReadCodexHead(file);
    std::string id = meta["session_id"].IsString() ? meta["session_id"].String() : std::string();
    if (id.empty() || !IsSessionID(id)) id = IDFromName(path::Base(file.Path));
    if (!IsSessionID(id)) continue;
    // A time in the future counts as idle for 0 s, and so as live.
    const double idle = std::max(now - file.Mtime, 0.0);
    const bool live = idle <= kCodexLiveWindow;
    if (active_only && !live) continue;
    const std::string cwd = meta["cwd"].String();
    const std::string title = SafeLabel(meta["title"].String(), kCodexTitleLimit);
    // Without a title the label is the folder's name, "app" for "/src/app", or else the id's first
    // 8 characters.
    rows.push_back(Unattributed({
        {"session_id", id},
        {"cwd", cwd},
        {"label", FirstNonEmpty(title, cwd.empty() ? std::string() : path::Base(cwd), id.substr(0, 8))},
        {"git_branch", meta["git_branch"]},
        {"version", meta["version"]},
        {"entrypoint", meta["entrypoint"]},
        {"started_at", meta["started_at"]},
        {"task_key", meta["task_key"]},
        {"model", meta["model"]},
        {"kind", "codex"},
        {"status", live ? "active" : "ended"},
        {"live", live},
        {"last_activity", file.Mtime},
        {"idle_seconds", Tenths(idle)},
        {"size_bytes", file.Size},
        {"pid", json::Value()},
    }));
  }
  return rows;
}

std::string CodexTranscriptPath(std::string_view session_id) {
  // Checked first, so text that is no session id costs no walk and is never matched against names.
  if (!IsSessionID(session_id)) return {};
  const std::string suffix = std::string(session_id) + ".jsonl";
  std::optional<TranscriptFile> newest;
  WalkRollouts([&](std::string_view name, TranscriptFile file) {
    if (name.ends_with(suffix) && (!newest || file.Mtime > newest->Mtime)) newest = std::move(file);
  });
  return newest ? newest->Path : std::string();
}

StringMap<std::string> CodexTranscriptIndex() {
  // The file records are kept until the walk ends, since a later file with the same id is compared
  // by time. On equal times the first one walked stays.
  StringMap<TranscriptFile> newest;
  WalkRollouts([&](std::string_view name, TranscriptFile file) {
    if (!name.ends_with(".jsonl")) return;
    const std::string id = IDFromName(name);
    if (!IsSessionID(id)) return;
    const auto found = newest.find(id);
    if (found == newest.end()) {
      newest.emplace(id, std::move(file));
    } else if (file.Mtime > found->second.Mtime) {
      found->second = std::move(file);
    }
  });
  StringMap<std::string> paths;
  for (auto& [id, file] : newest) paths.emplace(id, std::move(file.Path));
  return paths;
}

}  // namespace qv::sessions
