#include "api/assistant/backup_reply.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "assistant/commands/commands.h"
#include "backup/apply.h"
#include "backup/folders.h"
#include "backup/stage.h"
#include "base/text.h"
#include "base/time.h"
#include "base/zone.h"
#include "os/env.h"

namespace qv::api::assistant {
namespace {

constexpr size_t kRows = 10;

std::string Local(Time time, std::string_view pattern) {
  return FormatTime(time, pattern, LocalOffset(time));
}

// "07 Mar 25 14:05 CET" in the host's local time, always with its zone. When TZ names a zone of the compiled
// database, its clock and abbreviation are that zone's ("CET", "CEST"), which a fixed offset does not know
// and which the C library of Windows cannot read from such a name. Otherwise, as with TZ unset or a POSIX
// rule, the C library's local time carries its offset ("+05:30"), or "UTC" where it has none.
std::string FinishedAt(Time time) {
  ::tzset();  // The zone as the environment names it now.
  const std::string name = os::Getenv("TZ");
  if (const Result<Zone> zone = name.empty() ? Result<Zone>(Error("no TZ")) : Zone::Load(name)) {
    return FormatTime(time, "%d %b %y %H:%M", zone->Offset(time)) + " " + zone->Abbreviation(time);
  }
  const std::chrono::seconds offset = LocalOffset(time);
  if (offset == std::chrono::seconds::zero()) return FormatTime(time, "%d %b %y %H:%M", offset) + " UTC";
  const int64_t minutes = std::abs(offset.count()) / 60;
  return FormatTime(time, "%d %b %y %H:%M", offset) +
         fmt::format(" {}{:02}:{:02}", offset.count() < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace

std::string HumanBytes(int64_t size) {
  const double bytes = static_cast<double>(size);
  if (size < 1024) return fmt::format("{} B", size);
  if (size < (int64_t{1} << 20)) return fmt::format("{:.1f} KiB", bytes / 1024);
  if (size < (int64_t{1} << 30)) return fmt::format("{:.1f} MiB", bytes / (1 << 20));
  return fmt::format("{:.1f} GiB", bytes / (1 << 30));
}

std::string BackupReply(bool restore) {
  std::string text;
  if (!restore) {
    text =
        "**Backup** writes one encrypted .zip holding the database, `.env`, the secrets file *and its key* "
        "and, when ticked, skills. Create one in [Settings → Backup & Restore](/settings?area=backup) (the "
        "passphrase goes into that form, never into the chat), or on the host: `quorvantelisk-admin backup "
        "create`. Here, that command is the way: it asks for the passphrase in the terminal, and "
        "`--include-skills` takes the skills.\n\n";
  } else {
    text =
        "**Restore** replaces this deployment's database, settings, secrets and skills from one backup file. "
        "This "
        "machine keeps its own database connection, ports, folders and vault key; a safety backup of the "
        "current "
        "state is taken first, and the worker applies the restore on its next start.\n\nUpload the file and "
        "enter its passphrase in [Settings → Backup & Restore](/settings?area=backup) — never here: chat "
        "text "
        "goes to the AI provider. Here, stage the file on the host with `quorvantelisk-admin restore FILE "
        "--stage`, which asks for its passphrase in the terminal.\n\n";
    if (const std::optional<backup::StageInfo> staged = backup::Staged()) {
      text += fmt::format("A restore of `{}` is **staged** ({}) and waits for the worker to restart.\n\n",
                          staged->Archive, Join(staged->Parts, ", "));
    }
    if (const std::optional<backup::Report> report = backup::LastReport()) {
      text += fmt::format("Last restore: `{}` — **{}** ({})", report->Archive, report->Status,
                          FinishedAt(report->FinishedAt));
      if (!report->Error.empty()) text += ": " + report->Error;
      text += "\n\n";
    }
  }
  const std::vector<backup::Listed> archives = backup::List();
  if (archives.empty()) return text + fmt::format("No backups in `{}` yet.", backup::Dir());
  text += "| backup | from | contents | size |\n|---|---|---|---|\n";
  for (size_t i = 0; i < archives.size() && i < kRows; ++i) {
    const backup::Listed& archive = archives[i];
    std::string contents = archive.Error;
    if (archive.Manifest) {
      contents = Join(archive.Manifest->Parts, ", ") + (archive.Manifest->Legacy ? " (legacy)" : "");
      // Such an archive opens for anybody who has it, and its settings file holds every key and token.
      if (!archive.Manifest->Legacy && !archive.Manifest->PassphraseProtected) {
        contents += " — **no passphrase**";
      }
    }
    text += fmt::format("| `{}` | {}, {} | {} | {} |\n", archive.Name,
                        archive.Manifest ? commands::MDCell(archive.Manifest->Host) : "—",
                        Local(archive.Modified, "%Y-%m-%d %H:%M"), commands::MDCell(contents),
                        HumanBytes(archive.Size));
  }
  if (archives.size() > kRows) text += fmt::format("\n…and {} more.", archives.size() - kRows);
  return text;
}

}  // namespace qv::api::assistant
