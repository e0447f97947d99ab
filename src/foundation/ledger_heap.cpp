#include "foundation/ledger_heap.h"

#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

#ifdef __GLIBC__
// glibc sets its allocator up on its first call. Where a sanitizer replaces malloc that first call is one of these,
// and two threads making it at once both take its main arena as their own: the process then crashes in the trim or
// aborts when the second of them exits ("a->attached_threads > 0"). Per process, as the allocator is.
std::once_flag heap_ready_once;

void heap_ready() {
  std::call_once(heap_ready_once, [] { (void)mallinfo2(); });
}
#endif

}  // namespace

void ledger_heap_trim(void) {
#ifdef __GLIBC__
  heap_ready();
  malloc_trim(0);
#endif
}

uint64_t ledger_heap_free_bytes(void) {
#ifdef __GLIBC__
  heap_ready();
  return uint64_t(mallinfo2().fordblks);
#else
  return 0;
#endif
}
