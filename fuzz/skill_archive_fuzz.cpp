// The input is a skill's zip. Few changes to one survive its checksums, so any other input is packed
// first: it lists names and contents in turn, with a form feed between them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "fuzz/harness.h"
#include "platform/archive/writer.h"
#include "skills/bundle/files.h"
#include "skills/package/skill_zip.h"
#include "skills/scan/scan.h"

namespace qv::fuzz {
namespace {

Result<std::string> Pack(std::string_view listing) {
  std::string zip;
  archive::Writer writer(archive::Format::kZip, archive::ToString(zip));
  const std::vector<std::string_view> pieces = Split(listing, "\f");
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
    TRY(writer.Add({.Name = std::string(pieces[i])}, pieces[i + 1], archive::Compression::kStore));
  }
  TRY(writer.Close());
  return zip;
}

void CheckZip(std::string_view zip) {
  const Result<skills::FileSet> files = skills::ReadSkillZip(zip);
  if (!files) return;
  Require(files->contains(skills::kSkillFile) && files->size() <= skills::kMaxArchiveFiles);

  size_t bytes = 0;
  for (const auto& [name, content] : *files) {
    RequireEqual(path::kSlash.Clean(name), name);
    Require(path::kSlash.IsLocal(name) && !skills::IsHiddenPath(name));
    Require(path::kWindows.IsWithin(R"(C:\skill)", path::kWindows.Join(R"(C:\skill)", name)));
    bytes += content.size();
  }
  Require(bytes <= skills::kMaxArchiveBytes);
  skills::ScanSkill(*files, skills::ScanMode::kUntrusted);
}

}  // namespace

void Run(std::string_view input) {
  if (input.starts_with("PK")) return CheckZip(input);
  if (const auto zip = Pack(input)) CheckZip(*zip);
}

}  // namespace qv::fuzz
