#include "base/path.h"

#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "base/collections.h"
#include "base/text.h"

namespace qv::path {
namespace {

using Elements = std::vector<std::string_view>;

// The elements of a path without a volume, other than the empty ones and ".".
Elements ElementsOf(Style style, std::string_view path) {
  Elements elements;
  for (size_t begin = 0, end = 0; begin < path.size(); begin = ++end) {
    while (end < path.size() && !style.IsSeparator(path[end])) ++end;
    const std::string_view element = path.substr(begin, end - begin);
    if (!element.empty() && element != ".") elements.push_back(element);
  }
  return elements;
}

// Lets each ".." take the element before it. Above a root there is nothing to climb to.
Elements ResolveParents(const Elements& elements, bool rooted) {
  Elements resolved;
  for (std::string_view element : elements) {
    if (element == ".." && !resolved.empty() && resolved.back() != "..") {
      resolved.pop_back();
    } else if (element != ".." || !rooted) {
      resolved.push_back(element);
    }
  }
  return resolved;
}

bool IsRooted(Style style, std::string_view path) { return !path.empty() && style.IsSeparator(path.front()); }

// What follows the last separator.
std::string_view LastElement(Style style, std::string_view path) {
  size_t begin = path.size();
  while (begin > 0 && !style.IsSeparator(path[begin - 1])) --begin;
  return path.substr(begin);
}

// Where the `count` elements that begin at `from` end in a Windows path.
size_t EndOfElements(std::string_view path, size_t from, int count) {
  for (size_t at = from; at < path.size(); ++at) {
    if (kWindows.IsSeparator(path[at]) && --count == 0) return at;
  }
  return path.size();
}

// Whether a Windows path begins with the whole elements of `prefix`, which is in lower case.
bool HasElementPrefix(std::string_view path, std::string_view prefix) {
  return ascii::ToLower(kWindows.FromSlash(path.substr(0, prefix.size()))) == prefix &&
         (path.size() == prefix.size() || kWindows.IsSeparator(path[prefix.size()]));
}

// Windows opens a device for these in any folder, whatever extension and trailing spaces they have.
bool IsDeviceName(std::string_view element) {
  const std::string name = ascii::ToLower(TrimRight(Cut(element, ".").Before, " "));
  if (IsOneOf(name, {"con", "prn", "aux", "nul", "conin$", "conout$"})) return true;
  return (name.starts_with("com") || name.starts_with("lpt")) &&
         IsOneOf(name.substr(3), {"1", "2", "3", "4", "5", "6", "7", "8", "9", "¹", "²", "³"});
}

}  // namespace

size_t Style::VolumeSize(std::string_view path) const {
  if (!IsWindows() || path.size() < 2) return 0;
  if (path[1] == ':' && !IsSeparator(path[0])) return 2;
  if (!IsSeparator(path[0])) return 0;
  for (std::string_view prefix : {R"(\\.\unc)", R"(\\?\unc)"}) {
    if (HasElementPrefix(path, prefix)) return EndOfElements(path, prefix.size() + 1, 2);
  }
  if (HasElementPrefix(path, R"(\??)")) return EndOfElements(path, 4, 1);
  return IsSeparator(path[1]) ? EndOfElements(path, 2, 2) : 0;
}

bool Style::SameName(std::string_view a, std::string_view b) const {
  return IsWindows() ? EqualFold(a, b) : a == b;
}

std::string Style::Clean(std::string_view path) const {
  const std::string volume = VolumeName(path);
  path.remove_prefix(volume.size());
  if (path.empty() && IsRooted(*this, volume)) return volume;

  const std::string separator(1, separator_);
  const bool rooted = IsRooted(*this, path);
  const Elements elements = ElementsOf(*this, path);
  Elements resolved = ResolveParents(elements, rooted);
  if (IsWindows() && volume.empty() && !resolved.empty()) {
    // Cleaning must not make a volume out of "a\..\c:" or "\a\..\??\c:".
    const bool moved_up = resolved.front().data() != path.data() + (rooted ? 1 : 0);
    const bool reads_as_volume = rooted ? resolved.front() == "??" : resolved.front().contains(':');
    if (moved_up && reads_as_volume) resolved.insert(resolved.begin(), ".");
  }
  if (resolved.empty() && !rooted) return volume + ".";
  return volume + (rooted ? separator : "") + qv::Join(resolved, separator);
}

std::string Style::JoinAll(std::initializer_list<std::string_view> elements) const {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty() && IsSeparator(joined.back())) {
      // On Windows, a doubled separator at the start would name a share, and "\??" a device.
      while (IsRooted(*this, element)) element.remove_prefix(1);
      if (IsWindows() && joined.size() == 1 && HasElementPrefix(element, "??")) joined += ".\\";
    } else if (!joined.empty() && !(IsWindows() && joined.size() == 2 && joined.back() == ':')) {
      joined += separator_;
    }
    joined += element;
  }
  return joined.empty() ? joined : Clean(joined);
}

std::string Style::Base(std::string_view path) const {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  const std::string_view last = LastElement(*this, path.substr(VolumeSize(path)));
  return last.empty() ? std::string(1, separator_) : std::string(last);
}

std::string Style::Dir(std::string_view path) const {
  path.remove_suffix(LastElement(*this, path.substr(VolumeSize(path))).size());
  return Clean(path);
}

std::string Style::Ext(std::string_view path) const {
  const std::string_view last = LastElement(*this, path);
  return std::string(last.substr(std::min(last.rfind('.'), last.size())));
}

std::string Style::Stem(std::string_view path) const {
  const std::string base = Base(path);
  return base.substr(0, base.size() - Ext(base).size());
}

std::string Style::VolumeName(std::string_view path) const {
  return FromSlash(path.substr(0, VolumeSize(path)));
}

bool Style::IsAbs(std::string_view path) const {
  if (!IsWindows()) return IsRooted(*this, path);
  const size_t volume = VolumeSize(path);
  return volume > 0 && (IsRooted(*this, path) || IsRooted(*this, path.substr(volume)));
}

bool Style::Equal(std::string_view a, std::string_view b) const { return SameName(Clean(a), Clean(b)); }

Result<std::string> Style::Rel(std::string_view base, std::string_view target) const {
  const auto unrelated = [&] { return Errorf("Rel: can't make {} relative to {}", target, base); };
  const bool rooted = IsAbs(base) || IsRooted(*this, base.substr(VolumeSize(base)));
  const bool target_rooted = IsAbs(target) || IsRooted(*this, target.substr(VolumeSize(target)));
  if (rooted != target_rooted || !SameName(VolumeName(base), VolumeName(target))) return unrelated();

  const Elements from = ResolveParents(ElementsOf(*this, base.substr(VolumeSize(base))), rooted);
  const Elements to = ResolveParents(ElementsOf(*this, target.substr(VolumeSize(target))), rooted);
  const auto [from_rest, to_rest] = std::ranges::mismatch(
      from, to, [this](std::string_view a, std::string_view b) { return SameName(a, b); });
  if (from_rest != from.end() && *from_rest == "..") return unrelated();

  Elements steps(static_cast<size_t>(from.end() - from_rest), "..");
  steps.insert(steps.end(), to_rest, to.end());
  return Or(qv::Join(steps, {&separator_, 1}), ".");
}

bool Style::IsWithin(std::string_view root, std::string_view path) const {
  const Result<std::string> relative = Rel(root, path);
  return relative && Cut(*relative, {&separator_, 1}).Before != "..";
}

bool Style::IsLocal(std::string_view path) const {
  if (path.empty() || IsRooted(*this, path) || path.contains('\0')) return false;
  const Elements elements = ElementsOf(*this, path);
  if (IsWindows() && (path.contains(':') || std::ranges::any_of(elements, IsDeviceName))) return false;
  return !Contains(ResolveParents(elements, /*rooted=*/false), "..");
}

std::string Style::ToSlash(std::string_view path) const { return ReplaceAll(path, {&separator_, 1}, "/"); }

std::string Style::FromSlash(std::string_view path) const { return ReplaceAll(path, "/", {&separator_, 1}); }

}  // namespace qv::path
