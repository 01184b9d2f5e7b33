/*
 * Works out which build is running from three kinds of source: configuration first, then
 * version.json files for the semantic version alone, then the stamp compiled into the program.
 * Resolve gathers these anew at each call, while Current keeps the first result. The tag is parsed
 * last, because it gives the build number and fills in a commit id that nothing else supplied.
 */
#include "platform/version/version.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/config.h"

namespace qv::version {
namespace {

constexpr size_t kShortRevision = 7;
// Counts the working directory itself, so at most four of its ancestors are searched.
constexpr int kFoldersSearched = 5;

struct VersionFile {
  // Optional, so that a missing number can be told from 0; a file lacking one of them is passed
  // over.
  std::optional<int64_t> Major;
  std::optional<int64_t> Minor;
  std::optional<int64_t> Build;

  static void Fields(auto& self, auto&& field) {
    field("major", self.Major);
    field("minor", self.Minor);
    field("build", self.Build);
  }
};

bool IsSemver(std::string_view text) {
  const auto numbers = Split(text, ".");
  return numbers.size() == 3 && std::ranges::all_of(numbers, ascii::IsDigits);
}

// Packaging scripts write "unknown" for what they could not find out.
std::string Override(std::string_view key) {
  const std::string value = config::Get(key);
  return value == "unknown" ? "" : value;
}

std::string ExecutableDate() {
  const auto file = os::Stat(os::Executable().value_or(""));
  return file ? FormatRFC3339(file->ModTime) : "";
}

// The order is the precedence: the named file, the configured root, then the working directory and
// upwards.
std::vector<std::string> VersionFiles() {
  std::vector<std::string> files;
  if (const auto file = config::Lookup("QUORVANTELISK_VERSION_FILE")) files.push_back(*file);
  if (const auto root = config::Lookup("QUORVANTELISK_ROOT")) {
    files.push_back(path::Join(*root, "version.json"));
  }
  std::string folder = os::Getwd().value_or("");
  for (int i = 0; i < kFoldersSearched && !folder.empty(); ++i) {
    files.push_back(path::Join(folder, "version.json"));
    // The topmost folder is its own parent, which ends the walk.
    const std::string parent = path::Dir(folder);
    folder = parent == folder ? "" : parent;
  }
  return files;
}

std::string ResolveSemver(const Stamp& stamp) {
  // A value of another form, such as "v9.9.9", is ignored rather than reported, and the search
  // goes on.
  if (std::string given = Trim(config::Get("QUORVANTELISK_SEMVER")); IsSemver(given)) return given;
  for (const std::string& name : VersionFiles()) {
    const auto file = json::Decode<VersionFile>(os::ReadFile(name).value_or(""));
    if (file && file->Major && file->Minor && file->Build) {
      return fmt::format("{}.{}.{}", *file->Major, *file->Minor, *file->Build);
    }
  }
  return std::string(IsSemver(stamp.Semver) ? stamp.Semver : "");
}

}  // namespace

const Info& Current() {
  // Initialised once even if several threads call first; later configuration changes have no
  // effect.
  static const Info kInfo = Resolve(kStamp);
  return kInfo;
}

Info Resolve(const Stamp& stamp) {
  Info info{
      .Semver = ResolveSemver(stamp),
      .GitSHA = FirstNonEmpty(Override("QUORVANTELISK_GIT_SHA"), stamp.GitSHA,
                              stamp.Revision.substr(0, kShortRevision)),
      .BuildDate = FirstNonBlank(Override("QUORVANTELISK_BUILD_DATE"), stamp.BuildDate, ExecutableDate()),
      .Dirty = stamp.Modified && !stamp.Revision.empty(),
      .OS = std::string(stamp.OS),
      .Arch = std::string(stamp.Arch),
  };
  const std::string configured_tag = config::Get("QUORVANTELISK_VERSION");
  // A configured "dev" also hides a stamped tag: it is chosen first and then rejected, which
  // leaves CITag empty and Source "none".
  if (const std::string tag = Or(configured_tag, stamp.CITag); !tag.empty() && tag != "dev") {
    info.CITag = tag;
    info.Source = configured_tag.empty() ? "ldflags" : "env";
  }
  if (const auto tag = ParseCITag(info.CITag)) {
    info.Build = tag->Build;
    info.GitSHA = Or(info.GitSHA, tag->Rest);
  }
  return info;
}

// Splits at the first hyphen, so "12-a-b" gives 12 and "a-b". The digit check refuses signs, and a
// number too large for int64_t becomes 0 and is refused with it.
std::optional<CITag> ParseCITag(std::string_view text) {
  const auto [digits, rest, found] = Cut(Trim(text), "-");
  const int64_t build = ascii::IsDigits(digits) ? ParseInt(digits).value_or(0) : 0;
  if (build == 0 || rest.empty() || rest.contains('\n')) return std::nullopt;
  return CITag{build, std::string(rest)};
}

std::string StampedSemver() { return std::string(IsSemver(kStamp.Semver) ? kStamp.Semver : ""); }

}  // namespace qv::version
