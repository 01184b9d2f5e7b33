#include "platform/html/estimate.h"

#include <algorithm>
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

  // Whether the content of the element is read as markup whatever its tag, as inside svg and math.
  bool Start(std::string_view tag, bool self_closing, bool has_attributes) {
    const bool in_foreign = !open_.empty() && open_.back().Foreign;
    const bool foreign = tag == "svg" || tag == "math" ||
                         (in_foreign && !IsIntegrationPoint(open_.back().Tag) && !BreaksOut(tag));
    if (!foreign) {
      CloseSibling(tag);
      // A block's content, not the block, goes inside what is opened again.
      if (!IsBlock(tag)) Reconstruct();
    }
    // Outside svg and math, "<div/>" opens a div as "<div>" does.
    if (foreign ? self_closing : IsVoid(tag)) return true;
    if (!foreign && IsMarker(tag)) stranded_.emplace_back();
    Push({.Tag = std::string(tag), .Foreign = foreign, .Plain = !has_attributes});
    ++estimate_.Elements;
    // The parser reads a noscript's content as markup, as a browser does without scripts.
    return foreign || in_foreign || tag == "noscript";
  }

  void End(std::string_view tag) {
    const auto match = std::ranges::find(open_.rbegin(), open_.rend(), tag, &Open::Tag);
    if (match == open_.rend()) {
      // A formatting element that waits to be opened again ends with its own end tag.
      const auto stranded = std::ranges::find(stranded_.rbegin(), LastMarker(), tag, &Open::Tag);
      if (stranded != LastMarker()) stranded_.erase(std::next(stranded).base());
      return;
    }
    const auto at = std::next(match).base();
    if (IsFormatting(tag) &&
        std::any_of(std::next(at), open_.end(), [](const Open& open) { return IsBlock(open.Tag); })) {
      open_.erase(at);
      return;
    }
    CloseFrom(at);
  }

  void Text() {
    if (open_.empty() || !open_.back().Foreign) Reconstruct();
  }

 private:
  struct Open {
    std::string Tag;  // Empty for the mark where a cell began.
    bool Foreign = false;
    bool Plain = false;  // Without attributes, and so alike every other of its tag that has none.
  };
  using Stranded = std::vector<Open>::reverse_iterator;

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

}  // namespace

TreeEstimate EstimateTree(std::string_view text, size_t most_open, size_t most_reconstructed) {
  Tokenizer tokenizer(text);
  TreeModel model(most_open, most_reconstructed);
  while (!model.Full()) {
    const std::optional<Token> token = tokenizer.Next();
    if (!token) break;
    switch (token->Kind) {
      case TokenKind::kStartTag:
      case TokenKind::kSelfClosingTag:
        if (model.Start(token->Data, token->Kind == TokenKind::kSelfClosingTag, token->HasAttributes)) {
          tokenizer.ReadContentAsMarkup();
        }
        break;
      case TokenKind::kEndTag:
        // "</br>" is read as "<br>", and "</p>" without a paragraph as "<p></p>".
        if (token->Data == "br") {
          model.Start(token->Data, false, false);
        } else {
          model.End(token->Data);
        }
        break;
      case TokenKind::kText:
        model.Text();
        break;
      case TokenKind::kComment:
        break;
    }
  }
  return model.Estimate();
}

}  // namespace qv::html
