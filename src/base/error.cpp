/*
 * Holds errors as a tree of immutable nodes. Adding a kind or a detail changes nothing in place:
 * it builds a new node with the old error as its cause, and lookups search from the outermost node
 * down through the causes.
 */
#include "base/error.h"

#include <algorithm>
#include <ostream>

namespace qv {

struct Error::Node {
  std::string Message;
  std::vector<Error> Causes;
  // Not owned, and compared by address in `Is`, so a kind must be one long-lived object; another
  // with the same text doesn't match.
  const ErrorKind* Kind = nullptr;
  std::any Detail;
};

Error::Error(Node node) : node_(std::make_shared<const Node>(std::move(node))) {}

Error::Error(std::string message, std::vector<Error> causes)
    : Error(Node{.Message = std::move(message), .Causes = std::move(causes)}) {}

Error::Error(const ErrorKind& kind) : Error(Node{.Message = std::string(kind.Message()), .Kind = &kind}) {}

const std::string& Error::Message() const { return node_->Message; }

bool Error::Is(const ErrorKind& kind) const {
  return node_->Kind == &kind ||
         std::ranges::any_of(node_->Causes, [&](const Error& cause) { return cause.Is(kind); });
}

Error Error::WithKind(const ErrorKind& kind) const {
  // Keeping the old error as the cause leaves its own kinds and details findable.
  return Error(Node{.Message = Message(), .Causes = {*this}, .Kind = &kind});
}

Error Error::WithDetail(std::any detail) const {
  return Error(Node{.Message = Message(), .Causes = {*this}, .Detail = std::move(detail)});
}

Error Error::Prefixed(std::string_view context) const { return Errorf("{}: {}", context, *this); }

const std::any* Error::FindDetail(const std::type_info& type) const {
  // An empty `std::any` reports the type void, so nodes without a detail are passed over. The
  // outermost match wins, and the pointer is valid only while its node lives.
  if (node_->Detail.type() == type) return &node_->Detail;
  for (const Error& cause : node_->Causes) {
    if (const std::any* detail = cause.FindDetail(type)) return detail;
  }
  return nullptr;
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.Message(); }

}  // namespace qv
