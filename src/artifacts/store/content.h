#pragma once

#include <string>
#include <string_view>

// What an artifact's logical path and bytes are.
namespace qv::artifacts::store {

// The relative path with "/" under which a task keeps an artifact, cleaned lexically; "" for one that is
// empty or leads out: "docs\plan.md" gives "docs/plan.md", "/a//b/" gives "a/b", "a/../../b" gives "".
std::string CleanLogicalPath(std::string_view path);

// The type by the path's extension for the text formats artifacts usually are, otherwise by the first 512
// bytes as the web's rules for an unknown type sniff them: "text/plain; charset=utf-8" for text and
// "application/octet-stream" for what matches nothing.
std::string SniffContentType(std::string_view logical_path, std::string_view data);

// Whether the bytes hold a NUL or are not UTF-8. Empty bytes are text.
bool IsBinary(std::string_view data);

}  // namespace qv::artifacts::store
