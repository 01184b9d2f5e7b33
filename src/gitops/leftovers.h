#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "gitops/ops.h"
#include "os/file_info.h"

namespace qv::gitops {

// What became of one file that a run left in a checkout.
struct Leftover {
  enum class Fate {
    // It was new, and is now at KeptAs; where that is empty, it is gone from the checkout and nothing of
    // it is kept: Failure says why.
    kMoved,
    // It was new, and stays: Failure says why. Where it was kept but could not be taken out of the
    // checkout, or is a folder kept in part that stays whole, the copy is at KeptAs.
    kNotMoved,
    // It was tracked or pending, and is back as HEAD or the operator had it. The run's version is at KeptAs,
    // if it had one and that could be kept; where it could not, Failure says why.
    kRestored,
    kNotCopied,    // It was tracked, and stays as the run left it, for its version could not be kept.
    kNotRestored,  // It could not be put back: Failure says why. The run's version is at KeptAs, if kept.
    // It is the run's, and stays in the checkout with no copy meant for `into`: a pipe on the way to files
    // that the operator had removed, or what could not be removed of a folder that the run put in a pending
    // file's place, whose files have outcomes of their own. Failure says why.
    kStays,
  };

  std::string Name;  // Relative to the checkout, with "/".
  Fate Outcome = Fate::kMoved;
  std::string KeptAs;
  // Why a file stays or could not be put back. Of one that is cleared, why the run's version, or a part of
  // it, is not at KeptAs: a pipe or another special file holds nothing to keep, or a file is too large to be
  // masked.
  std::optional<Error> Failure;

  bool Cleared() const { return Outcome == Fate::kMoved || Outcome == Fate::kRestored; }
};

// Rewrites a file's content on its way out of the checkout, as a mask of secrets does.
using ContentFilter = std::function<std::string(std::string_view content)>;

// What a checkout holds beside its commit: the files that git neither tracks nor ignores, and the tracked
// files that differ from HEAD. Noted before a run, it tells what the run has left there since.
class Leftovers {
 public:
  // Of each pending file, and of them all, what is noted whole.
  static constexpr size_t kMaxNotedFile = size_t{1} << 20;
  static constexpr size_t kMaxNoted = size_t{16} << 20;
  // Of a file kept through a filter, which reads it whole.
  static constexpr size_t kMaxMaskedFile = size_t{16} << 20;

  // What Note found of the names, as a record beyond the process keeps it: what the pending files held is
  // not in it.
  struct Record {
    std::string Dir;
    std::vector<std::string> Untracked;
    std::vector<std::string> Changed;
    bool HasHead = false;

    static void Fields(auto& self, auto&& field) {
      field("dir", self.Dir);
      field("untracked", self.Untracked);
      field("changed", self.Changed);
      field("has_head", self.HasHead);
    }
  };

  // Nothing when git cannot tell.
  // With `whole`, it also notes what the pending files hold, so that Clear can give it back to them.
  static std::optional<Leftovers> Note(const Context& ctx, const Ops& git, std::string_view checkout,
                                       bool whole = false);

  // Moves the files that have appeared since into `into`, and puts the tracked files that have changed since
  // back as HEAD has them, keeping the run's version in `into`. A file that was pending before gets back what
  // it held then, if that was noted whole, in a new file that takes its name and its permissions, whatever
  // the run put there and whether or not the run's version can be kept; it keeps that version in `into` too
  // where it can. A folder that the run put in its place makes way only where it can be moved aside, and then
  // goes with what of the run's it holds; the outcomes of the run's files in it say so, and where some of it
  // cannot be removed or is set aside, where that is. Where that content cannot be given back, as on a full
  // volume, it is kept in `into` under "before-run", and Failure says where; a folder in the file's place
  // then stays as the run left it. Any other stays as it is. With a filter, what is kept is its output,
  // readable by its owner alone, and a link keeps its target through it; a file larger than kMaxMaskedFile,
  // which the filter would read whole, is not kept, and Failure names it; a folder that holds one stays in
  // the checkout whole, a copy of the rest kept, and Failure says so and names it. A link is kept as a link,
  // also on another volume, and a folder, where it cannot be renamed or a filter must read it, file by file.
  // A pipe or other special file is never opened: it holds nothing, and is kept only where it can be renamed;
  // one in the place of a pending file, on its way, or where the operator had removed a file, goes. No link
  // in the checkout is followed.
  //
  // The run may have written `into` too. What is kept there is made anew: nothing there is overwritten,
  // written through or opened, and a folder on the way is entered only where it is one or made now. A name
  // that is taken, or whose way is not clear, goes under "from-checkout", and where that is blocked too,
  // under a folder made for it ("from-checkout-" and a number). Where `into` itself is a link or a file,
  // nothing is kept. A file whose copy fails is not left there in part, nor a folder made for it, and a
  // folder of which nothing is kept, as one that holds only pipes, leaves no empty folder there; one that was
  // empty in the run's tree, as a repository's `refs/heads` may be, is kept empty.
  std::vector<Leftover> Clear(const Context& ctx, const Ops& git, std::string_view into,
                              const ContentFilter& filter = {}) const;

  Record Noted() const;
  // The Leftovers that gave `record`, without what the pending files held: its Clear leaves those as they
  // are.
  static Leftovers FromRecord(const Record& record);

 private:
  struct Pending {
    // Nothing when the file was too large, or no plain file, to be noted whole: then only whether the run
    // touched it can be told.
    std::optional<std::string> Content;
    os::Mode Perm = 0;
    bool Absent = false;  // A tracked file that the operator had removed.
    std::optional<os::FileInfo> Seen;
  };

  void NotePending(const std::set<std::string, std::less<>>& names);
  void RestoreChanged(const Context& ctx, const Ops& git, const std::set<std::string, std::less<>>& now,
                      std::string_view into, const ContentFilter& filter,
                      std::vector<Leftover>& cleared) const;
  void RestorePending(std::string_view into, const ContentFilter& filter,
                      std::vector<Leftover>& cleared) const;
  // RestorePending's steps for a pending file `name` whose way is clear: one that the operator had removed,
  // and one whose content was noted whole.
  void RestoreRemoved(const std::string& name, std::string_view into, const ContentFilter& filter,
                      std::vector<Leftover>& cleared) const;
  void RestoreNoted(const std::string& name, const Pending& pending, std::string_view into,
                    const ContentFilter& filter, std::vector<Leftover>& cleared) const;

  std::string dir_;
  std::set<std::string, std::less<>> untracked_;
  std::set<std::string, std::less<>> changed_;
  // What the pending files held, as far as a bound allows: the operator's work, which a run may change
  // further.
  std::map<std::string, Pending, std::less<>> pending_;
  // A checkout without a commit has nothing to restore.
  bool has_head_ = false;
};

}  // namespace qv::gitops
