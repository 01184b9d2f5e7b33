/*
 * Turns resolved folders into Markdown for a prompt, one block for each. A block is a heading, the
 * repository if there is one, the numbered items and fixed instructions. Size is bounded twice, by
 * the length of an item's content and by the length of the list, and folders do not share a
 * budget.
 */
#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "context/backlogrefs/backlogrefs.h"
#include "vault/redactor.h"

namespace qv::backlogrefs {
namespace {

constexpr size_t kMaxListBytes = 24000;
constexpr size_t kMaxContentChars = 2000;

constexpr std::string_view kInstructions =
    "\n### Execution Instructions:\n"
    "- Review each backlog item in this folder and implement/run them for the target repository.\n"
    "- Make sure all requirements described in the items are addressed.\n";

std::string StateOf(const Item& item) {
  if (!item.Tasked) return "not tasked";
  return item.TaskID ? fmt::format("tasked (#{})", *item.TaskID) : "tasked";
}

std::string RenderItem(size_t number, const Item& item) {
  std::string text = fmt::format("{}. [{}] **{}** (ID: #{}, Status: {})\n", number, item.Kind, item.Title,
                                 item.ID, StateOf(item));
  if (!IsBlank(item.Content)) {
    // Redaction comes before the cut, which could otherwise split a secret so that it is no longer
    // recognised.
    const std::string content =
        CapWithMarker(Trim(vault::Redact(item.Content).Text), kMaxContentChars, " …[truncated]");
    // Further lines get the same three blanks as the first, so that the content stays under its
    // item.
    text += fmt::format("   {}\n", ReplaceEach(content, {{"\r\n", "\n   "}, {"\n", "\n   "}}));
  }
  return text;
}

std::string RenderItems(std::span<const Item> items) {
  if (items.empty()) return "(no items in this folder)\n";
  std::string list;
  for (size_t written = 0; written < items.size(); ++written) {
    // Tested before an item is added, so none is cut in half here and the list may pass the limit
    // by its last item. After 12 of 20 items the note counts 8.
    if (list.size() > kMaxListBytes) {
      return list + fmt::format(
                        "({} more item(s) not shown — the block is capped at {} characters; read the folder "
                        "with the backlog lane for the rest)\n",
                        items.size() - written, kMaxListBytes);
    }
    list += RenderItem(written + 1, items[written]);
  }
  return list;
}

std::string RenderFolder(const FolderRef& folder) {
  std::string block =
      fmt::format("## Backlog: {}\n**Folder:** {} (#{})\n", folder.Path, folder.FolderTitle, folder.FolderID);
  if (!folder.RepoName.empty()) {
    const std::string branch =
        folder.DefaultBranch.empty() ? "" : fmt::format(" (branch: {})", folder.DefaultBranch);
    block += fmt::format("**Target Repository:** {}{}\n", folder.RepoName, branch);
  }
  return block + fmt::format("\n### Items in this folder:\n{}{}", RenderItems(folder.Items), kInstructions);
}

}  // namespace

std::string Render(std::span<const FolderRef> folders) {
  return Join(Transform(folders, RenderFolder), "\n\n");
}

}  // namespace qv::backlogrefs
