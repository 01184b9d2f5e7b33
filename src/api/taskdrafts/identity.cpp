/*
 * Derives a short title from a task description, then numbers that title and a matching key until
 * the database has neither. The two steps are independent: the title is pure text work, while
 * uniqueness takes one query per attempt.
 */
#include "api/taskdrafts/identity.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/html.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/strutil/html_text.h"
#include "platform/strutil/task_key.h"

namespace qv::api::taskdrafts {
namespace {

constexpr size_t kMaxTitleChars = 100;

// Block tags have to break lines, or "<p>Fix login</p><p>Steps</p>" would run together into one
// title.
bool EndsLine(const html::Token& tag) {
  return IsOneOf(tag.Data, {"p", "div", "br", "h1", "h2", "h3", "li"});
}

// Trimming comes first, as a leading newline would otherwise leave an empty first line. The cut
// needs a dot and a space, so "Fix v1.2 now. Then test" gives "Fix v1.2 now".
std::string FirstSentence(std::string_view text) {
  text = Trim(text);
  return Cut(CollapseSpace(text.substr(0, text.find_first_of("\r\n"))), ". ").Before;
}

std::string Shorten(std::string_view sentence) {
  const std::string head = Cap(sentence, kMaxTitleChars);
  // An equal size means that Cap removed nothing. Otherwise the last word may be cut in half and
  // is dropped.
  if (head.size() == sentence.size()) return head;
  return fmt::format("{}…", TrimRight(CutLast(head, " ").Before, " .,;:-"));
}

}  // namespace

std::string DeriveTaskTitle(std::string_view description) {
  const std::string text = strutil::StripMarkup(description, html::Dialect::kHtml, EndsLine);
  const std::string title = Shorten(FirstSentence(text));
  if (title.empty()) return "Generated Task";
  // Works on a whole UTF-8 character, so "élan" becomes "Élan"; title.substr then skips all of its
  // bytes.
  const utf8::Decoded first = utf8::Decode(title);
  return utf8::Encode(utf8::ToUpper(first.Rune)) + title.substr(first.Size);
}

Result<TaskIdentity> UniqueTaskIdentity(const Context& ctx, db::Execer& db, std::string_view repo_name,
                                        std::string_view task_type, std::string_view title) {
  using Taken = std::pair<bool, bool>;
  constexpr std::string_view kTaken = R"(
      SELECT EXISTS (SELECT 1 FROM tasks WHERE upper(task_key) = $1),
             EXISTS (SELECT 1 FROM tasks WHERE lower(btrim(title)) = lower($2)))";
  TaskIdentity candidate{.Title = std::string(title)};
  // The counters move separately. If both "Fix login" and its first key are taken, the next try is
  // key number 2 with "Fix login (2)"; if only that title is taken, "(3)" follows with the same
  // key. The key is always built from the unnumbered title. The loop ends at a free pair or a
  // failed query.
  for (int64_t key_number = 1, title_number = 1;;) {
    candidate.Key = strutil::FormatTaskKey(repo_name, task_type, title, key_number);
    const auto [key_taken, title_taken] =
        TRY(db.QueryOne<Taken>(ctx, kTaken, candidate.Key, candidate.Title));
    if (!key_taken && !title_taken) return candidate;
    if (key_taken) ++key_number;
    if (title_taken) candidate.Title = fmt::format("{} ({})", title, ++title_number);
  }
}

}  // namespace qv::api::taskdrafts
