#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::vault {

// Redacts output that arrives in lines, of which an overlong one comes in pieces. It holds back the end of
// such a piece, since a secret may go on in the next.
class LineRedactor {
 public:
  using Emit = std::function<void(std::string_view redacted)>;

  explicit LineRedactor(Emit emit) : emit_(std::move(emit)) {}

  // A piece that ends in a line feed is emitted at once.
  void Write(std::string_view piece);
  // Emits what is held back.
  void Flush() { EmitUpTo(line_.size()); }

 private:
  void EmitUpTo(size_t end);

  Emit emit_;
  std::string line_;
  size_t emitted_ = 0;  // So much of `line_` is kept only to recognise the rest of a secret.
};

}  // namespace qv::vault
