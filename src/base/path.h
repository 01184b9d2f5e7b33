// Lexical rules for paths, which are UTF-8 strings throughout the system. Nothing here touches the
// disk or resolves a link.
//
// `path::Clean(p)` and its siblings follow the rules of the system the program runs on. The rules of a
// named style are there on every system: `path::kSlash.Clean(p)` for repository, archive and URL
// paths, `path::kWindows.Clean(p)` for drive letters, shares and both separators.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/system.h"

namespace qv::path {

inline constexpr ErrorKind kErrBadPattern{"syntax error in pattern"};

class Style {
 public:
  explicit constexpr Style(char separator) : separator_(separator) {}

  constexpr char Separator() const { return separator_; }
  constexpr bool IsSeparator(char c) const { return c == '/' || c == separator_; }

  // The shortest equivalent path: single separators of the style's own kind, "." and ".." resolved, no
  // separator at the end except for a root. An empty result is ".".
  std::string Clean(std::string_view path) const;

  // The elements that are not empty, joined and cleaned; "" when all are empty. An absolute element
  // does not restart the path.
  template <class... Elements>
  std::string Join(const Elements&... elements) const {
    return JoinAll({std::string_view(elements)...});
  }

  // The last element, ignoring separators at the end: "." for "", the separator for a root.
  std::string Base(std::string_view path) const;

  // Everything before the last separator, cleaned: "." when there is none.
  std::string Dir(std::string_view path) const;

  // The last element from its last dot on (".gz" of "a.tar.gz", ".env" of ".env"), or "".
  std::string Ext(std::string_view path) const;

  // `Base` without `Ext`.
  std::string Stem(std::string_view path) const;

  // "C:" or "\\host\share" on Windows; always "" otherwise.
  std::string VolumeName(std::string_view path) const;

  // On Windows, neither "\a" nor "C:a" is absolute.
  bool IsAbs(std::string_view path) const;

  // Whether both clean to the same path. On Windows this, `Rel` and `IsWithin` ignore case.
  bool Equal(std::string_view a, std::string_view b) const;

  // The path that leads from `base` to `target`. Fails when that depends on the working directory or
  // they lie on different volumes.
  Result<std::string> Rel(std::string_view base, std::string_view target) const;

  // Whether `path` is `root` or lies below it.
  bool IsWithin(std::string_view root, std::string_view path) const;

  // Whether `path`, joined to any folder, stays inside it: not empty, not rooted, no ".." that leads
  // out, no NUL, and on Windows no ":" and no device name such as "NUL".
  bool IsLocal(std::string_view path) const;

  // Exchange the style's separator and "/".
  std::string ToSlash(std::string_view path) const;
  std::string FromSlash(std::string_view path) const;

  // Whether the whole of `name` matches a glob: "*" is any run and "?" any one character other than
  // the separator, "[a-z]" and "[^a-z]" are classes, and except on Windows "\" escapes. Fails with
  // `kErrBadPattern`.
  Result<bool> Match(std::string_view pattern, std::string_view name) const;

 private:
  constexpr bool IsWindows() const { return separator_ == '\\'; }
  std::string JoinAll(std::initializer_list<std::string_view> elements) const;
  size_t VolumeSize(std::string_view path) const;
  bool SameName(std::string_view a, std::string_view b) const;

  char separator_;
};

inline constexpr Style kSlash{'/'};
inline constexpr Style kWindows{'\\'};
inline constexpr Style kNative = kBuiltForWindows ? kWindows : kSlash;

inline char Separator() { return kNative.Separator(); }
inline bool IsSeparator(char c) { return kNative.IsSeparator(c); }
inline std::string Clean(std::string_view path) { return kNative.Clean(path); }
template <class... Elements>
std::string Join(const Elements&... elements) {
  return kNative.Join(elements...);
}
inline std::string Base(std::string_view path) { return kNative.Base(path); }
inline std::string Dir(std::string_view path) { return kNative.Dir(path); }
inline std::string Ext(std::string_view path) { return kNative.Ext(path); }
inline std::string Stem(std::string_view path) { return kNative.Stem(path); }
inline std::string VolumeName(std::string_view path) { return kNative.VolumeName(path); }
inline bool IsAbs(std::string_view path) { return kNative.IsAbs(path); }
inline bool Equal(std::string_view a, std::string_view b) { return kNative.Equal(a, b); }
inline Result<std::string> Rel(std::string_view base, std::string_view target) {
  return kNative.Rel(base, target);
}
inline bool IsWithin(std::string_view root, std::string_view path) { return kNative.IsWithin(root, path); }
inline bool IsLocal(std::string_view path) { return kNative.IsLocal(path); }
inline std::string ToSlash(std::string_view path) { return kNative.ToSlash(path); }
inline std::string FromSlash(std::string_view path) { return kNative.FromSlash(path); }
inline Result<bool> Match(std::string_view pattern, std::string_view name) {
  return kNative.Match(pattern, name);
}

}  // namespace qv::path
