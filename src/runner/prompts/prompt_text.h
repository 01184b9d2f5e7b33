#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

// What the prompt builders share.
namespace qv::runner {

inline constexpr std::string_view kCallThemUser =
    "Refer to the person who gave you this task as \"the user\" (or \"you\" when addressing them) — never as "
    "\"the operator\".";

// Where a light task's files go, as part of a sentence.
inline std::string ResultPlace(const std::string& result_dir) {
  return result_dir.empty() ? "the working directory" : "the result folder " + result_dir;
}

// A prompt in the making. Its lines are joined by line feeds, with none after the last.
class PromptText {
 public:
  void Line(std::string_view text) { lines_.emplace_back(text); }

  void LineIfAny(std::string_view text) {
    if (!text.empty()) Line(text);
  }

  // An empty line and `text`, or nothing when that is empty.
  void Block(std::string_view text) {
    if (text.empty()) return;
    Line("");
    Line(text);
  }

  void Section(std::string_view heading, std::string_view body) {
    Block(heading);
    Line(body);
  }

  std::string String() const { return Join(lines_, "\n"); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace qv::runner
