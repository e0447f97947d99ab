// Binary fuse filter: sizing table, no false negatives over a million keys, measured false-positive rates,
// retry policy (deduplication, segment growth, give-up), batched tests equal to single tests, error answers.
#include <stdio.h>
#include <string.h>

#include <random>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "dedup/ledger_dedup_fuse.h"

namespace {

// Keys depend only on the seed, so every run of the tests sees the same sets. Repeats among random
// 64-bit draws are negligible: two million keys give odds of about one in ten million.
std::vector<uint64_t> random_keys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys(n);
  for (auto& k : keys) k = rng();
  return keys;
}

// Frees the builder on each way out of a test, including the early return of a failed ASSERT. The
// fingerprints returned by dedup_fuse_builder_fp live in the builder, so they must not be used
// after the guard is gone.
struct BuilderGuard {
  FuseBuilder* b = dedup_fuse_builder_new();
  ~BuilderGuard() { dedup_fuse_builder_free(b); }
};

TEST(DedupFuse, KeyHashAndMixKnownValues) {
  // SplitMix64's first output for state 0 is the finaliser of the golden-ratio increment.
  EXPECT_EQ(dedup_fuse_mix(0x9E3779B97F4A7C15ULL, 0), 0xE220A8397B1DCDAFULL);
  // The arguments add up to the same ...7C15 as in the call above, so the equal result pins that
  // they are summed before mixing.
  EXPECT_EQ(dedup_fuse_mix(0x9E3779B97F4A7C14ULL, 1), 0xE220A8397B1DCDAFULL);
  uint8_t id[32] = {};
  EXPECT_EQ(dedup_fuse_key(id), 0u);
  id[0] = 0x01;
  id[7] = 0x80;  // w0 little-endian
  EXPECT_EQ(dedup_fuse_key(id), 0x8000000000000001ULL);
  memset(id, 0, 32);
  id[8] = 1;  // w1 = 1 -> rotl 21
  EXPECT_EQ(dedup_fuse_key(id), 1ULL << 21);
  memset(id, 0, 32);
  id[16] = 1;  // w2 = 1 -> rotl 42
  EXPECT_EQ(dedup_fuse_key(id), 1ULL << 42);
  memset(id, 0, 32);
  id[24] = 1;  // w3 = 1 -> golden ratio multiplier
  EXPECT_EQ(dedup_fuse_key(id), 0x9E3779B97F4A7C15ULL);
  memset(id, 0, 32);
  // Bit 63 rotated left by 21 lands on 63 + 21 - 64 = 20; a plain shift would lose it and give 0.
  id[15] = 0x80;  // w1 top bit rotates to bit 20
  EXPECT_EQ(dedup_fuse_key(id), 1ULL << 20);
}

TEST(DedupFuse, SizingTable) {
  struct Case {
    size_t n;
    uint32_t l, s, array;
  };
  // The array is (s + 2) * l slots. For n = 131072, e = floor(11.78 / 1.203 + 2.25) = 12, so L =
  // 4096; the factor 0.875 + 3.4539 / 11.78 = 1.168 asks for about 153100 slots, which is 38
  // segments: s = 36 and 38 * 4096 = 155648.
  const Case cases[] = {
      {0, 4, 1, 12}, {1, 4, 1, 12}, {2, 4, 1, 12}, {131072, 4096, 36, 155648},
      // n = 3: e = floor(ln 3 / ln 3.33 + 2.25) = 3, L = 8; factor 0.875 + 3.4539 / 1.0986 = 4.019, capacity 13
      {3, 8, 1, 24},
  };
  for (const Case& c : cases) {
    FuseShape shape{};
    ASSERT_EQ(dedup_fuse_shape_for(c.n, &shape), 0);
    EXPECT_EQ(shape.segment_length, c.l) << c.n;
    EXPECT_EQ(shape.segment_count, c.s) << c.n;
    EXPECT_EQ(shape.array_length, c.array) << c.n;
    EXPECT_EQ(shape.width, 16);
    // Sizing leaves the seed at zero; a build fills it in.
    EXPECT_EQ(shape.seed, 0u);
    EXPECT_EQ(dedup_fuse_shape_valid(&shape), 1);
  }
  EXPECT_EQ(dedup_fuse_shape_for(10, nullptr), -1);
}

TEST(DedupFuse, ShapeValidityTable) {
  // Consistent by hand: (3 + 2) * 8 = 40 slots.
  const FuseShape good{1, 8, 3, 40, 16};
  struct Case {
    FuseShape shape;
    int want;
  };
  // Rows that break a length, count or width rule keep the array length equal to (S + 2) * L, so
  // no other rule can reject them. In the last row 16384 * 262144 is 2^32, which is 0 in 32 bits
  // and would match the stored 0, so the product has to be checked in a wider type.
  const Case cases[] = {
      {good, 1},
      {{1, 8, 3, 40, 32}, 1},
      {{1, 0, 3, 0, 16}, 0},        // zero segment length
      {{1, 2, 3, 10, 16}, 0},       // below 4
      {{1, 12, 3, 60, 16}, 0},      // not a power of two
      {{1, 524288, 1, 1572864, 16}, 0},  // above 262144
      {{1, 8, 0, 16, 16}, 0},       // no segment
      {{1, 8, 3, 48, 16}, 0},       // array length differs from (S + 2) * L
      {{1, 8, 3, 40, 8}, 0},        // width
      {{1, 262144, 16382, 0, 16}, 0},  // (S + 2) * L == 2^32 wraps
  };
  for (const Case& c : cases) EXPECT_EQ(dedup_fuse_shape_valid(&c.shape), c.want) << c.shape.segment_length;
  EXPECT_EQ(dedup_fuse_shape_valid(nullptr), 0);
  EXPECT_EQ(dedup_fuse_fp_bytes(nullptr), 0u);
  // 40 slots of 2 bytes; the 32-bit shape below doubles that.
  EXPECT_EQ(dedup_fuse_fp_bytes(&good), 80u);
  const FuseShape wide{1, 8, 3, 40, 32};
  EXPECT_EQ(dedup_fuse_fp_bytes(&wide), 160u);
}

TEST(DedupFuse, TinyFilters) {
  BuilderGuard g;
  FuseShape shape{};
  uint32_t attempts = 0;
  // A null key pointer is accepted when the count is zero, and the result is still a valid
  // smallest filter of 3 * 4 slots.
  ASSERT_EQ(dedup_fuse_build(g.b, nullptr, 0, 5, &shape, &attempts), 0);
  EXPECT_EQ(shape.array_length, 12u);
  EXPECT_EQ(attempts, 1u);
  uint64_t one = 0x1234;
  ASSERT_EQ(dedup_fuse_build(g.b, &one, 1, 5, &shape, &attempts), 0);
  EXPECT_EQ(shape.segment_length, 4u);
  EXPECT_EQ(shape.segment_count, 1u);
  EXPECT_EQ(dedup_fuse_contains(&shape, dedup_fuse_builder_fp(g.b), 0x1234), 1);
  uint64_t two[2] = {7, 9};
  // The same builder switches to 32-bit fingerprints here, and the attempts output may be null.
  ASSERT_EQ(dedup_fuse_build_width(g.b, two, 2, 32, 5, &shape, nullptr), 0);
  EXPECT_EQ(shape.width, 32);
  EXPECT_EQ(dedup_fuse_contains(&shape, dedup_fuse_builder_fp(g.b), 7), 1);
  EXPECT_EQ(dedup_fuse_contains(&shape, dedup_fuse_builder_fp(g.b), 9), 1);
}

// Two million keys: every one answers maybe present; absent keys pass at about 2^-16 (16-bit) and ~never (32-bit).
TEST(DedupFuse, NoFalseNegativesAndMeasuredFalsePositives) {
  const size_t n = 2000000;
  const size_t probes = 2000000;
  BuilderGuard g;
  for (uint8_t width : {uint8_t(16), uint8_t(32)}) {
    std::vector<uint64_t> keys = random_keys(n, 42 + width);
    // The build works on its own copy, so the check for missed keys uses the keys as drawn even if
    // the build reorders or drops some.
    std::vector<uint64_t> built = keys;
    FuseShape shape{};
    ASSERT_EQ(dedup_fuse_build_width(g.b, built.data(), built.size(), width, 99, &shape, nullptr), 0);
    ASSERT_EQ(dedup_fuse_shape_valid(&shape), 1);
    // Copied out because the next build on this builder overwrites its fingerprints.
    std::vector<uint8_t> fp(dedup_fuse_builder_fp(g.b), dedup_fuse_builder_fp(g.b) + dedup_fuse_fp_bytes(&shape));
    size_t missed = 0;
    for (uint64_t k : keys) missed += dedup_fuse_contains(&shape, fp.data(), k) == 0;
    EXPECT_EQ(missed, 0u) << "width " << int(width);
    std::unordered_set<uint64_t> present(keys.begin(), keys.end());
    std::mt19937_64 rng(7 + width);
    size_t passed = 0, tested = 0;
    while (tested < probes) {
      uint64_t k = rng();
      // A drawn key that is really in the set is skipped and not counted, so each pass counted
      // below is a true false positive.
      if (present.count(k)) continue;
      tested++;
      passed += dedup_fuse_contains(&shape, fp.data(), k);
    }
    printf("width %d: %zu of %zu absent keys passed\n", int(width), passed, tested);
    if (width == 16) {
      // Expected 2e6 / 65536 = 30.5; a 16-bit filter that is broken passes far more, a 12-bit one 16 times more.
      EXPECT_GE(passed, 12u);
      // The count spreads by about sqrt(30.5) = 5.5, so 12 and 55 lie roughly 3.4 and 4.4
      // deviations from the mean. The seeds are fixed, so the outcome does not vary between runs.
      EXPECT_LE(passed, 55u);
    } else {
      EXPECT_LE(passed, 1u);  // expected 0.0005
    }
  }
}

TEST(DedupFuse, DuplicateHashesAreDroppedAfterTheFirstFailure) {
  BuilderGuard g;
  std::vector<uint64_t> keys = random_keys(5000, 3);
  std::vector<uint64_t> original = keys;
  // Adds 50 second copies, of indices 0, 7, ... 343, making 5050 entries for 5000 distinct keys.
  for (size_t i = 0; i < 50; i++) keys.push_back(keys[i * 7]);
  size_t entries = keys.size();
  FuseShape shape{};
  uint32_t attempts = 0;
  ASSERT_EQ(dedup_fuse_build(g.b, keys.data(), entries, 11, &shape, &attempts), 0);
  // Equal keys map to the same slots, so neither copy is ever alone in one and peeling cannot
  // finish. The first attempt must fail, and a later one succeeds only once the copies are gone.
  EXPECT_GE(attempts, 2u);
  for (uint64_t k : original) EXPECT_EQ(dedup_fuse_contains(&shape, dedup_fuse_builder_fp(g.b), k), 1);
}

TEST(DedupFuse, EightForcedFailuresGrowOneSegment) {
  BuilderGuard g;
  std::vector<uint64_t> keys = random_keys(20000, 5);
  FuseShape start{};
  ASSERT_EQ(dedup_fuse_shape_for(keys.size(), &start), 0);
  // Makes the next eight attempts fail whatever the keys, so the ninth is the first that can
  // succeed and must run with one segment more than the starting shape.
  dedup_fuse_test_fail_attempts(8);
  FuseShape shape{};
  uint32_t attempts = 0;
  ASSERT_EQ(dedup_fuse_build(g.b, keys.data(), keys.size(), 1, &shape, &attempts), 0);
  EXPECT_EQ(attempts, 9u);
  EXPECT_EQ(shape.segment_count, start.segment_count + 1);
  EXPECT_EQ(shape.array_length, (shape.segment_count + 2) * shape.segment_length);
  EXPECT_EQ(dedup_fuse_shape_valid(&shape), 1);
  for (uint64_t k : keys) ASSERT_EQ(dedup_fuse_contains(&shape, dedup_fuse_builder_fp(g.b), k), 1);

  // With 64 failures forced, the build uses up its whole attempt budget and reports failure
  // instead of growing further.
  dedup_fuse_test_fail_attempts(64);
  EXPECT_EQ(dedup_fuse_build(g.b, keys.data(), keys.size(), 1, &shape, &attempts), -1);
  EXPECT_EQ(attempts, 64u);
  // The hook outlives this test's builder, so it is cleared to keep forced failures out of later
  // tests.
  dedup_fuse_test_fail_attempts(0);
}

TEST(DedupFuse, SeedSequenceIsDeterministic) {
  BuilderGuard g;
  std::vector<uint64_t> keys = random_keys(1000, 8);
  FuseShape a{}, b{};
  ASSERT_EQ(dedup_fuse_build(g.b, keys.data(), keys.size(), 77, &a, nullptr), 0);
  // Without this copy the memcmp below would compare the second build's bytes with themselves.
  std::vector<uint8_t> fa(dedup_fuse_builder_fp(g.b), dedup_fuse_builder_fp(g.b) + dedup_fuse_fp_bytes(&a));
  // Runs on a builder whose buffers still hold the first build, so equal bytes also show that
  // leftovers do not leak into the result.
  ASSERT_EQ(dedup_fuse_build(g.b, keys.data(), keys.size(), 77, &b, nullptr), 0);
  EXPECT_EQ(a.seed, b.seed);
  // Holds only when the first attempt succeeds; a retry would carry a different seed.
  EXPECT_EQ(a.seed, dedup_fuse_mix(77, 0x6A09E667F3BCC909ULL));  // first attempt's seed
  EXPECT_EQ(memcmp(fa.data(), dedup_fuse_builder_fp(g.b), fa.size()), 0);
}

TEST(DedupFuse, BuildErrors) {
  BuilderGuard g;
  FuseShape shape{};
  uint64_t k = 1;
  EXPECT_EQ(dedup_fuse_build(nullptr, &k, 1, 0, &shape, nullptr), -1);
  EXPECT_EQ(dedup_fuse_build(g.b, &k, 1, 0, nullptr, nullptr), -1);
  // Null keys are refused as soon as the count is not zero.
  EXPECT_EQ(dedup_fuse_build(g.b, nullptr, 3, 0, &shape, nullptr), -1);
  EXPECT_EQ(dedup_fuse_build_width(g.b, &k, 1, 8, 0, &shape, nullptr), -1);
  EXPECT_EQ(dedup_fuse_builder_fp(nullptr), nullptr);
  EXPECT_EQ(dedup_fuse_builder_scratch_bytes(nullptr), 0u);
  dedup_fuse_builder_free(nullptr);
}

TEST(DedupFuse, ScratchOnlyGrowsAndPeakIsKept) {
  // The peak is shared by all builders, so whatever earlier tests left has to be cleared before
  // the comparison below.
  dedup_fuse_scratch_peak_reset();
  BuilderGuard g;
  std::vector<uint64_t> big = random_keys(50000, 9);
  FuseShape shape{};
  ASSERT_EQ(dedup_fuse_build_width(g.b, big.data(), big.size(), 32, 0, &shape, nullptr), 0);
  size_t after_big = dedup_fuse_builder_scratch_bytes(g.b);
  EXPECT_EQ(after_big, g.b->fp_capacity + 20 * size_t(g.b->key_capacity) + 13 * size_t(g.b->slot_capacity));
  // Growing on retries adds slots, so the buffers must exceed the built shape by at least eight
  // segments.
  EXPECT_GE(g.b->slot_capacity, shape.array_length + 8 * shape.segment_length);
  EXPECT_EQ(dedup_fuse_scratch_peak_bytes(), after_big);
  std::vector<uint64_t> small = random_keys(100, 10);
  ASSERT_EQ(dedup_fuse_build(g.b, small.data(), small.size(), 0, &shape, nullptr), 0);
  // A build of 100 narrower keys keeps the large buffers.
  EXPECT_EQ(dedup_fuse_builder_scratch_bytes(g.b), after_big);
  EXPECT_EQ(dedup_fuse_scratch_peak_reset(), after_big);
  // The reset returns the old peak and drops to zero even though this builder still holds its
  // memory.
  EXPECT_EQ(dedup_fuse_scratch_peak_bytes(), 0u);
}

TEST(DedupFuse, BatchedTestsEqualSingleTests) {
  BuilderGuard g;
  std::vector<uint64_t> k16 = random_keys(3000, 12), k32 = random_keys(2000, 13);
  std::vector<uint64_t> b16 = k16, b32 = k32;
  FuseShape s16{}, s32{};
  ASSERT_EQ(dedup_fuse_build(g.b, b16.data(), b16.size(), 1, &s16, nullptr), 0);
  std::vector<uint8_t> f16(dedup_fuse_builder_fp(g.b), dedup_fuse_builder_fp(g.b) + dedup_fuse_fp_bytes(&s16));
  ASSERT_EQ(dedup_fuse_build_width(g.b, b32.data(), b32.size(), 32, 2, &s32, nullptr), 0);
  std::vector<uint8_t> f32(dedup_fuse_builder_fp(g.b), dedup_fuse_builder_fp(g.b) + dedup_fuse_fp_bytes(&s32));
  std::mt19937_64 rng(14);
  // 15, 16 and 17 straddle a multiple of 16, where a blockwise loop would switch between full
  // blocks and a tail; 0 must write nothing.
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(5000)}) {
    std::vector<const FuseShape*> shapes(n);
    std::vector<const uint8_t*> fps(n);
    std::vector<uint64_t> keys(n);
    for (size_t i = 0; i < n; i++) {
      // Mixing both widths in one batch makes each key depend on its own shape and fingerprints,
      // not on its neighbour's.
      bool wide = rng() & 1;
      shapes[i] = wide ? &s32 : &s16;
      fps[i] = wide ? f32.data() : f16.data();
      uint64_t r = rng();
      // About a quarter of the probes are fresh random keys, almost surely absent; the rest are
      // members of the chosen filter, so both answers occur.
      keys[i] = (r & 3) == 0 ? r : (wide ? k32[r % k32.size()] : k16[r % k16.size()]);
    }
    // One extra byte guards the end. Since 0xCC is neither 0 nor 1, an answer left unwritten also
    // fails the comparison.
    std::vector<uint8_t> out(n + 1, 0xCC);
    dedup_fuse_contains_many(shapes.data(), fps.data(), keys.data(), n, out.data());
    for (size_t i = 0; i < n; i++) {
      ASSERT_EQ(out[i], dedup_fuse_contains(shapes[i], fps[i], keys[i])) << "n " << n << " i " << i;
      // Prefetching returns nothing to check; the call only has to accept both widths.
      dedup_fuse_prefetch(shapes[i], fps[i], keys[i]);
    }
    EXPECT_EQ(out[n], 0xCC);  // nothing written past n
  }
}

}  // namespace
