/*
 * Gives a test a PostgreSQL database of its own, copied from a migrated template or from
 * template0, and drops it afterwards. The constructor and destructor work through connections to
 * the "postgres" database, since a database cannot be dropped from within. The template is built
 * once per set of migrations and guarded by an advisory lock, so test programs can start side by
 * side.
 */
#include "support/database.h"

#include <atomic>
#include <stdexcept>

#include "base/crypto.h"
#include "base/text.h"
#include "os/env.h"
#include "platform/migrate/migrate.h"

namespace qv::test {
namespace {

// The test server's URL with another database in it.
std::string URLOf(std::string_view database) {
  const std::string server = os::Getenv("QUORVANTELISK_TEST_DATABASE_URL");
  if (server.empty()) {
    throw std::runtime_error("QUORVANTELISK_TEST_DATABASE_URL is not set; use scripts/test");
  }
  // The query comes off first, so that a slash inside it is not taken for the one before the
  // database name: "server/postgres?a=b" becomes "server/qv_x?a=b" for "qv_x".
  const auto [address, query, has_query] = Cut(server, "?");
  return fmt::format("{}/{}{}{}", CutLast(address, "/").Before, database, has_query ? "?" : "", query);
}

db::Conn Connect(std::string_view url) {
  return Must(db::Conn::Connect(Context::Background(), Must(db::ConnConfig::Parse(url))));
}

// Several checkouts may share the server, so the name follows the migrations. It is given last, so that a
// template that exists is complete.
std::string EnsureTemplate(db::Conn& admin) {
  crypto::Hasher digest;
  for (const EmbeddedFile& file : migrate::Files()) digest.Update(file.Name).Update(file.Content);
  const std::string name = "qv_template_" + digest.HexDigest().substr(0, 16);
  const std::string draft = name + "_draft";

  const Context ctx = Context::Background();
  // The lock belongs to this session. A second program waits here and then finds the finished
  // template.
  Must(admin.Exec(ctx, "SELECT pg_advisory_lock(hashtext($1))", name));
  if (Must(admin.Exec(ctx, "SELECT FROM pg_database WHERE datname = $1", name)) == 0) {
    // A draft is left over when an earlier run broke off before the renaming.
    Must(admin.Exec(ctx, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", draft)));
    Must(admin.Exec(ctx, "CREATE DATABASE " + draft));
    // The pool lives for this statement only, because PostgreSQL does not rename or copy a
    // database that others are connected to.
    Must(migrate::Up(ctx, *OpenPool(URLOf(draft)), migrate::Files(), {}));
    // Keeps later connections from blocking the copying. Copies do not inherit this setting.
    Must(admin.Exec(ctx, fmt::format("ALTER DATABASE {} ALLOW_CONNECTIONS false", draft)));
    Must(admin.Exec(ctx, fmt::format("ALTER DATABASE {} RENAME TO {}", draft, name)));
  }
  Must(admin.Exec(ctx, "SELECT pg_advisory_unlock_all()"));
  return name;
}

int NextNumber() {
  static std::atomic<int> last = 0;
  return ++last;
}

json::Object With(json::Object defaults, const json::Object& columns) {
  defaults.Merge(columns);
  return defaults;
}

}  // namespace

// The pool is made before its database exists, so nothing may use it until the body has run.
Database::Database(Schema schema)
    : name_("qv_test_" + crypto::RandomHex(8)), url_(URLOf(name_)), pool_(OpenPool(url_)) {
  db::Conn admin = Connect(URLOf("postgres"));
  const std::string source = schema == kMigrated ? EnsureTemplate(admin) : "template0";
  Must(admin.Exec(Context::Background(), fmt::format("CREATE DATABASE {} TEMPLATE {}", name_, source)));
}

Database::~Database() {
  const auto drop = fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_);
  // Must be read before the pool goes. Resetting the pool closes the test's own connections, and
  // FORCE ends those left elsewhere.
  const db::ConnConfig server = db::ConnConfig(pool_->Config()).Set("dbname", "postgres");
  pool_.reset();
  EXPECT_OK(db::Pool(server, 1).Exec(Context::Background(), drop));
}

// The server converts the JSON values to the table's column types. Only the named columns are
// listed, so the others get their defaults instead of null. At least one column is needed, as an
// empty list is no valid SQL.
int64_t Database::Insert(std::string_view table, const json::Object& columns) const {
  std::vector<std::string> names;
  for (const auto& [name, value] : columns) names.push_back(db::QuoteIdentifier(name));
  const std::string sql = fmt::format(
      "INSERT INTO {0} AS inserted ({1}) SELECT {1} FROM jsonb_populate_record(NULL::{0}, $1) "
      "RETURNING to_jsonb(inserted.*) -> 'id'",
      table, Join(names, ", "));
  return Get<json::Value>(sql, columns).Int();
}

int64_t Database::InsertRepo(const json::Object& columns) const {
  const std::string name = fmt::format("repo-{}", NextNumber());
  return Insert(
      "repos",
      With({{"name", name}, {"gitea_url", ""}, {"gitea_owner", ""}, {"gitea_repo", ""}, {"clone_url", ""}},
           columns));
}

int64_t Database::InsertTask(const json::Object& columns) const {
  return Insert("tasks",
                With({{"task_key", fmt::format("TEST-{}", NextNumber())}, {"title", "A task"}}, columns));
}

void Database::SetSetting(std::string_view key, const json::Value& value) const {
  Exec("INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = $2", key,
       value);
}

void Database::Refuse(std::string_view write, std::string_view table, std::string_view when,
                      bool outage) const {
  // The function and trigger are named after the table, so a second refusal on it needs
  // AnswerAgain first. An outage is only imitated by its error code, and the connection stays
  // open; otherwise the write fails like a violated check constraint.
  Exec(fmt::format(R"(
      CREATE FUNCTION refuse_{}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN
        RAISE EXCEPTION '{}' USING ERRCODE = '{}';
      END $$)",
                   table, outage ? "terminating connection due to administrator command" : "write refused",
                   outage ? "57P01" : "23514"));
  // The condition may use NEW for an insert, OLD for a delete and both for an update.
  Exec(
      fmt::format("CREATE TRIGGER refuse_{0} BEFORE {1} ON {0} FOR EACH ROW WHEN ({2}) "
                  "EXECUTE FUNCTION refuse_{0}()",
                  table, write, when));
}

void Database::AnswerAgain(std::string_view table) const {
  // The trigger goes first, since PostgreSQL keeps a function that a trigger depends on.
  Exec(fmt::format("DROP TRIGGER refuse_{0} ON {0}", table));
  Exec(fmt::format("DROP FUNCTION refuse_{}", table));
}

std::unique_ptr<db::Pool> OpenPool(std::string_view url, int max_conns) {
  return std::make_unique<db::Pool>(Must(db::ConnConfig::Parse(url)), max_conns);
}

}  // namespace qv::test
