/*
 * Replaces two host folders in text by placeholders and filters environment maps by a name prefix.
 * Mask turns each folder into a MaskedFolder with its possible spellings, then runs ReplaceBounded
 * once for each spelling, every pass working on the output of the one before. MaskPaths and Env
 * ask the configuration anew at each call. Env decides by the same PathForms as Mask, so a folder
 * gets a variable exactly when it has a form to mask.
 */
#include "platform/anon/anon.h"

#include <array>
#include <utility>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "platform/config/config.h"

namespace qv::anon {
namespace {

constexpr std::string_view kOwnVariablePrefix = "QUORVANTELISK_";

struct MaskedFolder {
  std::string_view Placeholder;
  std::vector<std::string> Forms;
  // Set for drive paths, which are matched without regard to ASCII case.
  bool Fold = false;

  size_t Length() const { return Forms.empty() ? 0 : Forms.front().size(); }
};

// "C:" and "C:work" fail for want of a separator in third place; the bare root "C:\" passes, and
// DriveForms then gives it no forms.
bool IsDrivePath(std::string_view dir) {
  return dir.size() > 2 && ascii::IsLetter(dir[0]) && dir[1] == ':' && path::kWindows.IsSeparator(dir[2]);
}

// C:\a\b, C:/a/b, and /c/a/b as POSIX shells on Windows write it.
std::vector<std::string> DriveForms(std::string_view dir) {
  // Splitting into names drops repeated and trailing separators, so "C:/qv//wt" and "C:\qv\wt\"
  // give the same forms.
  const auto segments = FieldsFunc(dir.substr(2), [](char32_t rune) { return rune == '\\' || rune == '/'; });
  if (segments.empty()) return {};
  return {fmt::format("{}:\\{}", dir[0], Join(segments, "\\")),
          fmt::format("{}:/{}", dir[0], Join(segments, "/")),
          fmt::format("/{}/{}", ascii::ToLower(dir[0]), Join(segments, "/"))};
}

std::vector<std::string> PathForms(std::string_view dir) {
  dir = Trim(dir);
  if (IsDrivePath(dir)) return DriveForms(dir);

  const std::string clean = path::Clean(dir);
  const std::string_view below_volume = TrimPrefix(clean, path::VolumeName(clean));
  // "a/.." cleans to "." and "/" has nothing but separators below its volume; either would match
  // all over ordinary text.
  if (IsOneOf(clean, {".", ".."}) || Trim(below_volume, "\\/").empty()) return {};

  std::vector<std::string> forms = {clean};
  if (clean.contains('\\')) forms.push_back(ReplaceAll(clean, "\\", "/"));
  // A folder configured with a trailing separator is also sought as it was written:
  // "/srv/x/../qv/" gives "/srv/qv" and itself.
  if (path::kWindows.IsSeparator(dir.back())) forms.emplace_back(dir);
  return forms;
}

MaskedFolder Masked(std::string_view placeholder, std::string_view dir) {
  return {.Placeholder = placeholder, .Forms = PathForms(dir), .Fold = IsDrivePath(Trim(dir))};
}

// Whether a name ends where `rest` begins. Dots end it only as punctuation: "qv." but not "qv.old".
bool StartsAtBoundary(std::string_view rest) {
  // Both separators are in the set, so that a path below the folder, as in "/srv/qv/a", still has
  // its beginning masked.
  constexpr std::string_view kBoundaries = "\t\n\r !\"'),/:;>?\\]`|}";
  rest = TrimLeft(rest, ".");
  return rest.empty() || kBoundaries.contains(rest.front());
}

// Finds matches in a lowered copy but cuts the pieces from `text`. That works because ASCII
// folding keeps every byte offset; full Unicode folding would not.
std::string ReplaceBounded(std::string_view text, std::string_view form, const MaskedFolder& folder) {
  const std::string folded_text = folder.Fold ? ascii::ToLower(text) : "";
  const std::string_view searched = folder.Fold ? folded_text : text;
  const std::string needle = folder.Fold ? ascii::ToLower(form) : std::string(form);

  std::string masked;
  size_t copied = 0;
  for (size_t at = searched.find(needle); at != std::string_view::npos;
       at = searched.find(needle, at + form.size())) {
    // `copied` stays where it was, so the rejected name is carried over unchanged with the next
    // piece.
    if (!StartsAtBoundary(text.substr(at + form.size()))) continue;
    masked.append(text.substr(copied, at - copied)).append(folder.Placeholder);
    copied = at + form.size();
  }
  masked.append(text.substr(copied));
  return masked;
}

}  // namespace

std::string Mask(std::string_view text, std::string_view root_dir, std::string_view worktree_dir) {
  // The longer folder goes first, so that one inside the other keeps its own placeholder.
  std::array folders = {Masked("[Agent-Worktree]", worktree_dir), Masked("[Agent-Root]", root_dir)};
  // With equal lengths there is no swap, so one folder used as both is shown as the worktree.
  if (folders[1].Length() > folders[0].Length()) std::swap(folders[0], folders[1]);

  std::string masked(text);
  for (const MaskedFolder& folder : folders) {
    for (const std::string& form : folder.Forms) masked = ReplaceBounded(masked, form, folder);
  }
  return masked;
}

std::string MaskPaths(std::string_view text) {
  return Mask(text, config::RootDir(), config::Current()->WorktreeDir);
}

StringMap<std::string> Env() {
  const std::string root_dir = config::RootDir();
  const std::string worktree_dir = config::Current()->WorktreeDir;
  StringMap<std::string> env;
  if (!PathForms(root_dir).empty()) env.emplace("AGENT_ROOT", root_dir);
  if (!PathForms(worktree_dir).empty()) env.emplace("AGENT_WORKTREE", worktree_dir);
  return env;
}

std::vector<std::string> StripEnv(StringMap<std::string>& env) {
  std::vector<std::string> removed;
  // The map is sorted, so the names with the prefix stand together from here on.
  auto it = env.lower_bound(kOwnVariablePrefix);
  while (it != env.end() && it->first.starts_with(kOwnVariablePrefix)) {
    // The name is copied before erase destroys it.
    removed.push_back(it->first);
    it = env.erase(it);
  }
  return removed;
}

StringMap<std::string> ProcessEnv() {
  StringMap<std::string> env;
  for (const std::string& entry : os::Environ()) {
    // Only the first "=" separates, so "A=b=c" has the value "b=c".
    const auto [name, value, found] = Cut(entry, "=");
    // Windows keeps each drive's working folder in an entry without a name, "=C:=C:\work".
    if (found && !name.empty()) env[std::string(name)] = value;
  }
  StripEnv(env);
  return env;
}

}  // namespace qv::anon
