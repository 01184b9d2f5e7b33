#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "sessions/attribution.h"

// Finds a text in the agent programs' transcripts on this host. The scanner program reads every transcript in
// parallel for candidate lines; each candidate is then parsed into events here, so that a hit is always an
// event the transcript shows, its text redacted like every page's.
namespace qv::sessions {

struct SearchOptions {
  std::string Query;
  std::vector<std::string> Providers;  // "claude", "gemini", "codex", "pi"; empty asks all four.
  int64_t ScanLimit = 150;             // Sessions listed per program.
  int64_t PerSession = 5;              // Hits listed per session.
  int64_t Limit = 200;                 // Hits in all.
};

// {"query", "results", "sessions_scanned", "sessions_matched", "hit_count", "truncated"}, within 12 s. Fails
// when the scanner cannot be had, is switched off, fails or answers what cannot be used.
Result<json::Object> SearchSessions(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                                    const EnrichDirs& dirs, const SearchOptions& options);

namespace search {

// `needle` as it reads inside a JSON string: quotation marks, backslashes and control characters escaped.
std::string JsonStringForm(std::string_view needle);
// The byte offset of the needle in `text` with A to Z lowered, or npos.
size_t IndexFold(std::string_view text, std::string_view needle);

struct Snippet {
  std::string Text;
  int64_t MatchAt = 0;
  int64_t MatchLen = 0;
};
// Up to 90 characters around the match, with "…" where the text goes on.
Snippet SnippetAt(std::string_view text, size_t at, size_t length);

}  // namespace search
}  // namespace qv::sessions
