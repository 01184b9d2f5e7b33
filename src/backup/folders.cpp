#include "backup/folders.h"

#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/config/folders.h"
#include "platform/migrate/migrate.h"

namespace qv::backup {

std::string Dir() { return config::BackupDir(); }

std::string SafetyDir() { return path::Join(Dir(), "safety"); }
std::string ScheduledDir() { return path::Join(Dir(), "scheduled"); }

std::string LogDir() {
  if (std::string dir = config::Current()->LogDir; !dir.empty()) return dir;
  return path::Join(config::RootDir(), "logs");
}

std::string Lookup(std::string_view key) { return config::Get(key); }

bool FileExists(std::string_view path) { return !path.empty() && os::Exists(path) && !os::IsDir(path); }

Result<int64_t> ServerVersionNum(const Context& ctx, db::Execer& db) {
  const std::string text = TRY(db.QueryOne<std::string>(ctx, "SHOW server_version_num"));
  const std::optional<int64_t> number = ParseInt(Trim(text));
  if (!number) return Errorf("server_version_num {} is not a number", Quoted(text));
  return *number;
}

SchemaInfo CurrentSchema() {
  SchemaInfo schema{.File = "001_initial.sql"};
  for (const EmbeddedFile& file : migrate::Files()) {
    if (path::kSlash.Base(file.Name) == schema.File) schema.Sha256 = crypto::Sha256Hex(file.Content);
  }
  return schema;
}

std::string SafeName(std::string_view label) {
  std::string name;
  for (const char c : ToLower(label)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      name += c;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      name += '-';  // One for each character, however many bytes it takes.
    }
  }
  name = std::string(Trim(name, "-"));
  if (name.empty()) return "host";
  return name.substr(0, 40);
}

bool IsHostProcessFile(std::string_view relative) {
  if (relative.contains('/') || relative.contains('\\')) return false;
  const std::string ext = path::kSlash.Ext(relative);
  return ext == ".pid" || ext == ".lock" || relative.starts_with("worker.log") ||
         relative.starts_with("web.log");
}

}  // namespace qv::backup
