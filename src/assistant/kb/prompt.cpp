/*
 * Assembles the system prompt from sections in a fixed order, parted by blank lines: introduction,
 * capabilities, page, handbook. The catalog is used only when there are tools.
 */
#include <string>
#include <vector>

#include "assistant/kb/kb.h"
#include "assistant/kb/texts.h"
#include "base/text.h"

namespace qv::kb {

std::string BuildSystemPromptWithCatalog(const std::vector<Topic>& topics,
                                         const std::optional<PageContext>& page, std::string_view route,
                                         bool tools, std::string_view catalog, Pack& pack) {
  std::vector<std::string> parts{std::string(texts::kIntroduction)};
  if (tools) {
    parts.emplace_back(texts::kToolsBlock);
    if (!IsBlank(catalog)) parts.emplace_back(Trim(catalog));
  } else {
    parts.emplace_back(texts::kNoToolsBlock);
  }
  if (std::string block = RenderPageContext(page, route, pack); !block.empty())
    parts.push_back(std::move(block));
  // The notice brings its own "## Handbook" heading, so both branches end the prompt with that
  // section.
  if (topics.empty()) {
    parts.emplace_back(texts::kHandbookMissing);
  } else {
    std::vector<std::string> bodies;
    bodies.reserve(topics.size());
    // Trimmed so that stray blank lines do not widen the separators.
    for (const Topic& topic : topics) bodies.emplace_back(Trim(topic.Body));
    parts.push_back("## Handbook\n\n" + Join(bodies, "\n\n---\n\n"));
  }
  return Join(parts, "\n\n");
}

}  // namespace qv::kb
