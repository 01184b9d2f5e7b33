#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"

// What a provider keeps in a library's folder. Its record of the installed versions, pins.json, is replaced
// as a whole, so reading needs no lock.
namespace qv::skills {

// Held from reading the pins of any library to writing them.
Result<Hold> LockProviderState(const Context& ctx);

// Replaces one file of the library's folder, which is created if need be.
Status WriteLibraryFile(std::string_view root, std::string_view name, std::string_view content);

// Removes a tree that lies strictly inside SkillLibrariesDir. Any other path is left alone, without error.
Status RemoveWithin(std::string_view tree);

namespace internal {
inline constexpr std::string_view kPinsFile = "pins.json";
Result<std::optional<std::string>> ReadPinsText(std::string_view root);
}  // namespace internal

// An empty record for a library that has no state yet.
template <class Pins>
Result<Pins> ReadProviderState(std::string_view root) {
  const std::optional<std::string> text = TRY(internal::ReadPinsText(root));
  if (!text) return Pins();
  Result<Pins> pins = json::Decode<Pins>(*text);
  if (pins) return pins;
  return Errorf("the library's pins.json is corrupt ({}) — remove the library and add it again",
                pins.error().Message());
}

template <class Pins>
Status WriteProviderState(std::string_view root, const Pins& pins) {
  return WriteLibraryFile(root, internal::kPinsFile, json::EncodeIndented(pins));
}

}  // namespace qv::skills
