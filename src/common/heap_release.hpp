// Hands the memory the allocator holds free back to the system. The C library's allocator keeps
// what a burst freed (one arena per thread that allocated, each keeping its own), so after
// thousands of connections end the process stays as large as at their peak; this gives the
// free pages back. It walks the whole heap: call it off the I/O threads, after a burst ends.
// One file per platform (heap_release_posix.cpp, heap_release_windows.cpp).
#pragma once

namespace tamrinet::common {

void releaseFreeHeap();

}  // namespace tamrinet::common
