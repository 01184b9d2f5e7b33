/*
 * Writes Claude Code transcripts and registry entries into a temporary home, and sets file times
 * so that tests can control which session is newest.
 */
#include "sessions/testing.h"

#include "base/path.h"
#include "os/fs.h"
#include "support/matchers.h"

namespace qv::test {

// home_ is declared before env_, so the folder exists when its path goes into the variable.
ClaudeFixture::ClaudeFixture() : env_("CLAUDE_HOME", home_.Path()) {}

std::string ClaudeFixture::Transcript(std::string_view project, std::string_view id, const json::Array& lines,
                                      Duration age) const {
  const std::string file =
      home_.Write(path::Join("projects", project, std::string(id) + ".jsonl"), JsonLines(lines));
  // Comes after the write, which would itself set the time to now.
  Age(file, age);
  return file;
}

void ClaudeFixture::Register(std::string_view file, const json::Object& entry) const {
  home_.Write(path::Join("sessions", std::string(file) + ".json"), json::Encode(entry));
}

void Age(const std::string& path, Duration age) { Must(os::SetModTime(path, Clock::System().Now() - age)); }

std::string JsonLines(const json::Array& lines) {
  std::string text;
  for (const json::Value& line : lines) text += json::Encode(line) + "\n";
  return text;
}

}  // namespace qv::test
