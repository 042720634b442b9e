// Memory taken from the system in whole pages, outside the allocator, and given back to it when
// the owner goes: what a burst used does not stay in the process as freed heap. The pages read
// as zero and cost no physical memory until first written. One file per platform
// (page_memory_posix.cpp: mmap; page_memory_windows.cpp: VirtualAlloc).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamrinet::common {

class pageMemory {
 public:
  // `bytes` rounded up to whole pages; empty (data() null) when the system refuses them.
  explicit pageMemory(std::size_t bytes);
  ~pageMemory();
  pageMemory(const pageMemory&) = delete;
  pageMemory& operator=(const pageMemory&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tamrinet::common
