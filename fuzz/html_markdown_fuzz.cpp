// The input is an HTML fragment, such as a work item's description, that becomes Markdown.

#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/harness.h"
#include "intake/connectors/markdown.h"
#include "platform/html/tree.h"

namespace qv::fuzz {

void Run(std::string_view input) {
  const std::string markdown = connectors::HtmlToMarkdown(input);
  RequireEqual(Trim(markdown), markdown);

  const std::string_view text = Trim(input);
  if (!text.contains('<')) {
    if (!text.contains('&')) RequireEqual(markdown, text);
    return;
  }
  if (!html::ParseDocument(text)) return;
  // What the tree gives is tidied: no line ends in blanks, and no more than one empty line in a row.
  Require(!markdown.contains("\n\n\n"));
  for (const std::string_view line : Split(markdown, "\n")) {
    Require(!line.ends_with(' ') && !line.ends_with('\t'));
  }
}

}  // namespace qv::fuzz
