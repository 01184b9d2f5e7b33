/*
 * Scores a task's text against four sources: the repo map, recent git history, open pull requests
 * and recalled memories. TokenizeTask runs first, and its tokens feed the map and
 * history-of-commits checks; the pull request check goes by branch name and the memory check by a
 * query text. A check ends either in Degraded, which carries no signal, or in Answer, with a
 * signal from 0 to 1 and a note for the prompt. The checks leave Weight at 0 and change no shared
 * state, so they can run side by side. The number helpers at the end fix how values read in notes
 * and prompt.
 */
#include "gates/reality/evidence.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "gitops/git.h"
#include "gitops/provider.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "vault/service.h"

namespace qv::reality {
namespace {

using namespace std::chrono_literals;

// The note for an empty history spells out 14 days itself, so the two have to change together.
constexpr int kRecentDays = 14;
constexpr Duration kGitLogLimit = 10s;
constexpr Duration kPRListLimit = 8s;
constexpr int64_t kHistoryLimit = 3;
constexpr size_t kTopMatchChars = 160;
constexpr size_t kCollisionExamples = 3;

// OK, Signal and Weight keep their defaults of false, 0 and 0. The gate leaves such a source out
// of the average, so its 0 does not pull the score down.
Evidence Degraded(std::string_view source, std::string note) {
  return {.Source = std::string(source), .Note = std::move(note)};
}

Evidence Answer(std::string_view source, double signal, std::string note, json::Object extra = {}) {
  return {.Source = std::string(source),
          .OK = true,
          .Signal = signal,
          .Note = std::move(note),
          .Extra = std::move(extra)};
}

// Half to even, as the score and the weights are rounded.
double RoundEven(double value) { return std::nearbyint(value); }

}  // namespace

json::Object Evidence::ToMap() const {
  json::Object map{{"source", Source}, {"ok", OK}, {"signal", Signal}, {"note", Note}, {"weight", Weight}};
  for (const auto& [key, value] : Extra) map.Set(key, value);
  return map;
}

// Two patterns run over the joined text, and the set merges what both find: "src/a.py" matches as
// a word and as a file name but is kept once.
Tokens TokenizeTask(std::string_view title, std::string_view description, std::string_view acceptance) {
  static const Regex kWord("[A-Za-z][A-Za-z0-9_\\-/.]+");
  static const Regex kDigits("^[0-9]+$");
  static const Regex kFileName("[\\w\\-./]+\\.\\w{1,6}");
  const std::string text = fmt::format("{} {} {}", title, description, acceptance);
  Tokens tokens;
  for (const RegexMatch& match : kWord.FindAll(text)) {
    const std::string word = match.Str();
    // A word needs at least four characters, so "fix" and "the" drop out.
    if (utf8::Count(word) > 3 && !kDigits.Matches(word)) tokens.insert(word);
  }
  // File names have no minimum length: "x.c" is too short for the word rule above and gets in
  // here.
  for (const RegexMatch& match : kFileName.FindAll(text)) tokens.insert(match.Str());
  return tokens;
}

Evidence CheckRepoMap(std::string_view repo_map, const Tokens& tokens) {
  // Tested before the map, so a task without tokens gets the neutral 0.5 even when the map is
  // unavailable. It also keeps the division below away from zero.
  if (tokens.empty()) return Answer(kRepoMap, 0.5, "no meaningful tokens in task text");
  // A text that opens with "(repo map", such as "(repo map empty)", is a placeholder and not a map
  // to search.
  if (repo_map.empty() || repo_map.starts_with("(repo map"))
    return Degraded(kRepoMap, "repo map unavailable");
  const std::string map = ToLower(repo_map);
  // Matching is by substring and ignores case: the token "pars" would count as found in a map that
  // holds "Parser".
  const auto hits = std::ranges::count_if(
      tokens, [&](const std::string& token) { return map.find(ToLower(token)) != std::string::npos; });
  const auto total = static_cast<int64_t>(tokens.size());
  const double ratio = static_cast<double>(hits) / static_cast<double>(total);
  // 5 of 8 tokens give 62.5, which half to even shows as 62%, while the signal stays 0.625.
  return Answer(kRepoMap, ratio,
                fmt::format("{}/{} task tokens matched ({:.0f}%)", hits, total, RoundEven(ratio * 100)),
                {{"hits", static_cast<int64_t>(hits)}, {"total", total}});
}

Evidence CheckRecentCommits(const Context& ctx, std::string_view worktree, const Tokens& tokens) {
  if (worktree.empty() || !os::IsDir(worktree)) return Degraded(kRecentCommits, "no worktree");
  const CancelScope limited = ctx.WithTimeout(kGitLogLimit);
  // The exit status is not looked at: a folder that is no repository has no recent history either.
  const gitops::GitResult log =
      gitops::RunGit(limited, {"-C", gitops::Verbatim(worktree), "log",
                               gitops::Verbatim(fmt::format("--since={} days ago", kRecentDays)),
                               "--name-only", "--pretty=format:", "-n", "200"});
  if (log.Err) return Degraded(kRecentCommits, "git log failed");

  // The empty pretty format leaves just file names and blank lines. The set counts a file once,
  // however many commits touched it.
  std::set<std::string> paths;
  for (std::string_view line : Lines(log.Stdout)) {
    if (const std::string_view path = Trim(line); !path.empty()) paths.emplace(path);
  }
  // Also the outcome for a folder that is no repository, where git prints no paths. A quiet
  // history is a mild signal, not a degraded source.
  if (paths.empty()) return Answer(kRecentCommits, 0.6, "no commits in last 14 days", {{"recent_files", 0}});

  // TokenizeTask lets short file names through; they are dropped here because a needle like "x.c"
  // would match inside too many paths.
  std::vector<std::string> needles;
  for (const std::string& token : tokens) {
    if (utf8::Count(token) > 3) needles.push_back(ToLower(token));
  }
  int64_t collisions = 0;
  std::vector<std::string> examples;
  for (const std::string& path : paths) {  // A std::set is in byte order.
    const std::string lower = ToLower(path);
    // A path counts once, however many needles it contains.
    const bool hit = std::ranges::any_of(
        needles, [&](const std::string& needle) { return lower.find(needle) != std::string::npos; });
    if (!hit) continue;
    ++collisions;
    // The examples are the first three hits in byte order, while the count goes on over the rest.
    if (examples.size() < kCollisionExamples) examples.push_back(path);
  }
  const auto files = static_cast<int64_t>(paths.size());
  const json::Object extra{{"recent_files", files}, {"collisions", collisions}};
  // No overlap gives 0.9, one to three files 0.65, and four or more 0.35.
  if (collisions == 0) {
    return Answer(kRecentCommits, 0.9, fmt::format("{} recent files, none overlap task", files), extra);
  }
  if (collisions <= 3) {
    return Answer(kRecentCommits, 0.65,
                  fmt::format("{} recent files overlap: {}", collisions, Join(examples, ", ")), extra);
  }
  return Answer(kRecentCommits, 0.35,
                fmt::format("{} recent files overlap — active area: {}", collisions, Join(examples, ", ")),
                extra);
}

Evidence CheckPRCollision(const Context& ctx, const gitops::Ops& git, const runner::RealityGateArgs& args) {
  // The clone URL takes precedence over the Gitea URL. A local provider returns before a token is
  // resolved or a request made.
  const std::string provider =
      gitops::DetectProvider(args.CloneURL.empty() ? args.GiteaURL : args.CloneURL, args.Provider);
  if (provider == gitops::kProviderLocal) return Degraded(kPRCollision, "local repo — no PR API");

  const std::string token = git.ResolveToken(provider, vault::ResolveRefValue(ctx, args.GiteaToken));
  const gitops::PRTarget target = git.ResolvePRTarget(token, {.GiteaURL = args.GiteaURL,
                                                              .GiteaOwner = args.GiteaOwner,
                                                              .GiteaRepo = args.GiteaRepo,
                                                              .Provider = args.Provider,
                                                              .CloneURL = args.CloneURL});
  if (target.MissingConfig) return Degraded(kPRCollision, "missing " + provider + " config");

  // The limit starts after the token and target are resolved, so it covers the listing alone.
  const CancelScope limited = ctx.WithTimeout(kPRListLimit);
  const auto pulls = git.ListOpenPRs(limited, target);
  if (!pulls)
    return Degraded(kPRCollision, fmt::format("{} api error: {}", provider, pulls.error().Message()));
  for (const json::Object& pull : *pulls) {
    const json::Value& ref = pull["head"]["ref"];
    // The branch must match exactly, and the first match decides. A pull request without a text
    // ref is passed over.
    if (!ref.IsString() || ref.String() != args.BranchName) continue;
    // A missing link is recorded as null, so the key is present either way.
    const json::Value* url = pull.Find("html_url");
    return Answer(
        kPRCollision, 0.2,
        fmt::format("open PR already exists for {}: #{}", args.BranchName, NumString(pull["number"])),
        {{"existing_pr_number", pull["number"]}, {"existing_pr_url", url ? *url : json::Value()}});
  }
  const auto checked = static_cast<int64_t>(pulls->size());
  return Answer(kPRCollision, 1.0,
                fmt::format("no open PR on {} (checked {} open PRs)", args.BranchName, checked),
                {{"open_prs_checked", checked}});
}

Evidence CheckHistory(const Context& ctx, std::string_view query, const RecallFunc& recall) {
  // Calling an empty std::function throws, so a missing recall is turned into an empty list here.
  const std::vector<PastMemory> memories =
      recall ? recall(ctx, query, kHistoryLimit) : std::vector<PastMemory>{};
  if (memories.empty()) return Answer(kHistory, 0.5, "no similar past tasks in memory", {{"matches", 0}});

  // Other memory types raise neither count but still show in matches.
  int64_t good = 0;
  int64_t bad = 0;
  for (const PastMemory& memory : memories) {
    if (memory.MemoryType == "experience" || memory.MemoryType == "solution") ++good;
    if (memory.MemoryType == "error_pattern") ++bad;
  }
  const auto matches = static_cast<int64_t>(memories.size());
  // The starting values stand when there is at least one success and errors do not outnumber them,
  // so a tie of 1 and 1 still gives 0.85.
  double signal = 0.85;
  std::string note = fmt::format("{} past successes found for similar work", good);
  if (bad > good) {
    signal = 0.35;
    note = fmt::format("{} past errors vs {} past successes for similar work", bad, good);
  } else if (good == 0) {
    signal = 0.6;
    note = fmt::format("{} prior context entries, mixed outcomes", matches);
  }
  // Line breaks become spaces because the note has to fit on one line of the prompt's list.
  if (const std::string top = ReplaceAll(Cap(memories.front().Content, kTopMatchChars), "\n", " ");
      !top.empty()) {
    note += " — top match: " + top;
  }
  return Answer(kHistory, signal, std::move(note), {{"matches", matches}, {"good", good}, {"bad", bad}});
}

std::string FloatString(double value) {
  // Infinity equals its own truncation, so the finite test has to keep it out of the fixed format.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e16) {
    return fmt::format("{:.1f}", value);
  }
  return FormatDouble(value);
}

std::string NumString(const json::Value& value) {
  switch (value.GetType()) {
    case json::Type::kNull:
      return "None";
    case json::Type::kNumber: {
      if (const auto whole = value.AsInt()) return std::to_string(*whole);
      const double number = value.Double();
      // Whole numbers that AsInt does not yield still print without a fraction while below 1e15.
      if (number == std::trunc(number) && std::fabs(number) < 1e15) return fmt::format("{:.0f}", number);
      return FormatDouble(number);
    }
    case json::Type::kString:
      return value.String();
    default:
      return json::Encode(value);
  }
}

}  // namespace qv::reality
