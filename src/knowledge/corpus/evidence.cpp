/*
 * Looks up a stored chunk, checks it against its document and returns a window of the text.
 * ReadEvidence fetches the record and document together, Consistent verifies offsets and hashes,
 * and only then does BoundEvidence slice the document. BoundEvidence does not check offsets
 * itself, so a direct caller must pass ranges that lie within the document.
 */
#include "knowledge/corpus/evidence.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"

namespace qv::corpus {
namespace {

// One past the last line feed before `offset`, or 0.
size_t LineStart(std::string_view text, size_t offset) {
  // Without this, offset - 1 would wrap around and the search would cover the whole text.
  if (offset == 0) return 0;
  const size_t feed = text.rfind('\n', offset - 1);
  return feed == std::string_view::npos ? 0 : feed + 1;
}

// Just past the next line feed at or after `offset`, or the end.
size_t PastLine(std::string_view text, size_t offset) {
  const size_t feed = text.find('\n', offset);
  return feed == std::string_view::npos ? text.size() : feed + 1;
}

int64_t LineOf(std::string_view text, size_t offset) {
  // A line feed counts to the line it ends, since only those before the offset are added.
  return 1 +
         static_cast<int64_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(offset), '\n'));
}

// A failed read names no chunk: every field but the status stays empty, the policy included.
EvidenceAnswer Failure(int status, std::string_view reason) {
  EvidenceAnswer answer{.Status = status, .Read = {.Status = std::string(reason)}};
  // Policy has a default value, so leaving it out of the initializer would not make it empty.
  answer.Read.Evidence.Policy.clear();
  return answer;
}

EvidenceAnswer Unavailable(int status) { return Failure(status, "unavailable"); }

bool Consistent(const Evidence& e, std::string_view document, std::string_view chunk_id,
                std::string_view revision) {
  const auto length = static_cast<int64_t>(document.size());
  if (e.SourceRevision != revision || e.ChunkID != chunk_id) return false;
  // Ranges are checked while still signed, before the casts below. An empty chunk fails too.
  if (!(0 <= e.StartByte && e.StartByte < e.EndByte && e.EndByte <= length)) return false;
  // The parent must enclose the chunk, because BoundEvidence uses its bounds as they are.
  if (e.ParentStart < 0 || e.ParentEnd > length || e.ParentStart > e.StartByte || e.EndByte > e.ParentEnd) {
    return false;
  }
  if (Hash(document) != revision) return false;
  const auto start = static_cast<size_t>(e.StartByte);
  return Hash(document.substr(start, static_cast<size_t>(e.EndByte) - start)) == e.ContentHash;
}

}  // namespace

EvidenceRead BoundEvidence(std::string_view document, const Expansion& expansion, const Evidence& evidence) {
  const size_t length = document.size();
  const auto s = static_cast<size_t>(evidence.StartByte);
  const auto e = static_cast<size_t>(evidence.EndByte);
  size_t start = s;
  size_t end = e;
  if (expansion.Mode == "parent") {
    // Without a symbol there is no declaration to widen to, so the whole document is asked for.
    start = evidence.SymbolID.empty() ? 0 : static_cast<size_t>(evidence.ParentStart);
    end = evidence.SymbolID.empty() ? length : static_cast<size_t>(evidence.ParentEnd);
  } else if (expansion.Mode == "adjacent") {
    start = LineStart(document, s);
    // The window is widened to whole lines first, even when Adjacent is 0. A chunk that already
    // ends in a line feed must not take in the next line here.
    if (e > 0 && document[e - 1] != '\n') {
      if (const size_t feed = document.find('\n', e); feed != std::string_view::npos) end = feed + 1;
    }
    for (int64_t i = 0; i < expansion.Adjacent; ++i) {
      // start - 1 is the line feed that ends the line above, so the search begins before it and
      // finds that line's start. At either end of the document the window stops growing.
      if (start > 0) start = LineStart(document, start - 1);
      if (end < length) end = PastLine(document, end);
    }
  }
  const auto budget = static_cast<size_t>(3 * expansion.MaxTokens);
  // A budget that cannot hold the lines above and the chunk loses the lines above.
  size_t c = budget < e - start ? std::max(start, s) : start;
  // With a window from 4 to 19, a chunk from 9 to 11 and 6 bytes of budget, the 7 bytes from 4 to
  // 11 do not fit, so c is 9 and w is 15. If w lands inside a character, the loop below drops that
  // character whole.
  size_t w = std::min(end, c + budget);
  while (c < w && w < length && utf8::IsContinuation(document[w])) --w;

  EvidenceRead read{.Evidence = evidence, .Status = "ok"};
  read.Content = std::string(document.substr(c, w - c));
  // Measured against the window asked for, not the document: a chunk returned in full is not
  // truncated.
  read.Truncated = c > start || w < end;
  read.ReturnedStartByte = static_cast<int64_t>(c);
  read.ReturnedEndByte = static_cast<int64_t>(w);
  read.MaxTokens = expansion.MaxTokens;
  // Rounds up: 6 bytes are 2 tokens, 7 bytes are 3.
  read.TokenEstimate = static_cast<int64_t>((w - c + 2) / 3);
  // An empty window has no last byte to locate, so its line numbers stay 0.
  if (c < w) {
    read.ReturnedStartLine = LineOf(document, c);
    read.ReturnedEndLine = LineOf(document, w - 1);
  }
  return read;
}

EvidenceAnswer ReadEvidence(const Context& ctx, db::Execer& db, int64_t repo_id, std::string_view chunk_id,
                            std::string_view revision, const Expansion& expansion) {
  constexpr std::string_view kSelect = R"(
      SELECT e.evidence::text, d.content FROM corpus_evidence e
      JOIN corpus_documents d USING (repo_id, document_id, source_revision)
      WHERE e.repo_id = $1::bigint AND e.chunk_id = $2 AND e.source_revision = $3)";
  const auto row =
      db.QueryOptional<std::pair<std::string, std::string>>(ctx, kSelect, repo_id, chunk_id, revision);
  // The outer check is a failed query, the inner one below a query that found no row.
  if (!row) return Unavailable(503);
  if (!*row) {
    // Tells a chunk known at another revision (409) from one the repository does not have (404).
    const Result<bool> elsewhere = db.QueryOne<bool>(
        ctx, "SELECT EXISTS (SELECT 1 FROM corpus_evidence WHERE repo_id = $1::bigint AND chunk_id = $2)",
        repo_id, chunk_id);
    if (!elsewhere) return Unavailable(503);
    if (*elsewhere) return Failure(409, "revision_mismatch");
    return Unavailable(404);
  }
  const auto& [json_text, document] = **row;
  const Result<Evidence> evidence = json::Decode<Evidence>(json_text);
  // A record that does not decode or no longer matches its document is answered like a failed
  // query, and none of its text is returned.
  if (!evidence || !Consistent(*evidence, document, chunk_id, revision)) return Unavailable(503);
  return {.Status = 200, .Read = BoundEvidence(document, expansion, *evidence)};
}

}  // namespace qv::corpus
