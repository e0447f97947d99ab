// Binary fuse filter: 3-wise construction by peeling, 16- or 32-bit fingerprints, batched membership tests.
// Invariant: a successful build leaves F[h0] ^ F[h1] ^ fp(h) == F[h2] for every key, so no key is ever missed;
// a failed attempt changes the seed (and after every 8th failure the segment count) rather than give up early.
// Callers: the run writer builds per block; run handles and the tier test and prefetch.
#include "dedup/ledger_dedup_fuse.h"
#include "foundation/ledger_endian.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

namespace {

// Per process: a build is a plain function of its keys and has no owner to count its scratch in.
std::atomic<uint64_t> g_scratch_peak{0};
// Test seam: set only by tests, read by every build.
std::atomic<uint32_t> g_test_fail_attempts{0};

// The shift r must lie in 1 to 63, as r = 0 would shift right by 64, which is undefined. The
// callers pass 21 and 42.
inline uint64_t rotl64(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }


// Scales a into the range 0 to b - 1 by taking the top half of the 128-bit product, so no modulo
// is needed.
inline uint64_t mulhi(uint64_t a, uint64_t b) { return uint64_t((unsigned __int128)a * b >> 64); }

struct FusePositions {
  uint32_t p[3];
};

// The three slots always fall in three successive segments, so they are distinct and below
// (segment_count + 2) * segment_length. The xor touches only bits below l, which must be a power
// of two. With l = 4 and segment_count = 4, h0 = 5 puts h1 in 8..11 and h2 in 12..15.
inline FusePositions fuse_positions(uint64_t h, uint32_t segment_length, uint32_t segment_count) {
  uint64_t l = segment_length;
  uint64_t h0 = mulhi(h, uint64_t(segment_count) * l);
  uint64_t h1 = (h0 + l) ^ ((h >> 18) & (l - 1));
  uint64_t h2 = (h0 + 2 * l) ^ (h & (l - 1));
  return {{uint32_t(h0), uint32_t(h1), uint32_t(h2)}};
}

// Build and lookup must compute the same value here, so any change makes filters that are already
// built miss their keys. The wide form mixes h again instead of folding it once.
inline uint32_t fuse_fingerprint(uint64_t h, uint8_t width) {
  if (width == 32) {
    uint64_t g = h ^ 0xD6E8FEB86659FD93ULL;
    g = (g ^ (g >> 32)) * 0xD6E8FEB86659FD93ULL;
    g = (g ^ (g >> 32)) * 0xD6E8FEB86659FD93ULL;
    return uint32_t(g ^ (g >> 32));
  }
  return uint16_t(h ^ (h >> 32));
}

// Assembling little-endian bytes one at a time keeps the array independent of host byte order and
// alignment.
inline uint32_t fp_get(const uint8_t* f, uint32_t slot, uint8_t width) {
  if (width == 32) {
    const uint8_t* p = f + size_t(slot) * 4;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  const uint8_t* p = f + size_t(slot) * 2;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

inline void fp_put(uint8_t* f, uint32_t slot, uint8_t width, uint32_t v) {
  if (width == 32) {
    uint8_t* p = f + size_t(slot) * 4;
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
    return;
  }
  uint8_t* p = f + size_t(slot) * 2;
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Sizing shared by the builder and dedup_fuse_shape_for; array length in 64 bits so overflow can be refused.
void fuse_sizing(size_t n, uint32_t* segment_length, uint64_t* segment_count, uint64_t* array_length) {
  uint32_t l;
  double factor;
  // Zero and one are split off because the factor below divides by log(n), and log(1) is 0.
  if (n <= 1) {
    l = 4;
    factor = 6.0;
  } else {
    double e = floor(log(double(n)) / 1.2029723039923526 + 2.25);
    if (e < 2) l = 4;
    else if (e > 18) l = DEDUP_FUSE_MAX_SEGMENT_LENGTH;
    else l = 1u << int(e);
    // The slack shrinks as n grows and reaches its floor of 1.125 near a million keys. For n =
    // 1000, l is 128 and the factor about 1.375, giving 11 segments, hence segment_count 9 and
    // 1408 slots.
    factor = n == 2 ? 6.0 : std::max(1.125, 0.875 + 3.4538776394910684 / log(double(n)));
  }
  uint64_t capacity = uint64_t(ceil(factor * double(n)));
  // At least three segments are needed because a key spans three. A key can start in all but the
  // last two, hence the segments - 2 stored below.
  uint64_t segments = std::max<uint64_t>(3, (capacity + l - 1) / l);
  *segment_length = l;
  *segment_count = segments - 2;
  *array_length = segments * l;
}

// Nulls and zero capacities leave the builder ready to be reserved or released again.
void builder_release(FuseBuilder* b) {
  free(b->counts);
  free(b->xors);
  free(b->queue);
  free(b->stack_hash);
  free(b->stack_slot);
  free(b->fingerprints);
  b->counts = nullptr;
  b->xors = nullptr;
  b->queue = nullptr;
  b->stack_hash = nullptr;
  b->stack_slot = nullptr;
  b->fingerprints = nullptr;
  b->slot_capacity = 0;
  b->key_capacity = 0;
  b->fp_capacity = 0;
}

// Capacities never shrink on success, and old contents are lost when the buffers grow. Returns -2
// when memory runs out, leaving the builder empty but reusable.
int builder_reserve(FuseBuilder* b, uint32_t slots, uint32_t keys, size_t fp_bytes) {
  if (b->counts && slots <= b->slot_capacity && keys <= b->key_capacity && fp_bytes <= b->fp_capacity) return 0;
  uint32_t new_slots = std::max(slots, b->slot_capacity);
  // At least one key, since malloc(0) may return null and would look like a failed allocation.
  uint32_t new_keys = std::max(std::max(keys, b->key_capacity), 1u);
  size_t new_fp = std::max(fp_bytes, b->fp_capacity);
  builder_release(b);
  b->counts = static_cast<uint8_t*>(malloc(new_slots));
  b->xors = static_cast<uint64_t*>(malloc(size_t(new_slots) * 8));
  // Each slot is queued at most once by the first scan, and each peeled key can queue its two
  // other slots, so this bound cannot be exceeded.
  b->queue = static_cast<uint32_t*>(malloc((size_t(new_slots) + 2 * size_t(new_keys)) * 4));
  b->stack_hash = static_cast<uint64_t*>(malloc(size_t(new_keys) * 8));
  b->stack_slot = static_cast<uint32_t*>(malloc(size_t(new_keys) * 4));
  b->fingerprints = static_cast<uint8_t*>(malloc(new_fp));
  if (!b->counts || !b->xors || !b->queue || !b->stack_hash || !b->stack_slot || !b->fingerprints) {
    builder_release(b);
    return -2;
  }
  b->slot_capacity = new_slots;
  b->key_capacity = new_keys;
  b->fp_capacity = new_fp;
  uint64_t size = dedup_fuse_builder_scratch_bytes(b);
  uint64_t peak = g_scratch_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop also ends once another thread has recorded a value
  // at least as large.
  while (size > peak && !g_scratch_peak.compare_exchange_weak(peak, size, std::memory_order_relaxed)) {
  }
  return 0;
}

// One peeling attempt over array_length slots; true when every key was peeled.
bool fuse_attempt(FuseBuilder* b, const uint64_t* keys, uint32_t count, uint64_t seed, uint32_t segment_length,
                  uint32_t segment_count, uint32_t array_length, uint32_t* peeled) {
  memset(b->counts, 0, array_length);
  memset(b->xors, 0, size_t(array_length) * 8);
  for (uint32_t i = 0; i < count; i++) {
    uint64_t h = dedup_fuse_mix(keys[i], seed);
    FusePositions pos = fuse_positions(h, segment_length, segment_count);
    for (uint32_t p : pos.p) {
      if (b->counts[p] == 255) return false;  // saturated: fail rather than overflow
      b->counts[p]++;
      b->xors[p] ^= h;
    }
  }
  uint32_t top = 0;
  // A slot with count 1 holds exactly one key, so its xor is that key's whole hash.
  for (uint32_t s = 0; s < array_length; s++) {
    if (b->counts[s] == 1) b->queue[top++] = s;
  }
  uint32_t stacked = 0;
  while (top > 0) {
    uint32_t slot = b->queue[--top];
    // An entry can go stale while queued: a key alone in two slots queues both, and peeling it
    // through one drops the other to 0.
    if (b->counts[slot] != 1) continue;
    uint64_t h = b->xors[slot];
    FusePositions pos = fuse_positions(h, segment_length, segment_count);
    if (pos.p[0] != slot && pos.p[1] != slot && pos.p[2] != slot) return false;
    if (stacked >= count) return false;
    b->stack_hash[stacked] = h;
    b->stack_slot[stacked] = slot;
    stacked++;
    // Taking the key out of its other slots may leave a single key there, which then becomes
    // peelable.
    for (uint32_t p : pos.p) {
      if (p == slot) continue;
      b->xors[p] ^= h;
      b->counts[p]--;
      if (b->counts[p] == 1) b->queue[top++] = p;
    }
    b->counts[slot] = 0;
    b->xors[slot] = 0;
  }
  *peeled = stacked;
  // Fewer means the remaining keys share every slot they touch, so this seed cannot work.
  return stacked == count;
}

}  // namespace

// Folds the 32 bytes at id into 64 bits. Different identities may share a key, and the filter
// cannot tell those apart.
uint64_t dedup_fuse_key(const uint8_t* id) {
  uint64_t w0 = get_u64le(id), w1 = get_u64le(id + 8), w2 = get_u64le(id + 16), w3 = get_u64le(id + 24);
  return rotl64(w1, 21) ^ rotl64(w2, 42) ^ w0 ^ (w3 * 0x9E3779B97F4A7C15ULL);
}

// For a fixed seed each step is reversible, so distinct keys never collide and equal hashes come
// only from equal keys.
uint64_t dedup_fuse_mix(uint64_t key, uint64_t seed) {
  uint64_t h = key + seed;
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ULL;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBULL;
  return h ^ (h >> 31);
}

// The zeroed record is what builder_reserve expects of an empty builder. Null when memory runs
// out; release it with dedup_fuse_builder_free.
FuseBuilder* dedup_fuse_builder_new() { return static_cast<FuseBuilder*>(calloc(1, sizeof(FuseBuilder))); }

void dedup_fuse_builder_free(FuseBuilder* builder) {
  if (!builder) return;
  builder_release(builder);
  free(builder);
}

// The array stays owned by the builder, and the next build overwrites or frees it, so copy it out
// first.
const uint8_t* dedup_fuse_builder_fp(const FuseBuilder* builder) { return builder ? builder->fingerprints : nullptr; }

size_t dedup_fuse_builder_scratch_bytes(const FuseBuilder* builder) {
  if (!builder) return 0;
  // A slot costs 1 + 8 + 4 bytes in counts, xors and queue; a key costs 8 in the queue and 12 in
  // the stacks.
  return builder->fp_capacity + 20 * size_t(builder->key_capacity) + 13 * size_t(builder->slot_capacity);
}

// Gives the starting shape with seed 0 and width 16. A build that keeps failing may end with more
// segments, so its own shape is the one to use.
int dedup_fuse_shape_for(size_t count, FuseShape* shape) {
  if (!shape) return -1;
  uint32_t l;
  uint64_t s, array;
  fuse_sizing(count, &l, &s, &array);
  if (array + 8ULL * l > 0xFFFFFFFFULL) return -1;
  *shape = FuseShape{0, l, uint32_t(s), uint32_t(array), 16};
  return 0;
}

// Returns 0 on success, -1 for bad arguments, excessive size or exhausted attempts, and -2 when
// out of memory. The shape is written only on success. The keys array may come back sorted and
// with its tail unspecified.
int dedup_fuse_build_width(FuseBuilder* builder, uint64_t* keys, size_t count, uint8_t width, uint64_t seed,
                           FuseShape* shape, uint32_t* attempts) {
  if (attempts) *attempts = 0;
  if (!builder || !shape || (!keys && count > 0) || (width != 16 && width != 32)) return -1;
  if (count > 0xFFFFFFFFULL) return -1;
  uint32_t l;
  uint64_t s64, array64;
  fuse_sizing(count, &l, &s64, &array64);
  uint64_t slots_needed = array64 + 8ULL * l;  // room for up to 7 added segments
  if (slots_needed > 0xFFFFFFFFULL) return -1;
  int rc = builder_reserve(builder, uint32_t(slots_needed), uint32_t(count), size_t(slots_needed) * (width / 8));
  if (rc != 0) return rc;

  uint32_t segment_count = uint32_t(s64);
  uint32_t array_length = uint32_t(array64);
  uint32_t n = uint32_t(count);
  uint64_t x = seed;
  for (uint32_t k = 0; k < DEDUP_FUSE_MAX_ATTEMPTS; k++) {
    // Each seed derives from the previous one, so a given starting seed always yields the same
    // sequence.
    x = dedup_fuse_mix(x, 0x6A09E667F3BCC909ULL + k);
    if (attempts) *attempts = k + 1;
    bool forced_fail = false;
    uint32_t pending = g_test_fail_attempts.load(std::memory_order_relaxed);
    // A successful exchange leaves pending at its old nonzero value, which marks this attempt as
    // the one to fail.
    while (pending > 0 && !g_test_fail_attempts.compare_exchange_weak(pending, pending - 1)) {
    }
    if (pending > 0) forced_fail = true;
    uint32_t peeled = 0;
    if (!forced_fail && fuse_attempt(builder, keys, n, x, l, segment_count, array_length, &peeled)) {
      memset(builder->fingerprints, 0, size_t(array_length) * (width / 8));
      // Reverse peeling order matters: a key's slot is used by no key peeled after it, so writing
      // it cannot disturb the equations already settled.
      for (uint32_t i = n; i-- > 0;) {
        uint64_t h = builder->stack_hash[i];
        uint32_t slot = builder->stack_slot[i];
        FusePositions pos = fuse_positions(h, l, segment_count);
        uint32_t v = fuse_fingerprint(h, width);
        // Storing the fingerprint xored with the other two slots makes the equation hold whichever
        // of the three slots was peeled.
        for (uint32_t p : pos.p) {
          if (p != slot) v ^= fp_get(builder->fingerprints, p, width);
        }
        fp_put(builder->fingerprints, slot, width, v);
      }
      *shape = FuseShape{x, l, segment_count, array_length, width};
      return 0;
    }
    uint32_t failures = k + 1;
    // Once is enough, as the keys stay distinct afterwards: {5, 5, 9} becomes {5, 9} with n = 2.
    // The sizing is kept.
    if (failures == 1 && n >= 2) {
      // Equal hashes can never be peeled apart.
      std::sort(keys, keys + n);
      n = uint32_t(std::unique(keys, keys + n) - keys);
    }
    if (failures % 8 == 0 && failures < DEDUP_FUSE_MAX_ATTEMPTS) {
      segment_count++;
      array_length = (segment_count + 2) * l;
    }
  }
  return -1;
}

int dedup_fuse_build(FuseBuilder* builder, uint64_t* keys, size_t count, uint64_t seed, FuseShape* shape,
                     uint32_t* attempts) {
  return dedup_fuse_build_width(builder, keys, count, 16, seed, shape, attempts);
}

// Guards the slot arithmetic of lookups, which do not check bounds themselves. The fingerprint
// buffer's length must be checked separately against dedup_fuse_fp_bytes.
int dedup_fuse_shape_valid(const FuseShape* shape) {
  if (!shape) return 0;
  uint32_t l = shape->segment_length;
  if (l < 4 || l > DEDUP_FUSE_MAX_SEGMENT_LENGTH || (l & (l - 1)) != 0) return 0;
  if (shape->segment_count < 1) return 0;
  // Computed in 64 bits so a huge segment_count cannot wrap round to a matching length.
  uint64_t array = (uint64_t(shape->segment_count) + 2) * l;
  if (array >= (1ULL << 32) || array != shape->array_length) return 0;
  if (shape->width != 16 && shape->width != 32) return 0;
  return 1;
}

size_t dedup_fuse_fp_bytes(const FuseShape* shape) {
  if (!shape) return 0;
  return size_t(shape->array_length) * (shape->width / 8);
}

// 0 means certainly absent; 1 means possibly present, with a chance match for about one absent key
// in 65536 at width 16.
int dedup_fuse_contains(const FuseShape* shape, const uint8_t* fingerprints, uint64_t key) {
  if (!shape || !fingerprints) return 1;  // no filter: no verdict, the records decide
  uint8_t width = shape->width == 32 ? 32 : 16;
  uint64_t h = dedup_fuse_mix(key, shape->seed);
  FusePositions pos = fuse_positions(h, shape->segment_length, shape->segment_count);
  uint32_t v = fp_get(fingerprints, pos.p[0], width) ^ fp_get(fingerprints, pos.p[1], width) ^ fuse_fingerprint(h, width);
  return v == fp_get(fingerprints, pos.p[2], width) ? 1 : 0;
}

void dedup_fuse_prefetch(const FuseShape* shape, const uint8_t* fingerprints, uint64_t key) {
  if (!shape || !fingerprints) return;
  size_t bytes = shape->width == 32 ? 4 : 2;
  uint64_t h = dedup_fuse_mix(key, shape->seed);
  FusePositions pos = fuse_positions(h, shape->segment_length, shape->segment_count);
  for (uint32_t p : pos.p) __builtin_prefetch(fingerprints + size_t(p) * bytes);
}

// Gives the same answers as dedup_fuse_contains, but runs each key's reads 15 keys after its
// prefetch so the memory has time to arrive.
void dedup_fuse_contains_many(const FuseShape* const* shapes, const uint8_t* const* fingerprints, const uint64_t* keys,
                              size_t n, uint8_t* out) {
  struct Pending {
    const uint8_t* f;
    FusePositions pos;
    uint32_t fp;
    uint8_t width;
    bool no_filter;
  };
  Pending ring[16];
  auto finish = [&](size_t i) {
    const Pending& t = ring[i % 16];
    if (t.no_filter) {
      out[i] = 1;
      return;
    }
    uint32_t v = fp_get(t.f, t.pos.p[0], t.width) ^ fp_get(t.f, t.pos.p[1], t.width) ^ t.fp;
    out[i] = v == fp_get(t.f, t.pos.p[2], t.width) ? 1 : 0;
  };
  for (size_t i = 0; i < n; i++) {
    Pending& t = ring[i % 16];
    const FuseShape* shape = shapes[i];
    t.f = fingerprints[i];
    t.no_filter = !shape || !t.f;
    if (!t.no_filter) {
      t.width = shape->width == 32 ? 32 : 16;
      uint64_t h = dedup_fuse_mix(keys[i], shape->seed);
      t.pos = fuse_positions(h, shape->segment_length, shape->segment_count);
      t.fp = fuse_fingerprint(h, t.width);
      for (uint32_t p : t.pos.p) __builtin_prefetch(t.f + size_t(p) * (t.width / 8));
    }
    // Key i - 15 is finished before key i + 1 reuses its ring slot.
    if (i >= 15) finish(i - 15);
  }
  // Drains the keys still waiting: with n = 20 the loop finished 0 to 4, leaving 5 to 19.
  for (size_t i = n > 15 ? n - 15 : 0; i < n; i++) finish(i);
}

// The largest single builder seen, not the sum over builders.
uint64_t dedup_fuse_scratch_peak_bytes() { return g_scratch_peak.load(std::memory_order_relaxed); }

// A builder already large enough is not counted again until it has to grow.
uint64_t dedup_fuse_scratch_peak_reset() { return g_scratch_peak.exchange(0, std::memory_order_relaxed); }

// The count is shared by all builds in the process, one taken per attempt; 0 turns it off.
void dedup_fuse_test_fail_attempts(uint32_t n) { g_test_fail_attempts.store(n, std::memory_order_relaxed); }
