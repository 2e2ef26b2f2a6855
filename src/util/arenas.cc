/*
 * Caps glibc's arenas through mallopt; where M_ARENA_MAX is undefined, does nothing.
 */
#include "util/arenas.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvel::util {

void bound_allocator_arenas() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

}  // namespace corvel::util
