#include <sys/mman.h>
#include <unistd.h>

#include "common/page_memory.hpp"

namespace tamrinet::common {

pageMemory::pageMemory(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t rounded = (bytes + page - 1) / page * page;
  if (rounded == 0) return;
  // MAP_NORESERVE: a budget is an upper bound, not a reservation of swap for all of it.
  void* p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<std::uint8_t*>(p);
  size_ = rounded;
}

pageMemory::~pageMemory() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace tamrinet::common
