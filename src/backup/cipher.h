#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/archive/stream.h"

// The payload's encryption: the stream is cut into chunks of 64 KiB, each sealed with AES-256-GCM under a
// nonce made of its number and whether it is the last. Chunks carry no framing, and a stream always ends
// with a chunk marked last, so a stream that is cut, reordered or padded fails to open.
namespace qv::backup {

class EncWriter {
 public:
  // `key` is 32 bytes; `to` gets each sealed chunk in one call.
  EncWriter(std::string_view key, archive::Sink to);

  Status Write(std::string_view bytes);
  // Seals what is pending as the last chunk. A second Close does nothing.
  Status Close();

  archive::Sink Input();

 private:
  Status Seal(std::string_view chunk, bool last);

  std::string key_;
  archive::Sink to_;
  std::string pending_;
  uint64_t counter_ = 0;
  bool closed_ = false;
};

class DecReader {
 public:
  // With `key_checked`, the key is known to be the archive's, so a first chunk that does not open is
  // damage, not a wrong passphrase.
  DecReader(std::string_view key, archive::Source from, bool key_checked = false);

  // Hands out the plaintext in order, and 0 after the last chunk.
  Result<size_t> Read(std::span<char> buffer);

  archive::Source Output();

 private:
  Status OpenNext();

  std::string key_;
  archive::Source from_;
  std::string sealed_;  // One chunk and the byte after it.
  bool carry_ = false;  // Whether sealed_ begins with a byte already read.
  std::string plain_;
  size_t handed_ = 0;
  uint64_t counter_ = 0;
  bool done_ = false;
  bool key_checked_ = false;
};

}  // namespace qv::backup
