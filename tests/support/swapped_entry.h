#pragma once

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "os/handle.h"
#include "support/temp_dir.h"

namespace qv::test {

// A pipe, made at `path`, that gives `text` once to each reader of this process that waits on it, and then
// its end, as a file would: code that would wait on the pipe for good goes on with that text, and a test
// fails rather than hang, also where the code moved the pipe first. Fed() counts those readers, so that a
// test of code that must not wait can tell one that waited and then refused what it found. Readers that have
// it open at the same time share one text, and a reader of another process gets it too, perhaps more than
// once, uncounted. For systems with pipes in the file system; elsewhere it throws.
class FedPipe {
 public:
  FedPipe(std::string path, std::string text);
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;
  // Removes `path` where the pipe is still there, and lets a reader that still waits on it find the end.
  ~FedPipe();

  // Where the pipe was made.
  const std::string& Path() const { return path_; }
  // How many times a reader of this process waited on the pipe and was given the text.
  int Fed() const { return fed_; }

 private:
  std::string path_;
  // The pipe whatever its name is now: its writers open it through this.
  os::Handle held_;
  std::atomic<bool> feeding_{true};
  std::atomic<int> fed_{0};
  std::thread thread_;
};

// What a run that races the worker does to a file between a look at it and its opening: until this goes, a
// thread renames into `path` in turn a regular file, a link to a file elsewhere and a FedPipe, each whole.
// Their spares lie beside `path`, under names that begin with "." and end in ".swap". The regular file stays
// at `path` at the end. A kind that the thread never managed to put in place fails the test, which would
// otherwise pass without having met it, and so does a reader of this process that waited on the pipe.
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
  enum Kind { kFile, kLink, kPipe, kKinds };

  // Whether the kind is now at `path`.
  bool Place(Kind kind) const;

  std::string path_;
  std::string next_;
  std::string file_;
  TempDir outside_;
  std::string linked_;
  FedPipe pipe_;
  std::atomic<bool> swapping_{true};
  std::array<std::atomic<int>, kKinds> placed_{};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

}  // namespace qv::test
