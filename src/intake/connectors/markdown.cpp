/*
 * Turns HTML into Markdown by walking the parsed tree depth first and appending to one string.
 * Element picks the form for a tag and goes back into Render through Children, handing down a
 * Place that tells nested nodes their surroundings. Text and Block look at the last byte written
 * to decide on spaces and line breaks, so nodes must be visited in document order. Tidy trims the
 * result after the walk. Input that has no "<" or cannot be parsed skips the walk.
 */
#include "intake/connectors/markdown.h"

#include <fmt/format.h>

#include "base/html.h"
#include "base/regex.h"
#include "base/text.h"
#include "platform/html/tree.h"

namespace qv::connectors {
namespace {

const Regex& HorizontalSpace() {
  // Line feeds are not in the class, so Text turns them into spaces before applying it.
  static const Regex kPattern(R"([ \t\r\f\v]+)");
  return kPattern;
}

const Regex& Tag() {
  static const Regex kPattern(R"(<[^>]*>)");
  return kPattern;
}

const Regex& BlankLines() {
  static const Regex kPattern(R"(\n{3,})");
  return kPattern;
}

bool HasChar(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

std::string DecodeIfEscaped(std::string_view text) {
  return std::string(Trim(HasChar(text, '&') ? html::Unescape(text) : std::string(text)));
}

// Where the walk of the tree is: inside a preformatted block, the marker that the next list item writes, and
// how deep lists are nested.
struct Place {
  bool Pre = false;
  std::string Marker;
  // 0 outside any list and 1 for the items of an outermost one.
  int Depth = 0;
};

class Renderer {
 public:
  std::string Take() && { return std::move(out_); }

  void Render(const html::Node& node, const Place& place) {
    switch (node.Kind) {
      case html::NodeKind::kText:
        Text(node.Text, place);
        break;
      case html::NodeKind::kElement:
        Element(node, place);
        break;
      default:
        Children(node, place);
    }
  }

 private:
  void Children(const html::Node& node, const Place& place) {
    for (const html::Node& child : node.Children) Render(child, place);
  }

  void Text(std::string_view text, const Place& place) {
    if (place.Pre) {
      out_.append(text);
      return;
    }
    const std::string flat = HorizontalSpace().ReplaceAllLiteral(ReplaceAll(text, "\n", " "), " ");
    // White space between elements shrinks to one space, and to nothing at the start of the output
    // or after a space or line break. Without this, the gaps between block tags would indent the
    // next line.
    if (!IsBlank(flat)) {
      out_.append(flat);
    } else if (!flat.empty() && !out_.empty() && out_.back() != ' ' && out_.back() != '\n') {
      out_.push_back(' ');
    }
  }

  // Emphasis that holds nothing visible leaves no marks behind.
  void Wrap(std::string_view mark, const html::Node& node, const Place& place) {
    // Marks the point to cut back to. For a bold element holding one space after "x ", the output
    // grows to "x ** ", the part after the mark is blank, and the resize restores "x ".
    const size_t before = out_.size();
    out_.append(mark);
    Children(node, place);
    if (IsBlank(std::string_view(out_).substr(before + mark.size()))) {
      out_.resize(before);
    } else {
      out_.append(mark);
    }
  }

  // A block never starts the output with an empty line, nor adds a second line break after one.
  void Block(std::string_view text) {
    // With two paragraphs, "one" is closed by a line break, so the one that opens the second is
    // trimmed to nothing and the result is "one\ntwo\n".
    if (text.starts_with('\n') && (out_.empty() || out_.back() == '\n')) text = TrimLeft(text, "\n");
    out_.append(text);
  }

  void Enclosed(const html::Node& node, const Place& place, std::string_view open, std::string_view close) {
    Block(open);
    Children(node, place);
    Block(close);
  }

  void List(const html::Node& node, const Place& place, bool ordered) {
    Block("\n");
    int count = 0;
    for (const html::Node& child : node.Children) {
      // Text between the items is skipped and does not use up a number.
      if (child.Kind != html::NodeKind::kElement || child.Name != "li") continue;
      ++count;
      Render(child, {.Pre = place.Pre,
                     .Marker = ordered ? fmt::format("{}. ", count) : std::string("- "),
                     .Depth = place.Depth + 1});
    }
    Block("\n");
  }

  void Element(const html::Node& node, const Place& place) {
    const std::string& tag = node.Name;
    if (tag == "a") {
      const std::string_view href = Trim(node.Attribute("href"));
      if (href.empty()) return Children(node, place);
      out_.append("[");
      Children(node, place);
      out_.append("](").append(href).append(")");
    } else if (tag == "b" || tag == "strong") {
      Wrap("**", node, place);
    } else if (tag == "i" || tag == "em") {
      Wrap("*", node, place);
    } else if (tag == "code") {
      // Inside a preformatted block the fence already marks the code, and backticks would show up
      // as part of it.
      place.Pre ? Children(node, place) : Wrap("`", node, place);
    } else if (IsOneOf(tag, {"p", "div", "tr", "header", "footer", "article", "section", "table", "thead",
                             "tbody"})) {
      Enclosed(node, place, "\n", "\n");
    } else if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
      // The digit gives the number of marks: for "h3", '3' - '0' is 3, which writes "### ".
      Enclosed(node, place, "\n" + std::string(tag[1] - '0', '#') + " ", "\n");
    } else if (tag == "ul" || tag == "ol") {
      List(node, place, tag == "ol");
    } else if (tag == "li") {
      // The outermost list is not indented and each deeper one adds two spaces, so an item at
      // depth 3 starts with four. An item outside any list has depth 0 and no marker, and becomes
      // a plain line.
      Block("\n" + Repeat("  ", place.Depth > 1 ? place.Depth - 1 : 0) + place.Marker);
      Children(node, {.Pre = place.Pre, .Marker = "", .Depth = place.Depth});
      Block("\n");
    } else if (tag == "br") {
      out_.push_back('\n');
    } else if (tag == "hr") {
      Block("\n---\n");
    } else if (tag == "img") {
      const std::string_view src = Trim(node.Attribute("src"));
      if (src.empty()) return;
      const std::string_view alt = Trim(node.Attribute("alt"));
      out_.append("![").append(alt.empty() ? "image" : alt).append("](").append(src).append(")");
    } else if (tag == "pre") {
      Block("\n```\n");
      // Pre makes Text copy line breaks and runs of spaces unchanged. When the code already ends
      // with a line break, Block drops the one before the closing fence.
      Children(node, {.Pre = true, .Marker = "", .Depth = place.Depth});
      Block("\n```\n");
    } else if (tag == "blockquote") {
      Enclosed(node, place, "\n> ", "\n");
    } else if (IsOneOf(tag, {"head", "script", "style", "noscript"})) {
      return;
    } else if (tag == "td" || tag == "th") {
      Children(node, place);
      // Also follows the last cell, so a row reads "1 | 2 | " until Tidy cuts the space at its
      // end.
      out_.append(" | ");
    } else {
      Children(node, place);
    }
  }

  static bool IsOneOf(std::string_view tag, std::initializer_list<std::string_view> tags) {
    for (const std::string_view one : tags) {
      if (tag == one) return true;
    }
    return false;
  }

  // Grows only at the end, except where Wrap cuts back to its own opening mark.
  std::string out_;
};

std::string Tidy(std::string_view text) {
  std::vector<std::string_view> lines = Split(text, "\n");
  // Must come before the blank lines are merged: a line of spaces counts as empty only once
  // trimmed, so "a\n \n\nb" becomes "a\n\nb".
  for (std::string_view& line : lines) line = TrimRight(line, " \t");
  return std::string(Trim(BlankLines().ReplaceAllLiteral(Join(lines, "\n"), "\n\n")));
}

}  // namespace

std::string StripTags(std::string_view text) { return Tag().ReplaceAllLiteral(text, ""); }

std::string HtmlToMarkdown(std::string_view html) {
  const std::string_view text = Trim(html);
  if (text.empty()) return "";
  if (!HasChar(text, '<')) return DecodeIfEscaped(text);
  const Result<html::Node> document = html::ParseDocument(text);
  // Tags go before references are decoded, otherwise an escaped "&lt;b&gt;" would turn into a tag
  // and be lost.
  if (!document) return DecodeIfEscaped(StripTags(text));
  Renderer renderer;
  renderer.Render(*document, {});
  return Tidy(std::move(renderer).Take());
}

}  // namespace qv::connectors
