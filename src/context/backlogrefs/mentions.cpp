/*
 * Finds references in texts and lists the paths that each may mean. A quoted path is taken as it
 * stands; for an unquoted one the last name is shortened word by word, since nothing marks where
 * it ends. Mentions keep the order of the texts, and a repeat is recognised by its longest
 * reading, ignoring case.
 */
#include "context/backlogrefs/mentions.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/collections.h"
#include "base/regex.h"
#include "base/text.h"

namespace qv::backlogrefs {
namespace {

constexpr size_t kMaxWordsOfLastName = 6;

std::string_view WithoutPunctuation(std::string_view text) { return TrimRight(Trim(text), ".,;!?)"); }

std::vector<std::string> UnquotedReadings(std::string_view written) {
  const std::string_view path = WithoutPunctuation(written);
  // Without a slash rfind gives npos, npos + 1 wraps to 0, and parents is empty.
  const std::string_view parents = path.substr(0, path.rfind('/') + 1);
  const std::vector<std::string_view> words = Fields(path.substr(parents.size()));

  std::vector<std::string> readings;
  for (size_t count = std::min(words.size(), kMaxWordsOfLastName); count > 0; --count) {
    const std::string joined = std::string(parents) + Join(std::span(words).first(count), " ");
    const std::string_view reading = WithoutPunctuation(joined);
    // A prefix of dots alone trims to nothing: "... a" gives just one reading.
    if (!reading.empty() && (readings.empty() || readings.back() != reading)) readings.emplace_back(reading);
  }
  return readings;
}

}  // namespace

std::vector<Mention> ScanMentions(std::span<const std::string> texts) {
  static const std::string kName = R"([\p{L}\p{N}_.-]+(?:[ \t][\p{L}\p{N}_.-]+)*)";
  // Groups 1 and 2 hold a quoted path, group 3 an unquoted one; a comma is in no unquoted name, so
  // it ends group 3.
  static const Regex kReference(R"re((?i)@Backlog:[ \t]*(?:"([^"\n]+)"|`([^`\n]+)`|()re" + kName +
                                R"((?:[ \t]*/[ \t]*)" + kName + ")*))");
  std::vector<Mention> mentions;
  StringSet seen;
  for (const std::string& text : texts) {
    for (const RegexMatch& match : kReference.FindAll(text)) {
      const std::string quoted = FirstNonBlank(match[1], match[2]);
      std::vector<std::string> candidates = quoted.empty() ? UnquotedReadings(match[3]) : std::vector{quoted};
      if (!candidates.empty() && seen.insert(ToLower(candidates.front())).second) {
        mentions.push_back({std::move(candidates)});
      }
    }
  }
  return mentions;
}

}  // namespace qv::backlogrefs
