#pragma once

#include <cstdint>
#include <optional>

namespace qv::os {

// The memory that the system could give to programs now without swapping, or nothing where it cannot tell.
std::optional<uint64_t> AvailableMemory();

// Gives the pages that the allocator holds free back to the system. It walks the whole heap.
void ReleaseFreeMemory();

// Lets go of the pages of the code and constant data of the program and of its shared libraries that the
// process has mapped: those that work which ran once, such as a start that runs some code of every area or
// the loading of a library, has left mapped. The system keeps
// them in its page cache, and each is mapped again when it is next used. Does nothing while a debugger is
// attached, whose breakpoints are written into those pages, and nothing on Windows.
void ReleaseProgramPages();

// For a process that starts a thread for each piece of work. The allocator gives a thread that allocates
// while another does an arena of its own, up to eight for each core, and an arena keeps the pages of every
// block still in use in it, so the process would hold what its busiest moment spread over them. With a few
// arenas shared by all threads what it holds follows what it uses. Blocks of 128 KiB and more always get
// pages of their own, given back when they are freed. Call it before any thread starts.
void ShareAllocatorArenas();

// Keeps other processes of the same user, this process's own children among them, from reading its memory
// and, through the system's process folders, its environment, and from tracing it; the process leaves no
// core dump either. Its children are not affected. Does nothing on Windows.
void KeepMemoryPrivate();

}  // namespace qv::os
