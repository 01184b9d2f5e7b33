#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::test {

// Session ids in the textual UUID form, for the tests' transcripts: `using namespace test::session_ids;`.
namespace session_ids {
inline constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr std::string_view kB = "bbbbbbbb-0000-4000-8000-000000000002";
inline constexpr std::string_view kC = "cccccccc-0000-4000-8000-000000000003";
inline constexpr std::string_view kD = "dddddddd-0000-4000-8000-000000000004";
}  // namespace session_ids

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
