#pragma once

#include <span>
#include <string_view>

// How File::OpenBeneath reaches a file below a folder on this system.
namespace qv::os::internal {

// In one openat2 call that resolves the whole path beneath the folder, where the kernel allows it, and else
// by the walk; or by the walk alone.
enum class BeneathWay { kOneCall, kWalk };

// Makes File::OpenBeneath take `way` from now on, for tests of either; returns the way it took before.
BeneathWay SetBeneathWay(BeneathWay way);

// The file `names` below the open folder `folder`, each name opened through no link and the file without
// waiting for a pipe's writer: its descriptor, or -1 with errno set.
int WalkBeneath(int folder, std::span<const std::string_view> names);

}  // namespace qv::os::internal
