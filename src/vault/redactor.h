#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/collections.h"
#include "base/guarded.h"
#include "base/text.h"

// Hides the secret values that the process has seen. Redact first and cut the text afterwards.
//
//   log.Warn("push failed", {{"output", vault::Redact(output).Text}});
namespace qv::vault {

// A value that is shorter than this without its surrounding white space is never hidden.
inline constexpr size_t kMinSecretSize = 8;
inline bool IsLongEnoughToHide(std::string_view value) { return Trim(value).size() >= kMinSecretSize; }

struct Redacted {
  std::string Text;
  int64_t Count = 0;  // The values found, also those inside or next to another.
};

// A range of bytes to hide. Values that overlap or touch make one range, named after the longest.
struct Match {
  size_t Begin = 0;
  size_t End = 0;
  std::string Placeholder;
  int64_t Count = 0;
};

using PlaceholderFilter = std::function<bool(std::string_view placeholder)>;

// A set of values, each with its placeholder. Nothing is ever removed. Each line of a multi-line value is
// registered too, for output that is redacted line by line, and each is also found as it reads inside a JSON
// string. Any thread may call anything, and searching takes one pass and never waits for a registration.
class Redactor {
 public:
  Redactor();
  ~Redactor();

  // "[<ref>]", which replaces a placeholder made from a name.
  void RegisterSecret(std::string_view ref, std::string_view value);
  // "[<name>:secret]", which replaces the nameless "[vault:secret]".
  void RegisterNamed(std::string_view name, std::string_view value);

  size_t Size() const { return values_.Lock()->size(); }
  // In bytes, of the longest form that is searched for.
  size_t LongestValue() const;
  // Changes whenever what is hidden changes, and differs between redactors: equal generations redact alike.
  uint64_t Generation() const;

  // In text order. With a filter, only the values whose placeholder it accepts.
  std::vector<Match> FindMatches(std::string_view text, const PlaceholderFilter& accept = {}) const;

 private:
  enum class Rank { kNameless, kNamed, kRef };
  struct Label {
    std::string Placeholder;
    Rank Priority;
  };
  class Dictionary;

  void Register(std::string_view value, const Label& label);

  Guarded<StringMap<Label>> values_;
  Snapshot<Dictionary> ordered_;
};

// `text` with the placeholders in place of `matches`, which FindMatches gave for it.
Redacted ReplaceMatches(std::string_view text, const std::vector<Match>& matches);

// These act on the redactor of the active service. Before the first Init nothing is kept or hidden.
Redacted Redact(std::string_view text);
Redacted RedactWhere(std::string_view text, const PlaceholderFilter& accept);
// Bytes [begin, end) of `text`, in which a value is hidden even if only a part of it lies there.
Redacted RedactRange(std::string_view text, size_t begin, size_t end);
std::vector<Match> FindMatches(std::string_view text);
size_t LongestValue();
uint64_t RedactionGeneration();
void Register(const std::vector<std::string>& values);
void RegisterNamed(std::string_view name, std::string_view value);

// A temporary without a secret is handed back, not copied.
template <TemporaryString Text>
Redacted Redact(Text&& text) {
  const std::vector<Match> matches = FindMatches(text);
  return matches.empty() ? Redacted{std::forward<Text>(text)} : ReplaceMatches(text, matches);
}

// "[<ref>]", or "[vault:secret]" for a blank one.
std::string PlaceholderForRef(std::string_view ref);

// Hides one value, registered or not, with its Base64 and hexadecimal forms.
Redacted RedactEncodings(std::string_view text, std::string_view value, std::string_view placeholder);

}  // namespace qv::vault
