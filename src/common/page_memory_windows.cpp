#include <windows.h>

#include "common/page_memory.hpp"

namespace tamrinet::common {

pageMemory::pageMemory(std::size_t bytes) {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize;
  const std::size_t rounded = (bytes + page - 1) / page * page;
  if (rounded == 0) return;
  // Committed pages are charged to the commit limit but take physical memory only when touched.
  void* p = ::VirtualAlloc(nullptr, rounded, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return;
  data_ = static_cast<std::uint8_t*>(p);
  size_ = rounded;
}

pageMemory::~pageMemory() {
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace tamrinet::common
