#include "common/heap_release.hpp"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tamrinet::common {

void releaseFreeHeap() {
#if defined(__GLIBC__)
  // Every arena, and free pages inside them too, not only the top of the main heap.
  ::malloc_trim(0);
#endif
}

}  // namespace tamrinet::common
