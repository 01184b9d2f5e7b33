#pragma once

#include <cstdint>
#include <optional>

namespace qv::os {

// The memory that the system could give to programs now without swapping, or nothing where it cannot tell.
std::optional<uint64_t> AvailableMemory();

// Gives the pages that the allocator holds free back to the system. It walks the whole heap.
void ReleaseFreeMemory();

// For a process that starts a thread for each piece of work. The allocator gives a thread that allocates
// while another does an arena of its own, up to eight for each core, and an arena keeps the pages of every
// block still in use in it, so the process would hold what its busiest moment spread over them. With a few
// arenas shared by all threads what it holds follows what it uses. Blocks of 128 KiB and more always get
// pages of their own, given back when they are freed. Call it before any thread starts.
void ShareAllocatorArenas();

}  // namespace qv::os
