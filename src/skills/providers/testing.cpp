/*
 * Fills a fake HTTP server with archives and an index, so that Entry's results can be passed to
 * PublishIndex and fetched back by a test.
 */
#include "skills/providers/testing.h"

#include "base/crypto.h"
#include "skills/providers/catalog.h"

namespace qv::test {

std::string SkillPublisher::PublishArchive(const std::string& zip) {
  server_.On("GET /skill.zip", 200, zip);
  return crypto::Sha256Hex(zip);
}

json::Value SkillPublisher::Entry(std::string_view name, std::string_view version, const std::string& zip) {
  const std::string sha = crypto::Sha256Hex(zip);
  // The hash serves as the path, so different archives do not replace each other as they do in
  // PublishArchive.
  server_.On("GET /" + sha, 200, zip);
  return json::Object{
      {"name", name}, {"version", version}, {"archive_url", server_.URL("/" + sha)}, {"sha256", sha}};
}

void SkillPublisher::PublishIndex(const json::Array& entries) {
  server_.On("GET /index.json", 200,
             json::Encode(json::Object{{"format", skills::kIndexFormat}, {"skills", entries}}));
}

}  // namespace qv::test
