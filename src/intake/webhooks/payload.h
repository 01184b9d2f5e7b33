#pragma once

#include <cstddef>
#include <string>

#include "base/json.h"

// What a webhook task is given of a delivery's JSON.
namespace qv::webhooks {

struct Fitted {
  std::string Text;
  bool Truncated = false;
};

// The payload as compact JSON of at most `limit` bytes where that can be had: as it is, else with its long
// strings shortened (to limit / 4 characters, then half that, down to 64), else an object that holds an
// excerpt of its text under "excerpt" beside the note "_truncated". Only the excerpt may exceed the limit.
Fitted FitPayload(const json::Object& payload, size_t limit);

// `value` with each string of more than `limit` characters cut to that many, followed by "…[truncated]".
json::Value ShortenStrings(const json::Value& value, size_t limit);

// The payload with the prompt-injection guard applied to every key and string in it.
json::Object SanitizeStrings(json::Object payload);

// Sorted JSON without HTML escapes, and a line feed: the text that the injection scan reads, in which
// comment markers stay as they were sent.
std::string UnescapedJSON(const json::Object& payload);

}  // namespace qv::webhooks
