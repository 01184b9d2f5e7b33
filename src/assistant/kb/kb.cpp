/*
 * Finds the handbook folder, loads its manifest and picks the topics that suit a user's message
 * and page. SelectTopics normalises the route, scores the manifest's topics with ScoreTopic, ranks
 * them and reads bodies through ReadTopic until the budget is used. A Pack keeps its manifest and
 * a limited number of bodies behind one lock, so several threads can share it. Default supplies
 * the process's pack unless ReplaceDefault has put another in its place.
 */
#include "assistant/kb/kb.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "base/path.h"
#include "base/stable_sort.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"

namespace qv::kb {
namespace {

// A full cache evicts nothing; further topics are simply read from disk on each request.
constexpr size_t kCachedBodies = 64;
constexpr std::string_view kManifestFile = "00-manifest.json";

// False for empty text, so the empty segments made by leading or doubled slashes do not turn into
// `[id]`.
bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The maximal runs of a-z and 0-9 in lower-cased text.
std::vector<std::string_view> Tokens(std::string_view lower) {
  std::vector<std::string_view> tokens;
  size_t start = std::string_view::npos;
  // Goes one step past the end, where `word` is false, so that a token reaching the end of the
  // text is closed too.
  for (size_t i = 0; i <= lower.size(); ++i) {
    const bool word =
        i < lower.size() && ((lower[i] >= 'a' && lower[i] <= 'z') || (lower[i] >= '0' && lower[i] <= '9'));
    if (word && start == std::string_view::npos) start = i;
    if (!word && start != std::string_view::npos) {
      tokens.push_back(lower.substr(start, i - start));
      start = std::string_view::npos;
    }
  }
  return tokens;
}

}  // namespace

std::string NormalizeRoute(std::string_view route) {
  if (route.empty()) return "/";
  std::vector<std::string> segments = ToStrings(Split(Trim(route), "/"));
  // Segment 0 is the text before the leading slash and is left alone. `/tasks/42/` splits into an
  // empty segment, `tasks`, `42` and another empty one, and ends up as `/tasks/[id]`.
  for (size_t i = 1; i < segments.size(); ++i) {
    if (IsDigits(segments[i])) segments[i] = "[id]";
  }
  std::string normalized = Join(segments, "/");
  while (!normalized.empty() && normalized.back() == '/') normalized.pop_back();
  return normalized.empty() ? "/" : normalized;
}

Score ScoreTopic(std::string_view message, std::string_view route, const ManifestTopic& topic) {
  // Tokens returns views into this string, so it must live as long as they are used.
  const std::string lower = ToLower(message);
  const std::vector<std::string_view> tokens = Tokens(lower);
  Score score;
  for (const std::string& keyword : topic.Keywords) {
    const std::string word = ToLower(keyword);
    // A keyword with a space is sought anywhere in the message, while a single word must equal a
    // whole token, so `run` does not match `running`. With the keywords `merge` and `pull
    // request`, "Merge my pull request" scores 4 + 6 = 10.
    if (word.find(' ') != std::string::npos) {
      if (lower.find(word) != std::string::npos) score.Keyword += 6;
    } else if (std::find(tokens.begin(), tokens.end(), word) != tokens.end()) {
      score.Keyword += 4;
    }
  }
  // The context parts add up: an always-on topic on its home page gets 50 + 110 = 160.
  if (topic.Always) score.Context += 50;
  const auto home = std::find(topic.Routes.begin(), topic.Routes.end(), route);
  if (home != topic.Routes.end()) score.Context += home == topic.Routes.begin() ? 110 : 100;
  return score;
}

Pack::Pack(std::string folder, logging::Logger log) : folder_(std::move(folder)), log_(std::move(log)) {}

const Manifest& Pack::Loaded() {
  auto state = state_.Lock();
  if (!state->Index) {
    // Set before the read, so a failed load also counts as loaded and is not tried again. The lock
    // is held throughout, which makes other first callers wait for the result.
    state->Index.emplace();
    if (!folder_.empty()) {
      // A manifest that cannot be read or decoded leaves the pack empty, or as far as it was decoded.
      if (Result<std::string> text = os::ReadFile(path::Join(folder_, kManifestFile)); text) {
        json::DecodeInto(*text, *state->Index).Ignore();
      }
    }
  }
  // The manifest is never replaced once loaded, so the reference outlives the lock.
  return *state->Index;
}

std::string Pack::ReadTopic(std::string_view file) {
  {
    // The lock is released before the file is read, so a slow disk does not block other threads.
    // Two of them may read the same file; `emplace` then keeps the first body stored.
    auto state = state_.Lock();
    if (const auto cached = state->Bodies.find(file); cached != state->Bodies.end()) return cached->second;
  }
  if (folder_.empty() || file.empty()) return "";
  const Result<std::string> root = os::Abs(folder_);
  const Result<std::string> target = root ? os::Abs(path::Join(*root, file)) : root;
  // The path relative to the folder shows whether the topic leaves it: `../x.md` is refused, while
  // a file named `..x.md` passes because the separator is part of the test.
  const Result<std::string> relative = target ? path::Rel(*root, *target) : target;
  if (!relative || *relative == ".." || relative->starts_with(std::string("..") + path::Separator())) {
    log_.Warn("Assistant topic escapes docs root", {{"file", file}});
    return "";
  }
  Result<std::string> read = os::ReadFile(*target);
  // A failed read yields an empty body, which is cached like any other while there is room, so a
  // file that appears later may go unnoticed by this pack.
  std::string body = read ? std::string(Trim(*read)) : std::string();
  auto state = state_.Lock();
  if (state->Bodies.size() < kCachedBodies) state->Bodies.emplace(std::string(file), body);
  return body;
}

std::string Pack::ScreenTitle(std::string_view normalized_route) {
  const Manifest& manifest = Loaded();
  const auto found = manifest.Screens.find(normalized_route);
  return found == manifest.Screens.end() ? "" : found->second;
}

std::vector<Topic> Pack::SelectTopics(std::string_view message, std::string_view route, size_t budget) {
  const Manifest& manifest = Loaded();
  if (manifest.Topics.empty()) return {};
  const std::string normalized = NormalizeRoute(route);
  struct Scored {
    Score Value;
    const ManifestTopic* Entry;
  };
  std::vector<Scored> ranked;
  ranked.reserve(manifest.Topics.size());
  for (const ManifestTopic& topic : manifest.Topics)
    ranked.push_back({ScoreTopic(message, normalized, topic), &topic});
  // Context only breaks ties between equal keyword scores: one matched word (4) outranks an
  // always-on home topic (160) with none. Full ties keep the manifest's order.
  StableSort(ranked, [](const Scored& a, const Scored& b) {
    if (a.Value.Keyword != b.Value.Keyword) return a.Value.Keyword > b.Value.Keyword;
    return a.Value.Context > b.Value.Context;
  });
  std::vector<Topic> taken;
  size_t total = 0;
  for (const Scored& candidate : ranked) {
    if (candidate.Value.Keyword <= 0 && candidate.Value.Context <= 0) continue;
    std::string body = ReadTopic(candidate.Entry->File);
    if (body.empty()) continue;
    // A body that does not fit is skipped rather than ending the search, so smaller ones further
    // down can still get in. With a budget of 1000 and sizes 700, 400 and 200, the first and third
    // are taken.
    if (!taken.empty() && total + body.size() > budget) continue;
    total += body.size();
    taken.push_back({candidate.Entry->ID, candidate.Entry->Title, std::move(body)});
  }
  return taken;
}

std::string DocsRoot(const logging::Logger& log) {
  std::vector<std::string> candidates;
  if (const std::string root = os::Getenv("QUORVANTELISK_ROOT"); !root.empty()) {
    candidates.push_back(path::Join(root, "docs", "assistant"));
  }
  if (const Result<std::string> cwd = os::Getwd(); cwd) {
    candidates.push_back(path::Join(*cwd, "..", "..", "docs", "assistant"));
    candidates.push_back(path::Join(*cwd, "docs", "assistant"));
  }
  // A worker started in its state folder finds the handbook of the checkout that built it: bin, the preset's
  // build folder and "build" lie between the two.
  if (const Result<std::string> self = os::Executable(); self) {
    // For `/src/build/preset/bin/worker` this starts at `bin`, and the loop tries
    // `/src/build/preset`, `/src/build` and `/src`.
    std::string dir = path::Dir(*self);
    for (int up = 0; up < 3; ++up) {
      dir = path::Dir(dir);
      candidates.push_back(path::Join(dir, "docs", "assistant"));
    }
  }
  for (const std::string& candidate : candidates) {
    const std::string manifest = path::Join(candidate, kManifestFile);
    if (os::Exists(manifest) && !os::IsDir(manifest)) return candidate;
  }
  log.Warn("Assistant knowledge pack not found", {{"tried", Join(candidates, ", ")}});
  return "";
}

namespace {
// Null means the installation's pack is used. The pointer is not owned, so a replacement must
// outlive its use.
std::atomic<Pack*> replaced{nullptr};
}  // namespace

Pack& Default() {
  if (Pack* pack = replaced.load(); pack != nullptr) return *pack;
  // Built once, by the first caller that finds no replacement, so a process that sets one
  // beforehand does not search for the folder.
  static Pack installed(DocsRoot());
  return installed;
}

Pack* ReplaceDefault(Pack* pack) { return replaced.exchange(pack); }

std::string InterfaceLanguage(std::string_view value) {
  static constexpr std::string_view kLanguages[] = {"en", "es", "pt-BR", "ru",   "de",
                                                    "ja", "ko", "zh-CN", "ar-AE"};
  // Also accepts a value still in its JSON quotes, so `"de"` gives `de`. The comparison is
  // case-sensitive, and `pt-br` falls back to `en`.
  const std::string_view code = Trim(Trim(value), "\"");
  for (const std::string_view language : kLanguages) {
    if (code == language) return std::string(language);
  }
  return "en";
}

}  // namespace qv::kb
