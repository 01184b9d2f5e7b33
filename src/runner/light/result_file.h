#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/file_info.h"
#include "runner/light/task.h"

namespace qv::runner::light {

// The task's RESULT.md. Its folder outlives the runs, so create this before the agent starts: it remembers
// what an earlier run has left. A failure to write is logged.
class ResultFile {
 public:
  explicit ResultFile(const Task& task);

  // Whether the file is still the one that an earlier run has left.
  bool Stale() const;

  void Write(std::string_view text) const;
  // Keeps a file that was created or changed since.
  void WriteUnlessFresh(std::string_view text) const;
  // Keeps any file that is there.
  void WriteIfAbsent(std::string_view text) const;

 private:
  const Task& task_;
  const std::string path_;
  const std::optional<os::FileInfo> earlier_;
};

}  // namespace qv::runner::light
