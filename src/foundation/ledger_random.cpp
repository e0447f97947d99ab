// The per-thread pool of kernel random bytes behind ledger_random_fill.
#include "foundation/ledger_random.h"

#include <string.h>
#include <sys/random.h>
#include <sys/types.h>

namespace {

// Per thread by design: each thread draws from its own pool, so nothing is shared or locked.
struct RandomPool {
  unsigned char bytes[LEDGER_RANDOM_POOL_BYTES];
  size_t left;  // unused bytes at the end of bytes
};
thread_local RandomPool t_pool{};

bool refill(RandomPool* p) {
  ssize_t got = getrandom(p->bytes, sizeof(p->bytes), GRND_NONBLOCK);
  if (got <= 0) return false;
  // A short read keeps its bytes at the end, where the next draws take them from.
  if (size_t(got) < sizeof(p->bytes)) memmove(p->bytes + sizeof(p->bytes) - size_t(got), p->bytes, size_t(got));
  p->left = size_t(got);
  return true;
}

}  // namespace

int ledger_random_fill(void* out, size_t n) {
  unsigned char* dst = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < n) {
    RandomPool* p = &t_pool;
    if (p->left == 0 && !refill(p)) return -1;
    size_t take = n - done < p->left ? n - done : p->left;
    unsigned char* src = p->bytes + sizeof(p->bytes) - p->left;
    memcpy(dst + done, src, take);
    // Bytes handed out are wiped, so a later reader of the pool (a core dump) does not learn past identifiers.
    memset(src, 0, take);
    p->left -= take;
    done += take;
  }
  return 0;
}
