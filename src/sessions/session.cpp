/*
 * Holds the rules that the session readers share: which paths lie inside a folder, how a prompt
 * names its task, how labels are made fit to show, and how the heads of transcripts are cached.
 * ReadHead asks Find first and goes to the file only on a miss, then hands the result to Store.
 * The cache locks its entries for each lookup or change alone, so files are read and parsed
 * without the lock, and two threads that miss together may both read the same head.
 */
#include "sessions/session.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/crypto.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/stable_sort.h"
#include "base/text.h"
#include "base/time.h"
#include "os/file.h"
#include "os/fs.h"
#include "sessions/redact.h"

namespace qv::sessions {
namespace {

constexpr size_t kMetaCacheSize = 512;

}  // namespace

Row Unattributed(Row row) {
  row.Set("origin", "unknown");
  for (std::string_view key : {"task_status", "repo_id", "repo_name"}) row.Set(key, json::Value());
  return row;
}

Error SessionErr(int status, std::string message) {
  return Error(std::move(message)).WithDetail(SessionError{.Status = status});
}

// A status of 0 counts as none, so a caller sees it like an error of another kind.
std::optional<int> SessionErrStatus(const Error& error) {
  const auto* detail = error.As<SessionError>();
  if (detail == nullptr || detail->Status == 0) return std::nullopt;
  return detail->Status;
}

bool IsSessionID(std::string_view id) { return crypto::IsUuid(id); }

bool WithinDir(std::string_view path, std::string_view dir) {
  const Result<std::string> root = os::RealPath(dir);
  return root && WithinResolvedDir(path, *root);
}

// `root` must be resolved already, or a link in it would make every comparison go wrong. The
// relative path is tested by whole component: "../homely" is outside, while a child named "..x" is
// inside.
bool WithinResolvedDir(std::string_view path, std::string_view root) {
  const Result<std::string> resolved = os::RealPath(path);
  if (!resolved) return false;
  const Result<std::string> relative = path::Rel(root, *resolved);
  if (!relative) return false;
  if (*relative == ".") return true;
  return *relative != ".." && !relative->starts_with(std::string("..") + path::Separator());
}

double UnixFloat(Time time) { return Seconds(time.time_since_epoch()); }

double NowFloat() { return UnixFloat(Clock::System().Now()); }

// Adds a half before the cast cuts the fraction off: 1.26 becomes 13.1, then 13, then 1.3.
double Tenths(double seconds) { return static_cast<double>(static_cast<int64_t>(seconds * 10 + 0.5)) / 10; }

std::string TaskKeyFromPrompt(std::string_view text) {
  // The key is a letter or digit and up to 63 more characters. The \S asks for a title right after
  // " - ". TaskTitleFromPrompt repeats this pattern; change both together, or a prompt could yield
  // a key without a title.
  static const Regex kKey(R"((?m)^Task: ([A-Za-z0-9][A-Za-z0-9._/-]{0,63}) - \S)");
  // A plain search spares most prompts the regular expression.
  if (text.find("Task: ") == std::string_view::npos) return {};
  const auto match = kKey.Find(text);
  return match ? match->Str(1) : std::string();
}

std::string TaskTitleFromPrompt(std::string_view text) {
  static const Regex kTitle(R"((?m)^Task: [A-Za-z0-9][A-Za-z0-9._/-]{0,63} - (\S.*)$)");
  if (text.find("Task: ") == std::string_view::npos) return {};
  const auto match = kTitle.Find(text);
  return match ? std::string(Trim((*match)[1])) : std::string();
}

std::string SafeLabel(std::string_view text, size_t limit) {
  // Redacts before cutting, since a secret cut in half would no longer be recognised.
  return Cap(SessionRedactor().Redact(text).Text, limit);
}

std::optional<json::Object> MetaCache::Find(const std::string& path, double mtime, int64_t size) const {
  const auto entries = entries_.Lock();
  const auto found = entries->find(path);
  if (found == entries->end() || found->second.Mtime != mtime || found->second.Size != size)
    return std::nullopt;
  return found->second.Meta;
}

// The cache key covers neither `bytes` nor `take`, so one cache must serve a single kind of head;
// another reader would get the first one's metadata.
json::Object MetaCache::ReadHead(const TranscriptFile& file, size_t bytes, const TakeLine& take) {
  if (auto cached = Find(file.Path, file.Mtime, file.Size)) return std::move(*cached);
  Result<os::File> opened = OpenTranscript(file.Path);
  if (!opened) return {};
  std::string head(bytes, '\0');
  // Shrinks the buffer to what was read; otherwise zero bytes would trail the last line of a short
  // file and spoil its JSON.
  head.resize(opened->Read(head).value_or(0));
  json::Object meta;
  for (std::string_view piece : Split(head, "\n")) {
    if (IsBlank(piece)) continue;
    const Result<json::Value> line = json::Parse(piece);
    if (line && line->IsObject()) take(*line, meta);
  }
  Store(file.Path, file.Mtime, file.Size, meta);
  return meta;
}

void MetaCache::Store(const std::string& path, double mtime, int64_t size, json::Object meta) {
  auto entries = entries_.Lock();
  // Tested before the insert and without looking for `path`, so at 512 entries even a renewed one
  // empties the cache.
  if (entries->size() >= kMetaCacheSize) entries->clear();
  (*entries)[path] = Entry{.Mtime = mtime, .Size = size, .Meta = std::move(meta)};
}

void MetaCache::Erase(const std::string& path) { entries_.Lock()->erase(path); }

void SortNewestFirst(std::vector<TranscriptFile>& files) {
  StableSort(files, [](const TranscriptFile& a, const TranscriptFile& b) { return a.Mtime > b.Mtime; });
}

}  // namespace qv::sessions
