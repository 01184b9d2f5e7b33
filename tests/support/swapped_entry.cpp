/*
 * Keeps one path changing between a regular file, a link and a pipe from a thread of its own. Each
 * swap makes the new entry under a spare name and renames it over the path, so the path does not
 * go missing in between.
 */
#include "support/swapped_entry.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "os/fs.h"
#include "support/matchers.h"

namespace qv::test {
namespace {

std::string Spare(std::string_view path, std::string_view what) {
  return path::Join(path::Dir(path), fmt::format(".{}.{}.swap", path::Base(path), what));
}

}  // namespace

SwappedEntry::SwappedEntry(std::string path, const Contents& contents)
    : path_(std::move(path)),
      next_(Spare(path_, "next")),
      file_(Spare(path_, "file")),
      linked_(outside_.Write("linked", contents.Linked)),
      pipe_(Spare(path_, "pipe"), contents.Piped) {
  Must(os::WriteFile(file_, contents.File));
  Place(kFile);
  thread_ = std::thread([this] {
    while (swapping_) {
      for (const Kind kind : {kFile, kLink, kPipe}) {
        if (Place(kind)) ++placed_[kind];
      }
      ++rounds_;
    }
  });
  // A short test would otherwise be over before the swaps begin.
  while (rounds_ == 0) std::this_thread::yield();
}

SwappedEntry::~SwappedEntry() {
  // The thread must be gone before the counts are judged and before the last Place, which uses the
  // same spare name.
  swapping_ = false;
  thread_.join();
  for (const auto& [kind, what] :
       {std::pair(kFile, "the regular file"), std::pair(kLink, "the link"), std::pair(kPipe, "the pipe")}) {
    if (placed_[kind] == 0) ADD_FAILURE() << "the swap never put " << what << " at " << path_;
  }
  if (pipe_.Fed() != 0)
    ADD_FAILURE() << "a read of " << path_ << " waited on the pipe " << pipe_.Fed() << " times";
  Place(kFile);
  os::Remove(file_).Ignore();
}

bool SwappedEntry::Place(Kind kind) const {
  const Status made =
      kind == kLink ? os::Symlink(linked_, next_) : os::HardLink(kind == kFile ? file_ : pipe_.Path(), next_);
  if (made && os::Rename(next_, path_)) return true;
  // This also frees a spare name that a swap left behind: POSIX rename does nothing, yet succeeds,
  // when both names are the same file, as in the thread's first turn. The link then fails on the
  // taken name, and the pipe can follow.
  os::Remove(next_).Ignore();
  return false;
}

}  // namespace qv::test
