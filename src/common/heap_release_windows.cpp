#include <malloc.h>

#include "common/heap_release.hpp"

namespace tamrinet::common {

void releaseFreeHeap() { ::_heapmin(); }

}  // namespace tamrinet::common
