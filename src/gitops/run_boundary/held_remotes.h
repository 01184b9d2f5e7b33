#pragma once

#include <optional>
#include <string>
#include <string_view>

// Where the worker's git fetches from and pushes to. A run writes its repository's configuration, and a
// task's worktree shares that of its mirror with every other task of the repository, so the remote's address
// is never read from there: each mirror and each task worktree is given the clean URL of its repository's
// settings when the worker prepares it, and its fetches, listings and pushes name that URL. Any thread may
// call these; what they hold lasts for the life of the process, and every task's set-up holds it again.
namespace qv::gitops {

// Holds `url` as the remote of the mirror or worktree at `folder`, in place of any held before.
void HoldRemote(std::string_view folder, std::string_view url);

// The remote held for the checkout at `folder`, or nothing for one that the worker did not prepare, such as
// the operator's own checkout, whose remote is the operator's.
std::optional<std::string> HeldRemote(std::string_view folder);

// What to name as the remote in a command run in `folder`: the held URL, else the operator's "origin".
std::string RemoteOf(std::string_view folder);

}  // namespace qv::gitops
