#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/database.h"
#include "support/temp_dir.h"

namespace qv::test {

// A running PostgreSQL server of the test's own, for a test that stops it or changes what all its databases
// share. It needs a Unix shell. A failure throws, which fails the test.
class Cluster {
 public:
  Cluster() : Cluster(std::vector<std::string>()) {}
  // Also listening on a Unix socket in each folder, which its server's user must be able to write.
  explicit Cluster(const std::vector<std::string>& socket_folders);
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  ~Cluster();

  // The superuser's, on the empty database "postgres". It stays the same across restarts.
  const std::string& URL() const { return url_; }

  void Start() const;
  void Stop() const;
  void Restart() const;

 private:
  TempDir dir_;
  std::string url_;
};

// Opens a database of the test's own in `db`: on a server of its own, started in `server`, when `own_server`
// is set, else on the shared test server.
void OpenDatabase(bool own_server, std::optional<Cluster>& server, std::optional<Database>& db);

}  // namespace qv::test
