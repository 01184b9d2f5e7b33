/*
 * Searches session transcripts for a text in two passes: a native scanner process names candidate
 * lines across all files, then each candidate is read, parsed and matched again on its decoded
 * text. SearchSessions lists the sessions on one thread per provider and joins them into one job
 * list, whose index ties a job to its scan result. One deadline, set before the listing, limits
 * the scan and the confirmation. A failing scanner fails the whole search, while a single
 * unreadable file merely yields no hits.
 */
#include "sessions/search/search.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/stable_sort.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "os/file.h"
#include "platform/nativebin/nativebin.h"
#include "platform/nativebin/session_scan.h"
#include "sessions/claude/claude.h"
#include "sessions/codex/codex.h"
#include "sessions/gemini/gemini.h"
#include "sessions/pi/pi.h"

namespace qv::sessions {
namespace {

constexpr Duration kBudget = 12s;
// Lets the scanner reach its own deadline and still write its partial answer before the process
// timeout ends it.
constexpr Duration kScannerMargin = 200ms;
constexpr uint64_t kMaxFileBytes = 32 << 20;
constexpr uint64_t kMaxLineBytes = 8 << 20;
constexpr uint64_t kMaxCandidates = 2000;
// Counted in characters, not bytes, on each side of the match.
constexpr size_t kSnippetContext = 90;
constexpr std::string_view kScanner = "quorvantelisk-sessions";
constexpr std::string_view kUnavailable =
    "session search: the native scanner (quorvantelisk-sessions) is unavailable: ";

using PathOf = std::function<std::string(const std::string& id)>;

// What the search needs of one program. List and Paths are separate because the rows carry no file
// path; the two are joined by session id in ListJobs.
struct Provider {
  std::string_view Name;
  std::function<Rows(int64_t limit)> List;
  // Made once a search, so that every id resolves without another walk.
  std::function<PathOf()> Paths;
  transcript::LineParser Parse;
};

// The index moves into the returned function, which thus owns it and can outlive the caller. An
// unknown id gives "", which ListJobs takes as a session without a transcript.
PathOf FromIndex(StringMap<std::string> index) {
  return [index = std::move(index)](const std::string& id) {
    const auto found = index.find(id);
    return found != index.end() ? found->second : std::string();
  };
}

const std::vector<Provider>& Providers() {
  static const std::vector<Provider> kProviders = {
      {"claude", [](int64_t limit) { return ListClaudeSessions(limit, false); },
       [] { return FromIndex(ClaudeTranscriptIndex()); }, ParseClaudeLine},
      {"gemini", [](int64_t limit) { return ListGeminiSessions(limit, false); },
       [] { return PathOf(GeminiTranscriptPath); }, ParseGeminiLine},
      {"codex", [](int64_t limit) { return ListCodexSessions(limit, false); },
       [] { return FromIndex(CodexTranscriptIndex()); }, ParseCodexLine},
      {"pi", [](int64_t limit) { return ListPiSessions(limit, false); },
       [] { return FromIndex(PiTranscriptIndex()); }, ParsePiLine},
  };
  return kProviders;
}

// The programs asked for, in the order asked and each once, skipping unknown names; all four when none is
// asked for.
std::vector<std::reference_wrapper<const Provider>> Asked(const std::vector<std::string>& names) {
  std::vector<std::reference_wrapper<const Provider>> asked;
  if (names.empty()) {
    for (const Provider& provider : Providers()) asked.emplace_back(provider);
    return asked;
  }
  for (const std::string& name : names) {
    const auto known = std::ranges::find(Providers(), name, &Provider::Name);
    const auto again = [&](const Provider& other) { return &other == &*known; };
    // The order of the two tests matters: `again` dereferences `known`, which is only allowed once
    // it is known not to be the end.
    if (known != Providers().end() && std::ranges::none_of(asked, again)) asked.emplace_back(*known);
  }
  return asked;
}

struct Job {
  const Provider* Source = nullptr;
  Row Session;
  std::string Path;
};

// The provider's sessions that have a transcript, attributed.
std::vector<Job> ListJobs(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                          const EnrichDirs& dirs, const Provider& provider, int64_t scan_limit) {
  Rows rows = provider.List(scan_limit);
  EnrichSessions(ctx, pool, log, dirs, rows);
  const PathOf path_of = provider.Paths();
  std::vector<Job> jobs;
  for (Row& row : rows) {
    const json::Value& id = row["session_id"];
    if (!id.IsString() || id.String().empty()) continue;
    // Resolved before the row is moved into the job, because `id` refers to a value inside that
    // row.
    std::string path = path_of(id.String());
    if (path.empty()) continue;
    jobs.push_back({.Source = &provider, .Session = std::move(row), .Path = std::move(path)});
  }
  return jobs;
}

// The scanner's answer for each job, in job order; a file that it could not read has no candidates.
struct Scanned {
  std::vector<nativebin::FileScan> Files;
  bool DeadlineHit = false;
};

Error Unavailable(std::string_view why) { return Error(std::string(kUnavailable) + std::string(why)); }

// One run of the scanner over every file.
Result<Scanned> NativeCandidates(const Context& ctx, const logging::Logger& log, const std::vector<Job>& jobs,
                                 std::string_view needle, Time deadline) {
  const std::optional<std::string> program = nativebin::Path(kScanner);
  // Checked before the empty job list, so a missing scanner is reported even when there is nothing
  // to scan.
  if (!program)
    return Unavailable("not found next to the worker (or disabled by QUORVANTELISK_NATIVE_DISABLE)");
  Scanned scanned;
  if (jobs.empty()) return scanned;
  // The scanner gets three quarters of what is left and the rest stays for confirming. With the
  // full 12 s left that is 9 s for the process, and 8800 ms as the scanner's own deadline.
  const Duration limit = (deadline - ctx.Now()) * 3 / 4;
  if (limit <= kScannerMargin) return Unavailable("no time left in the search budget");

  nativebin::ScanRequest request{
      .Needle = search::JsonStringForm(needle),
      .Limits = {.MaxFileBytes = kMaxFileBytes,
                 .MaxLineBytes = kMaxLineBytes,
                 .MaxCandidatesPerFile = kMaxCandidates},
      .DeadlineMs = static_cast<uint64_t>(Millis(limit - kScannerMargin)),
  };
  // The ID is the job's index, which lets the answers be put back in job order whatever order they
  // arrive in.
  for (size_t i = 0; i < jobs.size(); ++i) request.Files.push_back({.ID = i, .Path = jobs[i].Path});
  const CancelScope run_ctx = ctx.WithTimeout(limit);
  const Result<std::string> output = nativebin::Run(run_ctx, *program, {"scan"}, json::Encode(request));
  if (!output) {
    log.Warn("session search: native scanner failed", {{"error", output.error().Message()}});
    return Unavailable(output.error().Message());
  }
  Result<nativebin::ScanResponse> answer = json::DecodeFirst<nativebin::ScanResponse>(*output);
  // The answer must state whether the deadline was hit and hold one entry per job; otherwise a
  // partial result could pass for a complete one.
  if (!answer || !answer->DeadlineHit || answer->Files.size() != jobs.size()) {
    log.Warn("session search: native scanner answered unusably",
             {{"error", answer ? std::string() : answer.error().Message()}});
    return Unavailable("unusable answer");
  }
  scanned.DeadlineHit = *answer->DeadlineHit;
  scanned.Files.resize(jobs.size());
  for (nativebin::FileScan& file : answer->Files) {
    // An ID beyond the jobs would write outside the vector. A skipped file keeps its default
    // entry, which has no candidates.
    if (file.ID >= jobs.size() || file.Error) continue;
    const uint64_t id = file.ID;
    scanned.Files[id] = std::move(file);
  }
  return scanned;
}

// The order of the keys decides which snippet is shown, since Confirm stops at the first text of
// an event that matches.
std::vector<std::string> SearchableText(const transcript::Event& event) {
  std::vector<std::string> texts;
  for (std::string_view key : {"text", "summary", "name"}) {
    if (const json::Value& value = event[key]; value.IsString() && !value.String().empty()) {
      texts.push_back(value.String());
    }
  }
  return texts;
}

struct Confirmed {
  json::Array Hits;
  int64_t Lines = 0;
};

// Turns candidates into hits. A candidate only says that the raw line may match: the needle could
// also sit in a JSON key or in a field that is never shown. So the line is parsed into events and
// their texts are searched. Anything unreadable on the way is skipped, not reported.
Confirmed Confirm(const std::string& path, const nativebin::FileScan& found, std::string_view needle,
                  const transcript::LineParser& parse, int64_t per_session) {
  Confirmed confirmed;
  if (found.Candidates.empty()) return confirmed;
  const Result<os::File> file = OpenTranscript(path);
  if (!file) return confirmed;
  for (const auto& [offset, length] : found.Candidates) {
    // Keeps the scanner's numbers from causing an oversized read, or an offset that turns negative
    // in the signed cast below.
    if (length > kMaxLineBytes || offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      continue;
    }
    const Result<std::string> line = file->ReadAt(static_cast<int64_t>(offset), static_cast<size_t>(length));
    // A short read means that the file has shrunk since the scan, so the line is no longer whole.
    if (!line || line->size() != static_cast<size_t>(length)) continue;
    const Result<json::Value> record = json::Parse(*line);
    if (!record || !record->IsObject()) continue;
    const transcript::Events events = parse(*record, transcript::kTextLimit, transcript::kToolResultLimit);
    bool matched = false;
    for (size_t block = 0; block < events.size(); ++block) {
      const transcript::Event& event = events[block];
      for (const std::string& text : SearchableText(event)) {
        const size_t at = search::IndexFold(text, needle);
        if (at == std::string::npos) continue;
        matched = true;
        // Past the limit the loop still goes on, because Lines has to count every matching line.
        // With per_session 5 and 8 matching lines of one event each, Hits holds 5 and Lines is 8.
        if (static_cast<int64_t>(confirmed.Hits.size()) < per_session) {
          const search::Snippet snippet = search::SnippetAt(text, at, needle.size());
          // "line" is the byte offset of the record, not a line number; together with "block" it
          // locates the event in the file.
          confirmed.Hits.emplace_back(json::Object::Ordered({
              {"line", offset},
              {"block", static_cast<int64_t>(block)},
              {"type", event["type"]},
              {"role", event["role"]},
              {"ts", event["ts"]},
              {"snippet", snippet.Text},
              {"match_at", snippet.MatchAt},
              {"match_len", snippet.MatchLen},
              {"tool_name", event["name"]},
          }));
        }
        // One hit per event is enough, even if its summary or name matches too.
        break;
      }
    }
    if (matched) ++confirmed.Lines;
  }
  return confirmed;
}

// Zero and negative values mean "not given" and take the fallback. For the scan limit, 0 becomes
// 150 and 5000 is cut to 1000.
int64_t Bounded(int64_t value, int64_t fallback, int64_t most) {
  return value <= 0 ? fallback : std::min(value, most);
}

}  // namespace

namespace search {

// The scanner compares against JSON text, where a quote within a message is written as \" and a
// line break as \n. The needle gets the same escapes, so that a search for `say "hi"` looks for
// `say \"hi\"`.
std::string JsonStringForm(std::string_view needle) {
  std::string escaped;
  for (const char c : needle) {
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\b':
        escaped += "\\b";
        break;
      case '\f':
        escaped += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          escaped += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

// Folds only the text, so the needle must already be in lower case. Only ASCII letters fold, one
// byte to one byte, so the result is a valid byte offset into the original text: "bar" is found in
// "Foo Bar" at 4. Letters beyond ASCII match only in the same case.
size_t IndexFold(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && ascii::ToLower(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Takes byte positions and returns character positions. For a match of 5 characters after 100
// others in a text of 300, the snippet covers characters 10 to 195, and MatchAt is 90, or 91 with
// the leading ellipsis.
Snippet SnippetAt(std::string_view text, size_t at, size_t length) {
  const size_t before = utf8::Count(text.substr(0, at));
  const size_t inside = utf8::Count(text.substr(at, length));
  const size_t total = utf8::Count(text);
  const size_t first = before > kSnippetContext ? before - kSnippetContext : 0;
  const size_t last = std::min(total, before + inside + kSnippetContext);
  // Going back from characters to bytes through utf8::Offset keeps the cut from falling inside a
  // multi-byte character.
  const size_t begin = utf8::Offset(text, first);
  const size_t end = utf8::Offset(text, last);
  Snippet snippet{.Text = std::string(text.substr(begin, end - begin)),
                  .MatchAt = static_cast<int64_t>(before - first),
                  .MatchLen = static_cast<int64_t>(inside)};
  if (first > 0) {
    snippet.Text.insert(0, "…");
    // The ellipsis is three bytes but one character, and MatchAt counts characters.
    ++snippet.MatchAt;
  }
  if (last < total) snippet.Text += "…";
  return snippet;
}

}  // namespace search

Result<json::Object> SearchSessions(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                                    const EnrichDirs& dirs, const SearchOptions& options) {
  const std::string query(Trim(options.Query));
  json::Object answer{{"query", query},        {"results", json::Array()}, {"sessions_scanned", 0},
                      {"sessions_matched", 0}, {"hit_count", 0},           {"truncated", false}};
  // A query below two characters gets the empty answer at once, before any folder is listed.
  if (utf8::Count(query) < 2) return answer;
  std::string needle = query;
  for (char& c : needle) c = ascii::ToLower(c);
  const Time deadline = ctx.Now() + kBudget;
  const int64_t scan_limit = Bounded(options.ScanLimit, 150, 1000);
  const int64_t per_session = Bounded(options.PerSession, 5, 50);
  const int64_t hit_limit = Bounded(options.Limit, 200, 2000);

  // The programs' folders are listed, and their rows attributed, side by side; the jobs keep the order asked.
  // What a lister throws is thrown again here, where the request's guard sees it.
  const std::vector<std::reference_wrapper<const Provider>> asked = Asked(options.Providers);
  std::vector<std::vector<Job>> listed(asked.size());
  // An exception that leaves a thread's function ends the process, so each one is stored in the
  // slot of its provider. Since a thread writes only to its own index, neither vector needs a
  // lock.
  std::vector<std::exception_ptr> failed(asked.size());
  {
    // The block around the threads is what waits for them: jthread joins in its destructor, so
    // `listed` and `failed` are complete once the block ends.
    std::vector<std::jthread> listers;
    for (size_t i = 0; i < asked.size(); ++i) {
      listers.emplace_back([&, i] {
        try {
          listed[i] = ListJobs(ctx, pool, log, dirs, asked[i], scan_limit);
        } catch (...) {
          failed[i] = std::current_exception();
        }
      });
    }
  }
  for (const std::exception_ptr& failure : failed) {
    // If several listers failed, the first in the order asked is the one reported.
    if (failure) std::rethrow_exception(failure);
  }
  std::vector<Job> jobs;
  for (std::vector<Job>& part : listed) std::ranges::move(part, std::back_inserter(jobs));

  const Scanned scanned = TRY(NativeCandidates(ctx, log, jobs, needle, deadline));
  bool truncated = scanned.DeadlineHit;
  json::Array results;
  int64_t scanned_count = 0;
  int64_t hits = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Checked between sessions only, so the last one may carry the total past the limit: at 199 of
    // 200 hits, a session with 5 more ends at 204.
    if (ctx.Done() || ctx.Now() > deadline || hits >= hit_limit) {
      truncated = true;
      break;
    }
    const Job& job = jobs[i];
    const nativebin::FileScan& found = scanned.Files[i];
    Confirmed confirmed = Confirm(job.Path, found, needle, job.Source->Parse, per_session);
    ++scanned_count;
    if (confirmed.Hits.empty()) continue;
    json::Object record{{"provider", std::string(job.Source->Name)}};
    record.Merge(job.Session);
    const auto listed = static_cast<int64_t>(confirmed.Hits.size());
    record.Set("hits", std::move(confirmed.Hits));
    // Counts matching lines, including those past per_session, whereas the total in the answer
    // counts the hits listed.
    record.Set("hit_count", confirmed.Lines);
    record.Set("hits_truncated", listed < confirmed.Lines || found.CandidateOverflow);
    record.Set("head_skipped", found.SkippedHead);
    hits += listed;
    results.emplace_back(std::move(record));
  }
  // The most recently active session comes first. One without a numeric last_activity counts as 0
  // and goes last, and equal ones keep the job order.
  StableSort(results, [](const json::Value& a, const json::Value& b) {
    const auto activity = [](const json::Value& v) {
      return v["last_activity"].IsNumber() ? v["last_activity"].Double() : 0;
    };
    return activity(a) > activity(b);
  });
  answer.Set("sessions_matched", static_cast<int64_t>(results.size()));
  answer.Set("results", std::move(results));
  // The number of jobs that reached confirmation, which is below the number listed when the loop
  // stopped early.
  answer.Set("sessions_scanned", scanned_count);
  answer.Set("hit_count", hits);
  answer.Set("truncated", truncated);
  return answer;
}

}  // namespace qv::sessions
