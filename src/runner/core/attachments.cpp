/*
 * Moves what is embedded in a task's texts into files, and repairs the paths in a prompt that has
 * since been masked and redacted.
 */
#include "runner/core/attachments.h"

#include <utility>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "context/attachments/attachments.h"
#include "platform/anon/anon.h"
#include "runner/core/paths.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

// The damage is not undone but repeated: the known path is masked and redacted in either order and
// singly, and each outcome found in the text is replaced by the path. The doubly changed forms go
// first.
std::string Restore(std::string text, const std::string& form) {
  const std::string masked = anon::MaskPaths(form);
  const std::string redacted = vault::Redact(form).Text;
  for (const std::string& damaged :
       {anon::MaskPaths(redacted), vault::Redact(masked).Text, masked, redacted}) {
    if (damaged != form) text = ReplaceAll(text, damaged, form);
  }
  return text;
}

}  // namespace

TaskRow ExtractImages(const Context& ctx, TaskRow task) {
  attachments::Extractor extractor(AttachmentsFolder(task.TaskKey));
  // One extractor serves both texts, so its images and paths are read only after the second
  // Replace.
  task.Description = extractor.Replace(ctx, task.Description);
  task.Acceptance = extractor.Replace(ctx, task.Acceptance);
  task.Images = extractor.Images();
  task.Files = extractor.Paths();
  return task;
}

std::string RestoreAttachmentPaths(std::string prompt,
                                   std::initializer_list<std::span<const std::string>> lists) {
  StringSet seen;
  for (const std::span<const std::string> list : lists) {
    for (const std::string& entry : list) {
      const std::string file(Trim(entry));
      if (file.empty() || !seen.insert(file).second) continue;
      const std::string clean = path::Clean(file);
      // The prompt may spell a path as given, cleaned or with forward slashes: `C:\x\a.png` is
      // also sought as `C:/x/a.png`.
      for (const std::string& form : Unique<std::string>({file, clean, ReplaceAll(clean, "\\", "/")})) {
        prompt = Restore(std::move(prompt), form);
      }
    }
  }
  return prompt;
}

}  // namespace qv::runner
