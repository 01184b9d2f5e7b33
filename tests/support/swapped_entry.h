#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace qv::test {

// A pipe, made at `path`, that gives `text` to each reader that opens it and then ends, so that code that
// would wait on it for good goes on with that text, and a test fails rather than hang. A reader that opens it
// without waiting takes a turn too. For systems with pipes in the file system.
class FedPipe {
 public:
  FedPipe(std::string path, std::string text);
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;
  // Lets the writer go, whether or not a reader came.
  ~FedPipe();

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::atomic<bool> feeding_{true};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// What a run that races the worker does to a file between a look at it and its opening: until this goes, a
// thread renames into `path` in turn a regular file, a link to a file elsewhere and a FedPipe, each whole.
// Their spares lie beside `path`, under names that begin with "." and end in ".swap". The regular file stays
// at `path` at the end.
class SwappedEntry {
 public:
  struct Contents {
    std::string File;    // The regular file's.
    std::string Linked;  // The file's that the link leads to.
    std::string Piped;   // What the pipe gives each reader.
  };

  SwappedEntry(std::string path, const Contents& contents);
  SwappedEntry(const SwappedEntry&) = delete;
  SwappedEntry& operator=(const SwappedEntry&) = delete;
  ~SwappedEntry();

 private:
  void Place(const std::string& spare, bool as_link) const;

  std::string path_;
  std::string next_;
  std::string file_;
  TempDir outside_;
  std::string linked_;
  FedPipe pipe_;
  std::atomic<bool> swapping_{true};
  std::thread thread_;
};

}  // namespace qv::test
