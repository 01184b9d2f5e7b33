/*
 * Reads a JSON object over the members that an Object already holds; null empties it instead.
 */
#include "base/json/codec.h"

namespace qv::json::internal {

void ReadObject(Reader& reader, Object& object) {
  if (reader.TakeNull()) {
    object = Object();
    return;
  }
  if (!reader.EnterObject()) return;
  while (const auto key = reader.NextKey()) json::Read(reader, object.Mutable(*key));
}

}  // namespace qv::json::internal
