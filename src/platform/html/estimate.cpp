#include "platform/html/estimate.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/collections.h"
#include "base/html.h"
#include "base/text.h"

namespace qv::html {
namespace {

HashedStringSet SetOf(std::string_view names) {
  HashedStringSet set;
  for (const std::string_view name : Fields(names)) set.emplace(name);
  return set;
}

// Elements without content.
bool IsVoid(std::string_view tag) {
  static const HashedStringSet kVoid =
      SetOf("area base br col embed hr img input keygen link meta param source track wbr");
  return kVoid.contains(tag);
}

// Elements whose end tag may be left out, since the start of another of their kind closes them.
bool IsClosedBySibling(std::string_view tag) {
  static const HashedStringSet kClosed = SetOf("dd dt li optgroup option p rb rp rt rtc td th tr");
  return kClosed.contains(tag);
}

// What a block that closes them leaves to be opened again.
bool IsFormatting(std::string_view tag) {
  static const HashedStringSet kFormatting = SetOf("a b big code em font i nobr s small strike strong tt u");
  return kFormatting.contains(tag);
}

// Elements within which formatting elements from outside are not opened again, and whose end forgets those
// opened within.
bool IsMarker(std::string_view tag) {
  static const HashedStringSet kMarkers = SetOf("applet caption marquee object td th template");
  return kMarkers.contains(tag);
}

// Elements that stay open when the formatting element around them ends.
bool IsBlock(std::string_view tag) {
  static const HashedStringSet kBlocks = SetOf(
      "address applet article aside blockquote body button caption center colgroup dd details dialog dir div "
      "dl dt fieldset figcaption figure footer form frameset h1 h2 h3 h4 h5 h6 head header hgroup html "
      "iframe li listing main marquee menu nav noembed noframes noscript object ol p plaintext pre script "
      "search section select style summary table tbody td template textarea tfoot th thead title tr ul xmp");
  return kBlocks.contains(tag);
}

// Elements of svg and math whose content is HTML again.
bool IsIntegrationPoint(std::string_view tag) {
  static const HashedStringSet kPoints = SetOf("annotation-xml desc foreignobject mi mn mo ms mtext title");
  return kPoints.contains(tag);
}

// HTML elements that end svg or math content where they start.
bool BreaksOut(std::string_view tag) {
  static const HashedStringSet kBreaking = SetOf(
      "b big blockquote body br center code dd div dl dt em embed h1 h2 h3 h4 h5 h6 head hr i img li listing "
      "menu meta nobr ol p pre ruby s small span strike strong sub sup table tt u ul var");
  return kBreaking.contains(tag);
}

// The tree construction's stack of open elements and its list of formatting elements to open again, kept
// by tag name alone.
class TreeModel {
 public:
  TreeModel(size_t most_open, size_t most_reconstructed)
      : most_open_(most_open), most_reconstructed_(most_reconstructed) {}

  bool Full() const {
    return estimate_.MostOpen > most_open_ || estimate_.Reconstructed > most_reconstructed_;
  }
  const TreeEstimate& Estimate() const { return estimate_; }

  size_t Depth() const { return open_.size(); }

  // Whether the start tag leaves an element open. Outside svg and math, "<div/>" opens a div as "<div>" does.
  bool Opens(std::string_view tag, bool self_closing) const {
    return IsForeign(tag) ? !self_closing : !IsVoid(tag);
  }

  // Whether the content of the element is read as markup whatever its tag, as inside svg and math. The parser
  // reads a noscript's content as markup, as a browser does without scripts.
  bool HoldsMarkup(std::string_view tag) const { return IsForeign(tag) || InForeign() || tag == "noscript"; }

  // Whether the end tag closed an open element and every element opened inside it. "</br>" is read as
  // "<br>", and "</p>" without a paragraph as "<p></p>".
  bool EndTag(std::string_view tag) {
    if (tag != "br") return End(tag);
    Start(tag, false, false);
    return false;
  }

  // The token just read, and what follows it read as the tree construction reads it.
  void Read(const Token& token, Tokenizer& tokenizer) {
    switch (token.Kind) {
      case TokenKind::kStartTag:
      case TokenKind::kSelfClosingTag:
        if (Start(token.Data, token.Kind == TokenKind::kSelfClosingTag, token.HasAttributes)) {
          tokenizer.ReadContentAsMarkup();
        }
        break;
      case TokenKind::kEndTag:
        EndTag(token.Data);
        break;
      case TokenKind::kText:
        Text();
        break;
      case TokenKind::kComment:
        break;
    }
  }

 private:
  // Whether what follows the tag is read as markup.
  bool Start(std::string_view tag, bool self_closing, bool has_attributes) {
    const bool foreign = IsForeign(tag);
    const bool markup = HoldsMarkup(tag);
    const bool opens = Opens(tag, self_closing);
    if (!foreign) {
      CloseSibling(tag);
      // A block's content, not the block, goes inside what is opened again.
      if (!IsBlock(tag)) Reconstruct();
    }
    if (!opens) return true;
    if (!foreign && IsMarker(tag)) stranded_.emplace_back();
    Push({.Tag = std::string(tag), .Foreign = foreign, .Plain = !has_attributes});
    ++estimate_.Elements;
    return markup;
  }

  bool End(std::string_view tag) {
    const auto match = std::ranges::find(open_.rbegin(), open_.rend(), tag, &Open::Tag);
    if (match == open_.rend()) {
      // A formatting element that waits to be opened again ends with its own end tag.
      const auto stranded = std::ranges::find(stranded_.rbegin(), LastMarker(), tag, &Open::Tag);
      if (stranded != LastMarker()) stranded_.erase(std::next(stranded).base());
      return false;
    }
    const auto at = std::next(match).base();
    if (IsFormatting(tag) &&
        std::any_of(std::next(at), open_.end(), [](const Open& open) { return IsBlock(open.Tag); })) {
      open_.erase(at);
      return false;
    }
    CloseFrom(at);
    return true;
  }

  void Text() {
    if (open_.empty() || !open_.back().Foreign) Reconstruct();
  }

  struct Open {
    std::string Tag;  // Empty for the mark where a cell began.
    bool Foreign = false;
    bool Plain = false;  // Without attributes, and so alike every other of its tag that has none.
  };
  using Stranded = std::vector<Open>::reverse_iterator;

  bool InForeign() const { return !open_.empty() && open_.back().Foreign; }
  bool IsForeign(std::string_view tag) const {
    return tag == "svg" || tag == "math" ||
           (InForeign() && !IsIntegrationPoint(open_.back().Tag) && !BreaksOut(tag));
  }

  void Push(Open open) {
    open_.push_back(std::move(open));
    estimate_.MostOpen = std::max(estimate_.MostOpen, open_.size());
  }

  Stranded LastMarker() { return std::ranges::find(stranded_.rbegin(), stranded_.rend(), "", &Open::Tag); }

  // Up to the nearest block that may hold a row of them.
  void CloseSibling(std::string_view tag) {
    if (!IsClosedBySibling(tag)) return;
    for (auto at = open_.rbegin(); at != open_.rend() && (IsClosedBySibling(at->Tag) || !IsBlock(at->Tag));
         ++at) {
      if (at->Tag == tag) return CloseFrom(std::next(at).base());
    }
  }

  // Closes `from` and what lies open above it; the formatting elements above it wait to be opened again.
  void CloseFrom(std::vector<Open>::iterator from) {
    for (auto at = std::prev(open_.end()); at != from; --at) {
      if (at->Foreign) continue;
      if (IsMarker(at->Tag)) {
        ForgetToMarker();
      } else if (IsFormatting(at->Tag)) {
        Strand(std::move(*at));
      }
    }
    if (!from->Foreign && IsMarker(from->Tag)) ForgetToMarker();
    open_.erase(from, open_.end());
  }

  // No more than three alike wait after the last mark; the earliest of them goes.
  void Strand(Open open) {
    if (open.Plain) {
      const auto alike = [&](const Open& other) { return other.Plain && other.Tag == open.Tag; };
      const auto first = LastMarker().base();
      if (std::count_if(first, stranded_.end(), alike) >= 3) {
        stranded_.erase(std::find_if(first, stranded_.end(), alike));
      }
    }
    stranded_.push_back(std::move(open));
  }

  void ForgetToMarker() {
    const Stranded marker = LastMarker();
    stranded_.erase(marker == stranded_.rend() ? stranded_.begin() : std::prev(marker.base()),
                    stranded_.end());
  }

  void Reconstruct() {
    const auto first = LastMarker().base();
    for (auto at = first; at != stranded_.end(); ++at) {
      Push(std::move(*at));
      ++estimate_.Reconstructed;
    }
    stranded_.erase(first, stranded_.end());
  }

  size_t most_open_;
  size_t most_reconstructed_;
  TreeEstimate estimate_;
  std::vector<Open> open_;
  std::vector<Open> stranded_;  // Formatting elements that wait to be opened again, and marks.
};

// The elements that were not opened, for the tree was as deep as it may grow: each lies inside the one before
// it and inside every element that is open.
class Unopened {
 public:
  bool Empty() const { return tags_.empty(); }

  void Push(std::string_view tag) {
    at_[std::string(tag)].push_back(tags_.size());
    tags_.emplace_back(tag);
  }

  // Whether one of them has the tag; the innermost of those ends then, with every one inside it.
  bool End(std::string_view tag) {
    const auto found = at_.find(tag);
    if (found == at_.end() || found->second.empty()) return false;
    PopTo(found->second.back());
    return true;
  }

  // An element that is open ended, and they with it.
  void Clear() { PopTo(0); }

 private:
  void PopTo(size_t size) {
    for (; tags_.size() > size; tags_.pop_back()) at_.find(tags_.back())->second.pop_back();
  }

  std::vector<std::string> tags_;
  HashedStringMap<std::vector<size_t>> at_;  // Where each tag stands in tags_.
};

}  // namespace

std::string WithoutDeepTags(std::string_view text, size_t most_open) {
  Tokenizer tokenizer(text);
  TreeModel model(std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max());
  Unopened unopened;
  std::string kept;
  kept.reserve(text.size());
  size_t copied = 0;  // What lies before has been kept or cut.
  const auto cut = [&](size_t from, size_t to) {
    kept.append(text.substr(copied, from - copied));
    // What stands on either side of the tag must not join into a tag or a reference.
    if (kept.ends_with('<') || kept.ends_with('&')) kept.append("<!>");
    copied = to;
  };
  // An element of text opened where no more may be, and passed by without being counted: its content is text
  // up to its end tag.
  std::string passing;

  for (size_t from = 0;; from = text.size() - tokenizer.Left()) {
    const std::optional<Token> token = tokenizer.Next();
    if (!token) break;
    const size_t to = text.size() - tokenizer.Left();
    const std::string_view tag = token->Data;
    const bool starts = token->Kind == TokenKind::kStartTag || token->Kind == TokenKind::kSelfClosingTag;
    if (starts && model.Opens(tag, token->Kind == TokenKind::kSelfClosingTag) &&
        (!unopened.Empty() || model.Depth() >= most_open)) {
      if (tokenizer.ReadsRawText() && !model.HoldsMarkup(tag)) {
        passing = tag;
      } else {
        tokenizer.ReadContentAsMarkup();
        unopened.Push(tag);
        cut(from, to);
      }
    } else if (token->Kind != TokenKind::kEndTag) {
      model.Read(*token, tokenizer);
    } else if (!passing.empty() && tag == passing) {
      passing.clear();
    } else if (unopened.End(tag)) {
      cut(from, to);
    } else if (model.EndTag(tag)) {
      unopened.Clear();
    }
  }
  kept.append(text.substr(copied));
  return kept;
}

TreeEstimate EstimateTree(std::string_view text, size_t most_open, size_t most_reconstructed) {
  Tokenizer tokenizer(text);
  TreeModel model(most_open, most_reconstructed);
  while (!model.Full()) {
    const std::optional<Token> token = tokenizer.Next();
    if (!token) break;
    model.Read(*token, tokenizer);
  }
  return model.Estimate();
}

}  // namespace qv::html
