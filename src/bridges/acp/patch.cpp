/*
 * Fetches a patch in git's mail format, reads the touched files and line counts from its text,
 * stores it in a private folder and, after the editor answers "apply", hands the stored file to
 * git. DeliverPatch runs these steps in order and reports each outcome through the Turn. Saving
 * comes before asking, so a patch that is declined or does not apply can still be named by its
 * path. ReadPatch is the parser behind both TouchedFiles and Diffstat; its findings serve the
 * messages and the test for an empty patch, while git reads the saved bytes itself.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "bridges/acp/turn.h"
#include "os/elevation.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"

// Patch delivery: a finished task's patch, saved beside the repository and applied on the user's word.
namespace qv::bridges::acp {
namespace {

constexpr size_t kMaxPatchBytes = size_t{20} << 20;
constexpr size_t kMaxGitOutput = 4000;

// ApplyPatch gives this kind to a failed check and to a failed apply alike, with git's output as
// the message.
inline constexpr ErrorKind kErrDoesNotApply{"the patch does not apply cleanly"};

// The counts of one path, summed over its diffs: +2 -1 in one commit and +1 -1 in the next give +3
// -2.
struct FileStat {
  std::string Path;
  int64_t Added = 0;
  int64_t Removed = 0;
};

// A name as git writes it in a header: C-quoted when it holds a quote, a backslash, a control or a non-ASCII
// character, else as it stands up to the end of the line or a tab.
std::optional<std::string> UnquotePath(std::string_view text) {
  if (!text.starts_with('"')) return std::string(text);
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // Whatever follows the closing quote is ignored.
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash with nothing after it makes the name unreadable.
    if (++i >= text.size()) return std::nullopt;
    const char e = text[i];
    if (e >= '0' && e <= '7') {
      int value = 0;
      // Up to three octal digits make one byte: `\303` is 3*64 + 0*8 + 3 = 195, or 0xC3, the first
      // byte of a UTF-8 "é".
      for (int digits = 0; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++digits, ++i) {
        value = value * 8 + (text[i] - '0');
      }
      // The digit loop stops one past the last digit, and the outer loop will step forward again.
      --i;
      out += static_cast<char>(value);
      continue;
    }
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      default:
        // Covers `\"` and `\\`, which stand for the character itself.
        out += e;
        break;
    }
  }
  // The text ended before a closing quote, so the name cannot be relied on.
  return std::nullopt;
}

// The length of the C-quoted name at the front of `text`, closing quote included.
size_t QuotedLength(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i) {
    // The character after a backslash is passed over, so an escaped quote does not end the name:
    // `"a\"b"` has length 6.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The new path of a "diff --git" line, when the line alone tells it.
std::optional<std::string> GitLinePath(std::string_view rest) {
  if (rest.starts_with('"')) {
    const size_t first = QuotedLength(rest);
    if (first == std::string_view::npos || first + 1 >= rest.size()) return std::nullopt;
    // The second name may be quoted or not, as UnquotePath returns an unquoted one unchanged.
    auto second = UnquotePath(Trim(rest.substr(first)));
    if (!second || !second->starts_with("b/")) return std::nullopt;
    return second->substr(2);
  }
  // An unquoted old name before a quoted new one. The match includes `b/`, so the two characters
  // dropped below are known to be that prefix.
  if (const size_t quoted = rest.find(" \"b/"); quoted != std::string_view::npos) {
    auto second = UnquotePath(rest.substr(quoted + 1));
    if (second) return second->substr(2);
  }
  // Unquoted names: unambiguous without blanks, or when old and new name are the same.
  if (!rest.starts_with("a/")) return std::nullopt;
  const std::vector<std::string_view> words = Split(rest, " ");
  if (words.size() == 2 && words[1].starts_with("b/")) return std::string(words[1].substr(2));
  // With equal names the text is "a/" + name + " b/" + name, 5 characters plus twice the name.
  // `a/my notes.txt b/my notes.txt` has 29, which gives a name of 12.
  if (rest.size() >= 5 && (rest.size() - 5) % 2 == 0) {
    const size_t length = (rest.size() - 5) / 2;
    const std::string_view old_name = rest.substr(2, length);
    if (rest.substr(2 + length) == " b/" + std::string(old_name)) return std::string(old_name);
  }
  // `a/old name.txt b/new name.txt` ends here: its names have equal length but differ, so a later
  // "rename to" line has to tell.
  return std::nullopt;
}

// A "+++ b/x", "--- a/x", "rename to x" or "copy to x" name, without git's trailing tab.
std::optional<std::string> HeaderPath(std::string_view name, std::string_view prefix) {
  if (name.starts_with('"')) {
    auto unquoted = UnquotePath(name);
    if (!unquoted) return std::nullopt;
    // Tested after unquoting, since the prefix stands inside the quotes.
    if (!prefix.empty() && !unquoted->starts_with(prefix)) return std::nullopt;
    return unquoted->substr(prefix.size());
  }
  const std::string_view plain = Cut(name, "\t").Before;
  // `/dev/null` fails this test for both `a/` and `b/`, so it does not become a file name.
  if (!prefix.empty() && !plain.starts_with(prefix)) return std::nullopt;
  return std::string(plain.substr(prefix.size()));
}

// Goes through the lines with two flags: `in_file` holds from a "diff --git" line to the end of
// that mail's diff, `in_hunk` from the first "@@" on. Plus and minus lines count in a hunk only,
// which keeps the "+++" and "---" headers out of the sums. Paths come in order of first
// appearance, one record each; text without a diff gives none.
std::vector<FileStat> ReadPatch(std::string_view patch) {
  std::vector<FileStat> files;
  // Points into `files`, where push_back may move the elements, so settle takes it afresh after
  // adding one.
  FileStat* current = nullptr;
  std::optional<std::string> pending;  // A file whose name its header lines still have to tell.
  // The name from the "--- a/x" line, needed when "+++ /dev/null" marks a deletion and gives no
  // name.
  std::optional<std::string> removed_name;
  bool in_file = false;
  bool in_hunk = false;
  // Makes `name` the file that lines are counted for. A path seen in an earlier commit gets its
  // old record back instead of a second one.
  const auto settle = [&](const std::string& name) {
    auto found =
        std::find_if(files.begin(), files.end(), [&](const FileStat& file) { return file.Path == name; });
    if (found == files.end()) {
      files.push_back({.Path = name});
      current = &files.back();
    } else {
      current = &*found;
    }
    pending.reset();
  };
  for (std::string_view line : Split(patch, "\n")) {
    // In a patch with CRLF line ends, the names and the comparisons below would otherwise carry
    // the "\r".
    line = TrimSuffix(line, "\r");
    if (auto rest = CutPrefix(line, "diff --git ")) {
      in_file = true;
      in_hunk = false;
      current = nullptr;
      removed_name.reset();
      // Set before the guess, because settle clears it. It stays set when the line alone cannot
      // tell the name.
      pending = std::string(*rest);
      if (auto name = GitLinePath(*rest)) settle(*name);
      continue;
    }
    // Skips mail headers and commit messages, where a line may well start with a plus or a minus.
    if (!in_file) continue;
    if (!in_hunk) {
      std::optional<std::string> told;
      if (auto name = CutPrefix(line, "rename to "))
        told = HeaderPath(*name, "");
      else if (auto copy = CutPrefix(line, "copy to "))
        told = HeaderPath(*copy, "");
      else if (auto added = CutPrefix(line, "+++ ")) {
        told = *added == "/dev/null" ? removed_name : HeaderPath(*added, "b/");
      } else if (auto old_name = CutPrefix(line, "--- ")) {
        removed_name = HeaderPath(*old_name, "a/");
      }
      if (told && (pending || (current != nullptr && current->Path != *told))) {
        // A later header names the file exactly; a first guess from the diff line gives way to it.
        if (current != nullptr && current->Added == 0 && current->Removed == 0 && current->Path != *told &&
            current == &files.back()) {
          // `current` is invalid from here until settle sets it again.
          files.pop_back();
        }
        settle(*told);
      }
    }
    if (line.starts_with("@@")) {
      // Without a known file there is no record to count into.
      in_hunk = current != nullptr;
      continue;
    }
    // "-- " opens a mail's signature and "From " starts the next mail. Without this stop the
    // signature line would count as a removed line.
    if (line == "-- " || line.starts_with("From ")) {
      in_file = false;
      in_hunk = false;
      current = nullptr;
      continue;
    }
    if (in_hunk && current != nullptr) {
      if (line.starts_with('+'))
        ++current->Added;
      else if (line.starts_with('-'))
        ++current->Removed;
    }
  }
  return files;
}

std::string Plural(size_t count) { return count == 1 ? "file" : "files"; }

std::string CutGitOutput(std::string_view output) {
  if (output.size() <= kMaxGitOutput) return std::string(output);
  return Cap(output, kMaxGitOutput) + "\n…";
}

Result<std::string> GitDir(const Git& git, const Context& ctx, std::string_view folder) {
  auto dir = git.Run(ctx, folder, {"rev-parse", "--git-dir"});
  if (!dir) return Error("cannot resolve the git directory");
  const std::string native = os::kWindows ? ReplaceAll(*dir, "/", "\\") : *dir;
  // Git may answer with a path relative to the folder it ran in, such as `.git`, or with an
  // absolute one, as for a linked worktree.
  return path::IsAbs(native) ? native : path::Join(folder, native);
}

// Inside a repository the patch goes under the git directory, where it does not show up as an
// untracked file; elsewhere it goes under the temporary root. The caller gets the final path.
Result<std::string> SavePatch(const Git& git, const Context& ctx, std::string_view toplevel,
                              std::string_view key, std::string_view bytes) {
  std::string folder;
  if (!toplevel.empty()) {
    folder = path::Join(TRY(GitDir(git, ctx, toplevel)), "quorvantelisk-acp");
  } else {
    folder = path::Join(os::TempRoot(), "quorvantelisk-acp");
  }
  TRY(os::MkdirAll(folder, os::kPrivateDir));
  // The folder may have been there before, with another owner or wider permissions, so it is
  // checked before a byte is written.
  TRY(RequirePrivateFolder(folder));
  // SafeName turns separators into "_", so the key AB/1 becomes AB_1.mbox and cannot lead out of
  // the folder.
  const std::string target = path::Join(folder, SafeName(key) + ".mbox");
  // Written beside the target and renamed over it, so that a link put in its place is replaced, not followed.
  auto file = TRY(os::CreateTemp(folder, ".patch-*", os::kPrivateFile));
  const std::string temporary = file.Path();
  Status written = file.Write(bytes);
  Status closed = file.Close();
  // The order matters: the rename is tried only after both the write and the close succeeded, so a
  // half-written patch does not take the target's name.
  if (!written || !closed || !os::Rename(temporary, target)) {
    os::Remove(temporary).Ignore();
    if (!written) return written.error();
    if (!closed) return closed.error();
    return Errorf("cannot save {}", target);
  }
  return target;
}

Result<std::string> ApplyPatch(const Git& git, const Context& ctx, std::string_view toplevel,
                               std::string_view saved) {
  // The C locale keeps git's messages in English, which the search for "with conflicts" depends
  // on.
  const Git plain{.Env = git.Env, .CLocale = true};
  auto checked = plain.Run(ctx, toplevel, {"apply", "--check", "--3way", std::string(saved)});
  // A three-way check that meets a conflict still succeeds, and the apply would leave conflict markers.
  if (!checked || ContainsFold(*checked, "with conflicts")) {
    const std::string output = checked ? *checked : checked.error().Message();
    return Error(CutGitOutput(output)).WithKind(kErrDoesNotApply);
  }
  auto applied = plain.Run(ctx, toplevel, {"apply", "--3way", std::string(saved)});
  if (!applied) return Error(CutGitOutput(applied.error().Message())).WithKind(kErrDoesNotApply);
  return *applied;
}

}  // namespace

Status RequirePrivateFolder(std::string_view folder) {
  // Lstat does not follow a symbolic link, so a link to a folder fails the next test.
  auto info = TRY(os::Lstat(folder));
  if (!info.IsDir()) return Errorf("{} is not a folder of its own", folder);
  // Closed bits alone do not make a folder ours: another user's, made first in a shared place, would hold
  // the patch for its owner to read or replace before it is applied.
  if (!os::OwnedByProcessUser(folder)) return Errorf("{} belongs to another user", folder);
  // 0077 selects the group and other bits: 0700 passes, while 0750 leaves 0050 and is refused.
  if (!os::kWindows && (info.Perm & 0077) != 0) return Errorf("{} is open to other users", folder);
  return {};
}

std::vector<std::string> TouchedFiles(std::string_view patch) {
  std::vector<std::string> paths;
  for (const FileStat& file : ReadPatch(patch)) paths.push_back(file.Path);
  return paths;
}

std::string Diffstat(std::string_view patch) {
  std::string text;
  for (const FileStat& file : ReadPatch(patch))
    text += fmt::format("+{} -{}  {}\n", file.Added, file.Removed, file.Path);
  return text;
}

std::string SafeName(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The range test comes first because isalnum may accept bytes above 0x7F in some locales.
    const bool keep = (c < 0x80) && (std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-');
    out += keep ? static_cast<char>(c) : '_';
    // The lead byte gives the width of a UTF-8 character, so that it becomes one underscore, not
    // one per byte: "é" is two bytes and gives "_".
    size_t width = 1;
    if (c >= 0xF0)
      width = 4;
    else if (c >= 0xE0)
      width = 3;
    else if (c >= 0xC0)
      width = 2;
    // At least one byte is consumed, and a character cut off at the end of the text does not carry
    // `i` past it.
    i += std::min(width, text.size() - i);
  }
  return out.empty() ? "patch" : out;
}

// Each early return has first told the user why, and from the save onwards the messages give the
// path of the stored patch.
void DeliverPatch(Turn& turn, std::string_view task_key, std::string_view link) {
  // For messages only; the file name and the tool call id are built from the key itself.
  const std::string name = task_key.empty() ? "(no key)" : std::string(task_key);
  const Session& session = turn.Owner();
  const Git& git = turn.Agent().GitRunner();
  auto bytes = turn.Client().Download(turn.Ctx(), link, kMaxPatchBytes);
  if (!bytes) {
    turn.Say("\n\nCould not download the patch for " + name + ": " +
             Describe(bytes.error(), turn.Client().Token()));
    return;
  }
  const std::vector<std::string> touched = TouchedFiles(*bytes);
  // Also the case for a download that holds no "diff --git" line.
  if (touched.empty()) {
    turn.Say(fmt::format("\n\nTask {} finished without file changes.", name));
    return;
  }
  auto saved = SavePatch(git, turn.Ctx(), session.Toplevel, task_key, *bytes);
  if (!saved) {
    turn.Say("\n\nCould not save the patch for " + name + ": " +
             Redact(saved.error().Message(), turn.Client().Token()));
    return;
  }
  if (session.Toplevel.empty()) {
    turn.Say(fmt::format(
        "\n\nThis folder is not a git repository, so the patch was not applied. Saved to {}.", *saved));
    return;
  }
  // The updates and the permission request below repeat this id, which is how the editor ties them
  // to one tool call.
  const std::string id = std::string(task_key) + "-patch";
  json::Array locations;
  for (const std::string& file : touched) {
    // Git writes names with slashes and relative to the top of the repository; the editor is given
    // full native paths.
    locations.emplace_back(json::Object{{"path", path::Join(session.Toplevel, path::FromSlash(file))}});
  }
  // Announced before the question, so that the request refers to a tool call the editor has
  // already been told about.
  turn.Update(json::Object{
      {"sessionUpdate", "tool_call"},
      {"toolCallId", id},
      {"title", fmt::format("Apply patch from {} ({} {})", name, touched.size(), Plural(touched.size()))},
      {"kind", "edit"},
      {"status", "pending"},
      {"locations", std::move(locations)},
      {"content",
       json::Array{json::Object{{"type", "content"},
                                {"content", json::Object{{"type", "text"}, {"text", Diffstat(*bytes)}}}}}}});
  const json::Value request = json::Object{
      {"sessionId", session.ID},
      {"toolCall",
       json::Object{{"toolCallId", id},
                    {"title", fmt::format("Apply {}-file patch to your working tree?", touched.size())}}},
      {"options",
       json::Array{
           json::Object{{"optionId", "apply"}, {"name", "Apply to working tree"}, {"kind", "allow_once"}},
           json::Object{{"optionId", "skip"}, {"name", "Don't apply"}, {"kind", "reject_once"}}}}};
  auto answer = turn.Ask(request);
  // Consent has to be explicit: a failed request, a cancelled one or any other option counts as
  // no.
  const bool apply = answer && (*answer)["outcome"]["outcome"].String() == "selected" &&
                     (*answer)["outcome"]["optionId"].String() == "apply";
  if (!apply) {
    turn.Update(json::Object{{"sessionUpdate", "tool_call_update"},
                             {"toolCallId", id},
                             {"status", "failed"},
                             {"title", "Patch not applied"}});
    turn.Say(
        fmt::format("\n\nPatch not applied. Saved to {}; apply it later with `git apply --3way`.", *saved));
    return;
  }
  // Works on the saved file, the same one that the messages name.
  auto applied = ApplyPatch(git, turn.Ctx(), session.Toplevel, *saved);
  if (!applied) {
    turn.Update(json::Object{{"sessionUpdate", "tool_call_update"},
                             {"toolCallId", id},
                             {"status", "failed"},
                             {"title", "Patch does not apply"}});
    std::string text = "\n\nThe patch does not apply cleanly to your working tree, so nothing was changed.";
    if (const std::string& output = applied.error().Message(); !output.empty())
      text += "\n\n```\n" + output + "\n```";
    turn.Say(text + fmt::format("\n\nSaved to {}.", *saved));
    return;
  }
  turn.Update(json::Object{{"sessionUpdate", "tool_call_update"},
                           {"toolCallId", id},
                           {"status", "completed"},
                           {"title", "Patch applied"}});
  turn.Say(fmt::format("\n\nApplied the patch from {} to your working tree ({} {}, uncommitted).", name,
                       touched.size(), Plural(touched.size())));
}

}  // namespace qv::bridges::acp
