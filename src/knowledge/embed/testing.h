#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "knowledge/embed/embed.h"
#include "support/http_fake.h"

namespace qv::test {

// A vector of the default model's size in which each word of `text` adds to one dimension, so that texts
// sharing words come out similar and equal word sets identical. Never all zeros for a text with a word.
embed::Vector WordVector(std::string_view text);

// The embedding service on loopback. It answers each text with WordVector until told to fail.
//
//   test::EmbeddingFake service;
//   auto embedder = embed::New(service.URL(), log);
//   service.Fail(503);
class EmbeddingFake {
 public:
  EmbeddingFake();

  std::string URL() const { return http_.URL(); }
  // Every request from now on gets this status and an empty body; 200 answers again.
  void Fail(int status) { *status_ = status; }
  size_t Requests() const { return http_.Count("POST /internal/embed"); }
  // The texts of every request so far, in order.
  std::vector<std::string> Texts() const;

  HttpFake& Http() { return http_; }

 private:
  HttpFake http_;
  std::shared_ptr<std::atomic<int>> status_ = std::make_shared<std::atomic<int>>(200);
};

// The embedding service as a fixture's first base, up before the worker that is told its address.
struct EmbeddingService {
  EmbeddingFake Service;
};

}  // namespace qv::test
