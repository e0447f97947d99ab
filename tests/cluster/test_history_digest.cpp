// History digests: known-answer vectors of the record and account event folds (computed by
// history_digest_vectors.py from the hash's definition, not from this code), which bytes take part, order
// independence and additivity, and the bucket geometry of a seq range.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cluster/ledger_history_digest.h"

namespace {

// Byte i of a fixed item is (seed + 31 i) mod 256, as the script makes them.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i++)
    out[i] = uint8_t((seed + 31 * i) % 256);
  return out;
}

std::vector<uint8_t> record(uint32_t seed, uint8_t txn_id_len) {
  std::vector<uint8_t> r = pattern(HISTORY_REC_BYTES, seed);
  r[139] = txn_id_len;
  return r;
}

std::vector<uint8_t> event(uint32_t seed, uint8_t has_value) {
  std::vector<uint8_t> e = pattern(ACCOUNT_EVENT_BYTES, seed);
  e[74] = has_value;
  return e;
}

HistoryDigest128 rec_digest(const std::vector<uint8_t>& r) {
  HistoryDigest128 d{};
  ledger_history_rec_fold(&d, r.data());
  return d;
}

HistoryDigest128 event_digest(const std::vector<uint8_t>& e, uint64_t seq, uint32_t position, uint32_t flags) {
  HistoryDigest128 d{};
  ledger_account_event_fold(&d, e.data(), seq, position, flags);
  return d;
}

bool same(const HistoryDigest128& a, const HistoryDigest128& b) { return ledger_digest128_equal(&a, &b) != 0; }

void expect_digest(const HistoryDigest128& d, uint64_t count, uint64_t sum_a, uint64_t sum_b) {
  EXPECT_EQ(d.count, count);
  EXPECT_EQ(d.sum_a, sum_a) << std::hex << d.sum_a;
  EXPECT_EQ(d.sum_b, sum_b) << std::hex << d.sum_b;
}

struct RecordVector {
  uint32_t seed;
  uint8_t txn_id_len;
  uint64_t sum_a, sum_b;
};
// 8 bytes: one word and a tail word of 0; 9: one word and a tail of the ninth byte ^ 1 << 56; 0: only a tail;
// 37: the longest id; 200: cut to 37.
const RecordVector RECORD_VECTORS[] = {
    {1, 8, 0x72e078c83490d5a1ULL, 0x954d1099b4c9e433ULL},   {2, 9, 0xe3415af302e07402ULL, 0x3deb6ddd6bfd9821ULL},
    {3, 0, 0x10472ac1d51a2eb9ULL, 0x2d7ead253796b90eULL},   {4, 37, 0x0adc31a7ad15299aULL, 0x2b75dad275fb74e8ULL},
    {5, 200, 0x18ec4d9fc3f1a27bULL, 0x04040f571ec62b43ULL},
};

TEST(HistoryDigest, RecordFoldKnownAnswers) {
  HistoryDigest128 all{};
  for (const RecordVector& v : RECORD_VECTORS) {
    SCOPED_TRACE(v.seed);
    expect_digest(rec_digest(record(v.seed, v.txn_id_len)), 1, v.sum_a, v.sum_b);
    ledger_history_rec_fold(&all, record(v.seed, v.txn_id_len).data());
  }
  expect_digest(all, 5, 0x8a317dc47d924471ULL, 0x303115c5ed1fd58dULL);
}

TEST(HistoryDigest, EventFoldKnownAnswers) {
  struct EventVector {
    uint32_t flags;
    uint8_t has_value;
    uint64_t sum_a, sum_b;
  };
  const EventVector vectors[] = {
      {0, 0, 0xa153e6c53e8a423fULL, 0x2d0ec3e30bc1edf3ULL},
      {0, 1, 0xfad657eeaa6dec6dULL, 0x5a98150923dac064ULL},
      {1, 0, 0x33210556b47568bbULL, 0x4c8263ba78235d9dULL},
      {1, 1, 0xeb120f668724733dULL, 0x87dbb30965f62663ULL},
  };
  for (const EventVector& v : vectors) {
    SCOPED_TRACE("flags " + std::to_string(v.flags) + " has_value " + std::to_string(v.has_value));
    expect_digest(event_digest(event(7, v.has_value), 1000, 3, v.flags), 1, v.sum_a, v.sum_b);
  }
}

// The hash covers the named fields only: the CRC and unnamed bytes (and id bytes past the id's length, and the
// length byte itself past 37) never change it; every named field does.
TEST(HistoryDigest, RecordFoldCoversTheNamedFieldsOnly) {
  const std::vector<uint8_t> base = record(9, 8);
  const HistoryDigest128 want = rec_digest(base);
  struct Byte {
    size_t at;
    bool counts;
  };
  const Byte bytes[] = {
      {0, true},    {31, true},  {32, true},   {64, true},  {71, true},   {80, true},   {88, true},   {91, true},
      {92, false},  {95, false}, {96, true},   {100, true}, {101, true},  {102, true},  {109, true},  {110, false},
      {138, false}, {140, true}, {141, false}, {144, true}, {191, true},  {192, false}, {224, false}, {227, false},
      {228, true},  {232, true}, {236, true},  {239, true}, {240, false}, {383, false},
  };
  for (const Byte& b : bytes) {
    std::vector<uint8_t> r = base;
    r[b.at] ^= 0x5A;
    EXPECT_EQ(!same(want, rec_digest(r)), b.counts) << "byte " << b.at;
  }
  // A ninth id byte counts once the length says 9.
  std::vector<uint8_t> nine = base;
  nine[139] = 9;
  EXPECT_FALSE(same(want, rec_digest(nine)));
  // Lengths above 37 read 37 bytes.
  HistoryDigest128 at37 = rec_digest(record(4, 37)), at200 = rec_digest(record(4, 200)),
                   at38 = rec_digest(record(4, 38));
  EXPECT_TRUE(same(at37, at200));
  EXPECT_TRUE(same(at37, at38));
}

// Flag bit 0 leaves the event's first word out; the value word counts only with its presence byte set.
TEST(HistoryDigest, EventFoldFlagAndOptionalWord) {
  for (uint32_t flags : {0u, 1u}) {
    std::vector<uint8_t> e = event(7, 0), first = e, value = e;
    first[3] ^= 1;
    value[66] ^= 1;
    HistoryDigest128 base = event_digest(e, 1000, 3, flags);
    EXPECT_EQ(same(base, event_digest(first, 1000, 3, flags)), flags == 1) << flags;
    EXPECT_TRUE(same(base, event_digest(value, 1000, 3, flags))) << flags;
    std::vector<uint8_t> with = event(7, 1), with_value = with;
    with_value[66] ^= 1;
    HistoryDigest128 present = event_digest(with, 1000, 3, flags);
    EXPECT_FALSE(same(present, event_digest(with_value, 1000, 3, flags))) << flags;
    EXPECT_FALSE(same(base, event_digest(e, 1001, 3, flags)));
    EXPECT_FALSE(same(base, event_digest(e, 1000, 4, flags)));
  }
}

// The digest of a set does not depend on folding order, and two halves' digests add up to the whole.
TEST(HistoryDigest, OrderIndependentAndAdditive) {
  std::vector<std::vector<uint8_t>> records;
  for (uint32_t seed = 0; seed < 12; seed++)
    records.push_back(record(seed * 13 + 1, uint8_t(seed % 10)));
  HistoryDigest128 forward{}, backward{}, low{}, high{};
  for (size_t i = 0; i < records.size(); i++) {
    ledger_history_rec_fold(&forward, records[i].data());
    ledger_history_rec_fold(&backward, records[records.size() - 1 - i].data());
    ledger_history_rec_fold(i < 5 ? &low : &high, records[i].data());
  }
  EXPECT_TRUE(same(forward, backward));
  HistoryDigest128 sum = low;
  ledger_digest128_add(&sum, &high);
  EXPECT_TRUE(same(sum, forward));
  EXPECT_EQ(forward.count, 12u);
  HistoryDigest128 zero{}, with_zero = forward;
  ledger_digest128_add(&with_zero, &zero);
  EXPECT_TRUE(same(with_zero, forward));
  // Folding one record twice is not folding it once.
  HistoryDigest128 twice = rec_digest(records[0]);
  ledger_history_rec_fold(&twice, records[0].data());
  EXPECT_FALSE(same(twice, low));
}

TEST(HistoryDigest, WireFormAndHex) {
  HistoryDigest128 d{0x0102030405060708ULL, 0x1111111111111111ULL, 0xAAAAAAAAAAAAAAABULL};
  uint8_t out[HISTORY_DIGEST_BYTES];
  ledger_digest128_put(out, &d);
  EXPECT_EQ(out[0], 0x08);
  EXPECT_EQ(out[8], 0x11);
  EXPECT_EQ(out[16], 0xAB);
  HistoryDigest128 back = ledger_digest128_get(out);
  EXPECT_TRUE(same(back, d));
  char hex[33];
  ledger_digest128_hex(&d, hex);
  EXPECT_STREQ(hex, "aaaaaaaaaaaaaaab1111111111111111");  // sum_b, then sum_a
}

struct Geometry {
  uint64_t lo, hi;
  uint32_t shift;
  uint64_t first;
  uint32_t count;
};

TEST(HistoryDigest, BucketGeometry) {
  const Geometry cases[] = {
      {0, 64, 0, 1, 64},
      {0, 65, 1, 0, 33},
      {100, 100, 0, 0, 0},
      {101, 100, 0, 0, 0},
      {0, 1, 0, 1, 1},
      {63, 127, 0, 64, 64},
      {63, 128, 1, 32, 33},
      {0, UINT64_MAX, 58, 0, 64},
      {UINT64_MAX - 1, UINT64_MAX, 0, UINT64_MAX, 1},
  };
  for (const Geometry& g : cases) {
    SCOPED_TRACE("(" + std::to_string(g.lo) + ", " + std::to_string(g.hi) + "]");
    uint32_t shift = 99, count = 99;
    uint64_t first = 99;
    ledger_history_bucket_geometry(g.lo, g.hi, &shift, &first, &count);
    EXPECT_EQ(shift, g.shift);
    EXPECT_EQ(first, g.first);
    EXPECT_EQ(count, g.count);
  }
}

// The buckets of a range tile it exactly, and every seq of it falls into the bucket whose range holds it.
TEST(HistoryDigest, BucketRangesTileTheRange) {
  uint64_t lo = 0, hi = 0;
  ASSERT_EQ(ledger_history_bucket_range(0, 65, 32, &lo, &hi), 0);
  EXPECT_EQ(lo, 63u);
  EXPECT_EQ(hi, 65u);
  ASSERT_EQ(ledger_history_bucket_range(0, 65, 0, &lo, &hi), 0);
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(hi, 1u);
  EXPECT_EQ(ledger_history_bucket_range(0, 65, 33, &lo, &hi), -1);
  EXPECT_EQ(ledger_history_bucket_range(100, 100, 0, &lo, &hi), -1);
  EXPECT_EQ(ledger_history_bucket_range(100, 99, 0, &lo, &hi), -1);

  const std::pair<uint64_t, uint64_t> ranges[] = {{0, 65}, {800, 1000}, {5, 6}, {1000, 1000000}, {17, 80}, {0, 64}};
  for (auto [rlo, rhi] : ranges) {
    SCOPED_TRACE(std::to_string(rlo) + ".." + std::to_string(rhi));
    uint32_t shift, count;
    uint64_t first;
    ledger_history_bucket_geometry(rlo, rhi, &shift, &first, &count);
    ASSERT_GE(count, 1u);
    ASSERT_LE(count, 64u);
    uint64_t expect_lo = rlo;
    for (uint32_t k = 0; k < count; k++) {
      ASSERT_EQ(ledger_history_bucket_range(rlo, rhi, k, &lo, &hi), 0);
      EXPECT_EQ(lo, expect_lo) << k;
      EXPECT_GT(hi, lo) << k;
      EXPECT_EQ(ledger_history_bucket_of(lo + 1, shift, first, count), int(k));
      EXPECT_EQ(ledger_history_bucket_of(hi, shift, first, count), int(k));
      expect_lo = hi;
    }
    EXPECT_EQ(expect_lo, rhi);
    EXPECT_EQ(ledger_history_bucket_range(rlo, rhi, count, &lo, &hi), -1);
    EXPECT_EQ(ledger_history_bucket_of(((first + count) << shift), shift, first, count), -1);
    if (first > 0) {
      EXPECT_EQ(ledger_history_bucket_of((first << shift) - 1, shift, first, count), -1);
    }
  }
}

}  // namespace
