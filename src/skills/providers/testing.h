#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "support/http_fake.h"

namespace qv::test {

// Publishes archives and a catalogue on loopback, which SKILL_SOURCES_ALLOW_PRIVATE has to permit.
class SkillPublisher {
 public:
  HttpFake& Server() { return server_; }
  std::string ArchiveURL() const { return server_.URL("/skill.zip"); }
  std::string IndexURL() const { return server_.URL("/index.json"); }

  // Serves `zip` at ArchiveURL and returns its sha256.
  std::string PublishArchive(const std::string& zip);

  // Serves `zip` at an address of its own and returns its entry for PublishIndex.
  json::Value Entry(std::string_view name, std::string_view version, const std::string& zip);
  void PublishIndex(const json::Array& entries);

 private:
  HttpFake server_;
};

}  // namespace qv::test
