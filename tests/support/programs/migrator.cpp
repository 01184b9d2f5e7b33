// migrator URL: brings the schema of that database up to date.

#include <iostream>
#include <string>
#include <vector>

#include "os/stdio.h"
#include "platform/db/db.h"
#include "platform/migrate/migrate.h"

namespace qv {
namespace {

Status Migrate(const std::string& url) {
  db::Pool pool(TRY(db::ConnConfig::Parse(url)), 1);
  return migrate::Up(Context::Background(), pool, migrate::Files(), {});
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  const std::vector<std::string> args = qv::os::StartProgram(argc, argv);
  if (args.size() != 1) return 2;
  const qv::Status migrated = qv::Migrate(args.front());
  if (!migrated) std::cerr << migrated.error() << '\n';
  return migrated ? 0 : 1;
}
