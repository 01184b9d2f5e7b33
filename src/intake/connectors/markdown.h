#pragma once

#include <string>
#include <string_view>

// HTML fragments, such as work-item descriptions, as plain Markdown.
namespace qv::connectors {

// Blocks become lines; emphasis, links, images, headings, lists, rules, code, quotes and table rows take
// their Markdown forms; scripts, styles and comments vanish. Text that holds no tag is only decoded, and HTML
// that cannot be parsed loses its tags. Never fails.
std::string HtmlToMarkdown(std::string_view html);

// The text without anything from a "<" to the next ">".
std::string StripTags(std::string_view text);

}  // namespace qv::connectors
