#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::test {

// A Claude Code home of the test's own, named by CLAUDE_HOME.
//
//   ClaudeFixture claude;
//   claude.Transcript("proj", kID, {Json{{"type", "user"}, ...}}, 600s);  // Written ten minutes ago.
class ClaudeFixture {
 public:
  ClaudeFixture();

  const TempDir& Home() const { return home_; }

  // Writes projects/<project>/<id>.jsonl, one line a value, last written `age` ago. Returns the path.
  std::string Transcript(std::string_view project, std::string_view id, const json::Array& lines,
                         Duration age = 3600s) const;
  // Writes the registry entry sessions/<file>.json.
  void Register(std::string_view file, const json::Object& entry) const;

 private:
  TempDir home_;
  ScopedEnv env_;
};

// Sets the modification time of `path` to `age` ago.
void Age(const std::string& path, Duration age);

// The lines of a transcript as JSON text, each with its line feed.
std::string JsonLines(const json::Array& lines);

}  // namespace qv::test
