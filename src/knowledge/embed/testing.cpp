/*
 * Gives tests an embedding service whose vectors follow from the words of each text. The fake's
 * handler answers through WordVector, so a test can compute the vector it expects by calling the
 * same function.
 */
#include "knowledge/embed/testing.h"

#include <cctype>
#include <cmath>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace qv::test {
namespace {

// The range is tested first, so that isalnum gets only values from 0 to 127.
bool IsSeparator(char32_t c) { return c >= 128 || std::isalnum(static_cast<int>(c)) == 0; }

}  // namespace

embed::Vector WordVector(std::string_view text) {
  embed::Vector vector(static_cast<size_t>(embed::DefaultIdentity().Dimension));
  for (const std::string_view word : FieldsFunc(text, IsSeparator)) {
    const std::string digest = crypto::Sha256(ToLower(word));
    // Two digest bytes give a number from 0 to 65535: bytes 4 and 0 make 1024, which at width 768
    // is slot 256.
    const uint32_t slot = (static_cast<uint8_t>(digest[0]) << 8U) | static_cast<uint8_t>(digest[1]);
    vector[slot % vector.size()] += 1;
  }
  double norm = 0;
  for (const float value : vector) norm += value * value;
  // A text without words has norm 0 and stays all zeros, since dividing would give NaN.
  if (norm > 0) {
    for (float& value : vector) value = static_cast<float>(value / std::sqrt(norm));
  }
  return vector;
}

EmbeddingFake::EmbeddingFake() {
  // The handler shares the status with the fake, so a later Fail changes the answers without
  // registering it again.
  http_.On("POST /internal/embed", [status = status_](const httpapi::Request& request) -> httpapi::Reply {
    if (*status != 200) return Answer(*status);
    const json::Value body = TRY(json::Parse(TRY(httpapi::ReadBody(request))));
    json::Array vectors;
    for (const std::string& text : body["texts"].Strings()) vectors.emplace_back(WordVector(text));
    return Answer(200, json::Encode(json::Object{{"vectors", vectors}}));
  });
}

std::vector<std::string> EmbeddingFake::Texts() const {
  std::vector<std::string> texts;
  for (const RecordedRequest& request : http_.Requests("POST /internal/embed")) {
    for (std::string& text : request.JSON()["texts"].Strings()) texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace qv::test
