// Warm join message codecs and the plan: each layout byte by byte, the decoders' refusals (lengths that do not
// match the counts, counts above 4096, wrong magic or version), round trips, and the plans a source builds for
// the offers a joiner can make.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "cluster/ledger_migrate.h"
#include "foundation/ledger_endian.h"

namespace {

// The expected ranges below are written out as 1025, 2049, 3073 and so on, so they hold only while
// this is 1024.
constexpr uint32_t W = MIG_WINDOW_FRAMES;

// A digest of 0 means take first * 7919, so windows built separately from the same first seq
// agree, as the joiner's and the source's do in the plan cases. The last seq does not enter it: a
// partial window gets the digest of the full one. The frame count, last - first + 1, needs last >=
// first.
MigWindow window(uint64_t first, uint64_t last, uint64_t digest = 0, uint64_t term = 1) {
  return MigWindow{first, last, term, term, last - first + 1, digest == 0 ? first * 7919 : digest};
}

// The source's windows of full buckets over seqs [1, last] (the last one partial), digests from the bucket.
std::vector<MigWindow> full_windows(uint64_t first, uint64_t last) {
  std::vector<MigWindow> out;
  // Steps from first, so first must itself start a bucket. For 1 to 5000 the windows start at 1,
  // 1025, 2049, 3073 and 4097, and the last is cut to 4097 to 5000, 904 frames.
  for (uint64_t lo = first; lo <= last; lo += W)
    out.push_back(window(lo, std::min(last, lo + W - 1)));
  return out;
}

// Eight bytes, so this also pins the two after the version to zero in each message it is used on.
void expect_prefix(const uint8_t* p) {
  const uint8_t want[8] = {'R', 'G', 'I', 'M', 3, 0, 0, 0};
  EXPECT_EQ(memcmp(p, want, 8), 0);
}

// A payload the decoder must refuse: len bytes, the prefix and the count field filled when a header fits.
struct Refused {
  const char* what;
  uint32_t n_field, len;
  uint32_t magic;
  uint16_t version;
};
// Wants -1 for each case, whatever the cause: the offer and plan decoders do not tell a wrong
// magic or version from a wrong length, where the range decoders below use -2 and -3.
template <class Decode>
void expect_refused(const std::vector<Refused>& cases, uint32_t header_bytes, uint32_t count_at, Decode decode) {
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> p(c.len, 0);
    if (c.len >= header_bytes) {
      put_u32le(p.data(), c.magic);
      put_u16le(p.data() + 4, c.version);
      put_u32le(p.data() + count_at, c.n_field);
    }
    EXPECT_EQ(decode(p.data(), c.len), -1);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Offer.

TEST(MigrateWireOffer, LayoutAndRoundTrip) {
  MigOfferHeader h{0x01020304, W, 0x1112131415161718ULL, 99};  // the count comes from n, not the header
  MigWindow ws[2] = {{1, 1024, 2, 3, 1024, 0xA1A2A3A4A5A6A7A8ULL}, {1025, 1030, 3, 3, 6, 0xB1B2B3B4B5B6B7B8ULL}};
  std::vector<uint8_t> buf(200, 0xEE);
  // A 48-byte header and two windows of 48 make 144. The buffer is larger and filled with 0xEE, so
  // reserved bytes left uncleared and bytes written past the end both show.
  ASSERT_EQ(mig_wire_offer_encode(buf.data(), uint32_t(buf.size()), &h, ws, 2), 144);
  expect_prefix(buf.data());
  EXPECT_EQ(get_u32le(buf.data() + 8), 0x01020304u);
  EXPECT_EQ(get_u32le(buf.data() + 12), W);
  EXPECT_EQ(get_u64le(buf.data() + 16), 0x1112131415161718ULL);
  for (uint32_t off = 24; off < 40; off++)
    EXPECT_EQ(buf[off], 0) << off;
  EXPECT_EQ(get_u32le(buf.data() + 40), 2u);
  EXPECT_EQ(get_u32le(buf.data() + 44), 0u);
  const uint64_t second[6] = {1025, 1030, 3, 3, 6, 0xB1B2B3B4B5B6B7B8ULL};
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(get_u64le(buf.data() + 96 + 8 * i), second[i]) << i;
  EXPECT_EQ(buf[144], 0xEE) << "nothing past the returned length";

  MigOfferHeader out{};
  // The decoder takes no capacity for the windows, so the caller's array is sized for
  // MIG_WIRE_MAX_SEGMENTS, the largest count it accepts, even for a small offer.
  std::vector<MigWindow> wout(MIG_WIRE_MAX_SEGMENTS);
  uint32_t n = 0;
  ASSERT_EQ(mig_wire_offer_decode(buf.data(), 144, &out, wout.data(), &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(out.joiner_node_id, h.joiner_node_id);
  EXPECT_EQ(out.window_size, W);
  EXPECT_EQ(out.joiner_tail, h.joiner_tail);
  EXPECT_EQ(out.window_count, 2u);
  EXPECT_EQ(memcmp(wout.data(), ws, sizeof(ws)), 0);
  // The reserved u16 after the version is ignored by the decoder.
  buf[6] = 0x55;
  EXPECT_EQ(mig_wire_offer_decode(buf.data(), 144, &out, wout.data(), &n), 0);
}

TEST(MigrateWireOffer, FullOfferFitsAndMalformedOnesAreRefused) {
  std::vector<MigWindow> ws = full_windows(1, uint64_t(MIG_WIRE_MAX_SEGMENTS + 1) * W);
  ASSERT_EQ(ws.size(), MIG_WIRE_MAX_SEGMENTS + 1);
  MigOfferHeader h{1, W, 0, 0};
  // Room for the header and 4097 windows, so when 4097 are refused below it is for the count and
  // not for lack of space.
  std::vector<uint8_t> buf(size_t(MIG_WIRE_MAX_SEGMENTS + 2) * 48);
  const int full = int(MIG_WIRE_MAX_SEGMENTS + 1) * 48;
  ASSERT_EQ(mig_wire_offer_encode(buf.data(), uint32_t(buf.size()), &h, ws.data(), MIG_WIRE_MAX_SEGMENTS), full);
  EXPECT_EQ(mig_wire_offer_encode(buf.data(), uint32_t(buf.size()), &h, ws.data(), MIG_WIRE_MAX_SEGMENTS + 1), -1);
  EXPECT_EQ(mig_wire_offer_encode(buf.data(), uint32_t(full - 1), &h, ws.data(), MIG_WIRE_MAX_SEGMENTS), -1);
  // Capacity 1000 is ample for one window (96 bytes), so each null is the sole cause of its -1.
  // Null windows are accepted when the count is 0, which gives a bare header.
  EXPECT_EQ(mig_wire_offer_encode(nullptr, 1000, &h, ws.data(), 1), -1);
  EXPECT_EQ(mig_wire_offer_encode(buf.data(), 1000, nullptr, ws.data(), 1), -1);
  EXPECT_EQ(mig_wire_offer_encode(buf.data(), 1000, &h, nullptr, 1), -1);
  EXPECT_EQ(mig_wire_offer_encode(buf.data(), 1000, &h, nullptr, 0), 48);

  std::vector<MigWindow> wout(MIG_WIRE_MAX_SEGMENTS);
  MigOfferHeader out;
  uint32_t n = 0;
  // The empty offer just above wrote a header with count 0 into buf, so the full offer has to be
  // encoded again before it is decoded.
  ASSERT_EQ(mig_wire_offer_encode(buf.data(), uint32_t(buf.size()), &h, ws.data(), MIG_WIRE_MAX_SEGMENTS), full);
  ASSERT_EQ(mig_wire_offer_decode(buf.data(), uint32_t(full), &out, wout.data(), &n), 0);
  EXPECT_EQ(n, MIG_WIRE_MAX_SEGMENTS);

  // Past the first case only one thing is wrong at a time. Count 4097 comes with the length that
  // 4097 windows really need, (4096 + 2) * 48, so the limit itself must refuse it.
  expect_refused(
      {
          {"shorter than a header", 0, 47, MIG_MAGIC, MIG_VERSION},
          {"one window more than the count", 1, 3 * 48, MIG_MAGIC, MIG_VERSION},
          {"one window fewer than the count", 2, 2 * 48, MIG_MAGIC, MIG_VERSION},
          {"a byte short", 1, 2 * 48 - 1, MIG_MAGIC, MIG_VERSION},
          {"a count of 4097", MIG_WIRE_MAX_SEGMENTS + 1, uint32_t(MIG_WIRE_MAX_SEGMENTS + 2) * 48, MIG_MAGIC,
           MIG_VERSION},
          {"wrong magic", 1, 2 * 48, 0x4D494753, MIG_VERSION},
          {"wrong version", 1, 2 * 48, MIG_MAGIC, 2},
      },
      MIG_OFFER_HEADER_BYTES, 40,
      [&](const uint8_t* p, uint32_t len) { return mig_wire_offer_decode(p, len, &out, wout.data(), &n); });
  EXPECT_EQ(mig_wire_offer_decode(nullptr, 48, &out, wout.data(), &n), -1);
}

// ---------------------------------------------------------------------------------------------------------------
// Plan.

TEST(MigrateWirePlan, LayoutRoundTripAndRefusals) {
  // range_count is 0 here and must come out as 2 at offset 56: the encoder takes the number from
  // its argument.
  MigPlanHeader h{7, MIG_PLAN_SOURCE_LACKS_NEXT, 3072, 1025, 5000, 1, W, 1, 0};
  SeqRange r[2] = {{3073, 4096}, {4097, 5000}};
  std::vector<uint8_t> buf(MIG_PLAN_REPLY_MAX_BYTES, 0xEE);
  ASSERT_EQ(mig_wire_plan_encode(buf.data(), uint32_t(buf.size()), &h, r, 2), 96);
  expect_prefix(buf.data());
  const struct {
    uint32_t off, width;
    uint64_t value;
  } fields[] = {{8, 4, 7},  {12, 4, 2}, {16, 8, 3072}, {24, 8, 1025}, {32, 8, 5000}, {40, 8, 1},    {48, 4, W},
                {52, 4, 1}, {56, 4, 2}, {60, 4, 0},    {64, 8, 3073}, {72, 8, 4096}, {80, 8, 4097}, {88, 8, 5000}};
  for (const auto& f : fields)
    EXPECT_EQ(f.width == 4 ? get_u32le(buf.data() + f.off) : get_u64le(buf.data() + f.off), f.value) << f.off;
  EXPECT_EQ(buf[96], 0xEE);

  MigPlanHeader out{};
  std::vector<SeqRange> rout(MIG_WIRE_MAX_SEGMENTS);
  uint32_t n = 0;
  ASSERT_EQ(mig_wire_plan_decode(buf.data(), 96, &out, rout.data(), &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(out.source_node_id, 7u);
  EXPECT_EQ(out.status, 2u);
  EXPECT_EQ(out.common, 3072u);
  EXPECT_EQ(out.fork, 1025u);
  EXPECT_EQ(out.target, 5000u);
  EXPECT_EQ(out.source_floor, 1u);
  EXPECT_EQ(out.source_window_size, W);
  EXPECT_EQ(out.diverged, 1u);
  EXPECT_EQ(out.range_count, 2u);
  EXPECT_EQ(rout[1].lo, 4097u);
  EXPECT_EQ(rout[1].hi, 5000u);

  // 58 ranges fill 992 bytes of the 1,000 a plan reply may take; 59 do not fit.
  std::vector<SeqRange> many(59, SeqRange{1, 2});
  EXPECT_EQ(mig_wire_plan_encode(buf.data(), MIG_PLAN_REPLY_MAX_BYTES, &h, many.data(), 58), 992);
  EXPECT_EQ(mig_wire_plan_encode(buf.data(), MIG_PLAN_REPLY_MAX_BYTES, &h, many.data(), 59), -1);
  // many holds 59 ranges and buf 1,000 bytes, far less than this call claims, so the count has to
  // be refused before the ranges are copied.
  EXPECT_EQ(mig_wire_plan_encode(buf.data(), 1u << 20, &h, many.data(), MIG_WIRE_MAX_SEGMENTS + 1), -1);
  EXPECT_EQ(mig_wire_plan_encode(buf.data(), 1000, &h, nullptr, 1), -1);
  EXPECT_EQ(mig_wire_plan_encode(buf.data(), 1000, nullptr, r, 1), -1);

  // The count of 4097 again has a matching length: (4096 + 5) * 16 is the 64-byte header and 4097
  // ranges of 16.
  expect_refused(
      {
          {"shorter than a header", 0, 63, MIG_MAGIC, MIG_VERSION},
          {"a range more than the count", 1, 96, MIG_MAGIC, MIG_VERSION},
          {"a byte short", 2, 95, MIG_MAGIC, MIG_VERSION},
          {"a count of 4097", MIG_WIRE_MAX_SEGMENTS + 1, (MIG_WIRE_MAX_SEGMENTS + 5) * 16, MIG_MAGIC, MIG_VERSION},
          {"wrong magic", 2, 96, 0x52474D49, MIG_VERSION},
          {"wrong version", 2, 96, MIG_MAGIC, 4},
      },
      MIG_PLAN_HEADER_BYTES, 56,
      [&](const uint8_t* p, uint32_t len) { return mig_wire_plan_decode(p, len, &out, rout.data(), &n); });
}

MigOfferHeader offer_of(uint32_t window_size = W) { return MigOfferHeader{2, window_size, 0, 0}; }

struct Planned {
  int rc;
  MigPlanHeader plan;
  std::vector<SeqRange> ranges;
};
// Plans as node 9 with windows of W frames. window_size is only what the joiner claims, and the
// source's floor is the first seq of its first window, or 0 without windows.
Planned plan(const std::vector<MigWindow>& joiner, const std::vector<MigWindow>& source, uint64_t target,
             uint32_t window_size = W, uint32_t max_ranges = MIG_PLAN_MAX_RANGES) {
  Planned p{};
  // The output array must have max_ranges entries before the call. It is cut to the returned count
  // afterwards, or to nothing on a negative result, so its size can be compared with the expected
  // ranges.
  p.ranges.resize(max_ranges);
  MigOfferHeader offer = offer_of(window_size);
  p.rc = mig_build_plan(9, W, target, source.empty() ? 0 : source[0].first_seq, &offer, joiner.data(),
                        uint32_t(joiner.size()), source.data(), uint32_t(source.size()), &p.plan, p.ranges.data(),
                        max_ranges);
  p.ranges.resize(p.rc > 0 ? size_t(p.rc) : 0);
  return p;
}

TEST(MigratePlan, PlansForTheOffersAJoinerMakes) {
  const std::vector<MigWindow> source = full_windows(1, 5000);
  ASSERT_EQ(source.size(), 5u);
  const std::vector<MigWindow> three(source.begin(), source.begin() + 3);
  std::vector<MigWindow> forked = three;
  // Only the digest changes; the seqs of the third window still match, so the digest is what shows
  // the fork.
  forked[2].digest ^= 1;
  const std::vector<MigWindow> late_source = full_windows(1025, 5000);
  struct Case {
    const char* what;
    std::vector<MigWindow> joiner, source;
    uint32_t window_size;
    uint32_t status;
    uint64_t common, fork;
    uint32_t diverged;
    std::vector<SeqRange> ranges;
  };
  // common is the last seq of the windows that match from the start, and the ranges begin with the
  // first source window after it. In the fork case windows 1 and 2 agree, so common is 2048, fork
  // is 2049 and window 3 is planned again. Status 2 appears when frames follow but not from common
  // + 1, and the plan still lists them: a joiner at 1024 wants 1025, but the source goes on at
  // 3073. Status 1, for another window size, plans nothing and leaves common at 0 although the
  // digests agree.
  const Case cases[] = {
      {"identical up to 3072, the source at 5000", three, source, W, 0, 3072, 0, 0, {{3073, 4096}, {4097, 5000}}},
      {"window size 512", three, source, 512, 1, 0, 0, 0, {}},
      {"no windows offered",
       {},
       source,
       W,
       0,
       0,
       0,
       0,
       {{1, 1024}, {1025, 2048}, {2049, 3072}, {3073, 4096}, {4097, 5000}}},
      {"no windows offered, the source starts above seq 1",
       {},
       late_source,
       W,
       2,
       0,
       0,
       0,
       {{1025, 2048}, {2049, 3072}, {3073, 4096}, {4097, 5000}}},
      {"a fork in the third window", forked, source, W, 0, 2048, 2049, 1, {{2049, 3072}, {3073, 4096}, {4097, 5000}}},
      {"caught up", source, source, W, 0, 5000, 0, 0, {}},
      {"the source lacks the joiner's next frame",
       {window(1, 1024)},
       {window(1, 1024), window(3073, 4096)},
       W,
       2,
       1024,
       0,
       0,
       {{3073, 4096}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Planned p = plan(c.joiner, c.source, 5000, c.window_size);
    EXPECT_EQ(p.rc, int(c.ranges.size()));
    EXPECT_EQ(p.plan.status, c.status);
    EXPECT_EQ(p.plan.common, c.common);
    EXPECT_EQ(p.plan.fork, c.fork);
    EXPECT_EQ(p.plan.diverged, c.diverged);
    EXPECT_EQ(p.plan.range_count, c.ranges.size());
    EXPECT_EQ(p.plan.source_node_id, 9u);
    EXPECT_EQ(p.plan.target, 5000u);
    EXPECT_EQ(p.plan.source_window_size, W);
    EXPECT_EQ(p.plan.source_floor, c.source.empty() ? 0 : c.source[0].first_seq);
    // Stops before the loop indexes ranges that are not there. A failed ASSERT leaves the whole
    // test, so later cases would not run.
    ASSERT_EQ(p.ranges.size(), c.ranges.size());
    for (size_t i = 0; i < c.ranges.size(); i++) {
      EXPECT_EQ(p.ranges[i].lo, c.ranges[i].lo) << i;
      EXPECT_EQ(p.ranges[i].hi, c.ranges[i].hi) << i;
    }
  }
}

TEST(MigratePlan, ASourceFarAheadPlansOnlyTheFirst58WindowsAfterTheCommonPrefix) {
  std::vector<MigWindow> source = full_windows(1, 100 * W);
  std::vector<MigWindow> joiner(source.begin(), source.begin() + 2);
  source.insert(source.begin() + 10, MigWindow{});  // an empty window is skipped, not planned
  Planned p = plan(joiner, source, 100 * W);
  // 98 windows are left after the joiner's two, and the plan stops at the max_ranges that plan()
  // passes by default.
  ASSERT_EQ(p.rc, 58);
  EXPECT_EQ(p.plan.common, 2u * W);
  EXPECT_EQ(p.ranges.front().lo, 2u * W + 1);
  for (const SeqRange& r : p.ranges)
    EXPECT_NE(r.lo, 0u);
  // Windows 3 to 60 make the 58 ranges, so the last ends at 60 * 1024 = 61440. Had the empty
  // window used up a slot, the plan would end at window 59.
  EXPECT_EQ(p.ranges.back().hi, 60u * W);
  // The plan fits the reply.
  std::vector<uint8_t> buf(MIG_PLAN_REPLY_MAX_BYTES);
  EXPECT_EQ(mig_wire_plan_encode(buf.data(), MIG_PLAN_REPLY_MAX_BYTES, &p.plan, p.ranges.data(), 58), 992);
}

TEST(MigratePlan, MissingArgumentsAreRefused) {
  // Up to 2000 there are two windows, the count passed below, so a -1 comes from the null and not
  // from a short array.
  std::vector<MigWindow> ws = full_windows(1, 2000);
  MigOfferHeader offer = offer_of();
  MigPlanHeader out;
  SeqRange r[4];
  EXPECT_EQ(mig_build_plan(1, W, 1, 1, nullptr, ws.data(), 2, ws.data(), 2, &out, r, 4), -1);
  EXPECT_EQ(mig_build_plan(1, W, 1, 1, &offer, ws.data(), 2, ws.data(), 2, nullptr, r, 4), -1);
  EXPECT_EQ(mig_build_plan(1, W, 1, 1, &offer, nullptr, 2, ws.data(), 2, &out, r, 4), -1);
  EXPECT_EQ(mig_build_plan(1, W, 1, 1, &offer, ws.data(), 2, nullptr, 2, &out, r, 4), -1);
  EXPECT_EQ(mig_build_plan(1, W, 1, 1, &offer, ws.data(), 2, ws.data(), 2, &out, nullptr, 4), -1);
  // Nulls are accepted where the count is 0. With no room for ranges the result is 0 even though
  // the source has two windows, so 0 alone does not mean caught up.
  EXPECT_EQ(mig_build_plan(1, W, 1, 1, &offer, nullptr, 0, ws.data(), 2, &out, nullptr, 0), 0);
  EXPECT_EQ(out.common, 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Range request, range reply and frame entry.

TEST(MigrateWireRange, RequestLayoutAndRefusals) {
  MigRangeRequest q{0x0102030405060708ULL, 0x1112131415161718ULL, 944};
  uint8_t buf[48];
  memset(buf, 0xEE, sizeof(buf));
  EXPECT_EQ(mig_wire_range_request_encode(buf, 39, &q), -1);
  ASSERT_EQ(mig_wire_range_request_encode(buf, 40, &q), 40);
  expect_prefix(buf);
  EXPECT_EQ(get_u64le(buf + 8), 0u);
  EXPECT_EQ(get_u64le(buf + 16), q.lo);
  EXPECT_EQ(get_u64le(buf + 24), q.hi);
  EXPECT_EQ(get_u64le(buf + 32), 944u);
  EXPECT_EQ(buf[40], 0xEE);
  MigRangeRequest out{};
  ASSERT_EQ(mig_wire_range_request_decode(buf, 40, &out), 0);
  EXPECT_EQ(out.lo, q.lo);
  EXPECT_EQ(out.hi, q.hi);
  EXPECT_EQ(out.offset, q.offset);
  EXPECT_EQ(mig_wire_range_request_decode(buf, 39, &out), -1);
  buf[4] = 2;
  EXPECT_EQ(mig_wire_range_request_decode(buf, 40, &out), -2);
  buf[4] = 3;
  // The version is right again by now, so this -2 is for the magic alone.
  buf[0] ^= 1;
  EXPECT_EQ(mig_wire_range_request_decode(buf, 40, &out), -2);
}

TEST(MigrateWireRange, ReplyLayoutRoundTripAndRefusals) {
  uint8_t chunk[112];
  for (uint32_t i = 0; i < sizeof(chunk); i++)
    chunk[i] = uint8_t(i * 3);
  // The last chunk of a transfer: offset 1888 and 112 bytes reach the total of 2000, so last is 1.
  MigRangeReplyHeader h{0x0A0B0C0D, MIG_PULL_CHUNK, 1, 20, 1888, 2000, 112, 1};
  std::vector<uint8_t> buf(MIG_RANGE_REPLY_HEADER_BYTES + MIG_RANGE_CHUNK_MAX, 0xEE);
  EXPECT_EQ(mig_wire_range_reply_encode(buf.data(), 56 + 111, &h, chunk), -1);
  EXPECT_EQ(mig_wire_range_reply_encode(buf.data(), 1000, &h, nullptr), -1);
  ASSERT_EQ(mig_wire_range_reply_encode(buf.data(), uint32_t(buf.size()), &h, chunk), 168);
  expect_prefix(buf.data());
  EXPECT_EQ(get_u32le(buf.data() + 8), 0x0A0B0C0Du);
  EXPECT_EQ(get_u32le(buf.data() + 12), 0u);
  EXPECT_EQ(get_u64le(buf.data() + 16), 1u);
  EXPECT_EQ(get_u64le(buf.data() + 24), 20u);
  EXPECT_EQ(get_u64le(buf.data() + 32), 1888u);
  EXPECT_EQ(get_u64le(buf.data() + 40), 2000u);
  EXPECT_EQ(get_u32le(buf.data() + 48), 112u);
  const uint8_t tail[4] = {1, 0, 0, 0};
  EXPECT_EQ(memcmp(buf.data() + 52, tail, 4), 0);
  EXPECT_EQ(memcmp(buf.data() + 56, chunk, 112), 0);
  EXPECT_EQ(buf[168], 0xEE);

  MigRangeReplyHeader out{};
  const uint8_t* got = nullptr;
  ASSERT_EQ(mig_wire_range_reply_decode(buf.data(), 168, &out, &got), 0);
  EXPECT_EQ(out.source_node_id, h.source_node_id);
  EXPECT_EQ(out.lo, 1u);
  EXPECT_EQ(out.hi, 20u);
  EXPECT_EQ(out.offset, 1888u);
  EXPECT_EQ(out.total, 2000u);
  EXPECT_EQ(out.chunk_len, 112u);
  EXPECT_EQ(out.last, 1);
  // The chunk is not copied: got points into buf, so it holds these bytes only until buf is
  // reused.
  EXPECT_EQ(got, buf.data() + 56);
  struct Case {
    uint32_t len;
    int rc;
  };
  // 55 bytes cannot hold the header, hence -1. 167 and 169 can, but the header calls for 56 + 112
  // = 168, and one byte off in either direction is refused.
  for (Case c : {Case{55, -1}, Case{167, -3}, Case{169, -3}})
    EXPECT_EQ(mig_wire_range_reply_decode(buf.data(), c.len, &out, &got), c.rc) << c.len;
  // This is the high byte of the version: 3 becomes 0x0103, so both bytes have to be compared.
  buf[5] = 1;
  EXPECT_EQ(mig_wire_range_reply_decode(buf.data(), 168, &out, &got), -2);

  // A refusal carries no chunk.
  MigRangeReplyHeader refused{3, MIG_PULL_NOT_RETAINED, 5, 9, 0, 0, 0, 1};
  // The capacity is exactly the header, and the null chunk is accepted because chunk_len is 0. The
  // encode also rewrites the version byte damaged above, or the decode would fail.
  ASSERT_EQ(mig_wire_range_reply_encode(buf.data(), 56, &refused, nullptr), 56);
  ASSERT_EQ(mig_wire_range_reply_decode(buf.data(), 56, &out, &got), 0);
  EXPECT_EQ(out.status, 2u);
  EXPECT_EQ(out.chunk_len, 0u);
}

TEST(MigrateWireRange, FrameEntryLayout) {
  MigFrameEntry e{0x0102030405060708ULL, 0x1112131415161718ULL, 0xDEADBEEF, -3, 0x00ABCDEF, 2, 0x2122232425262728ULL};
  uint8_t buf[MIG_FRAME_ENTRY_BYTES];
  memset(buf, 0xEE, sizeof(buf));
  // The entry codecs take no length, so the caller must supply a buffer of MIG_FRAME_ENTRY_BYTES.
  mig_frame_entry_encode(&e, buf);
  EXPECT_EQ(get_u64le(buf), e.global_seq);
  EXPECT_EQ(get_u64le(buf + 8), e.term);
  EXPECT_EQ(get_u32le(buf + 16), 0xDEADBEEFu);
  // The signed ledger_id travels as its two's complement bits and must come back as -3.
  EXPECT_EQ(get_u32le(buf + 20), 0xFFFFFFFDu);
  EXPECT_EQ(get_u32le(buf + 24), 0x00ABCDEFu);
  const uint8_t type_and_pad[4] = {2, 0, 0, 0};
  EXPECT_EQ(memcmp(buf + 28, type_and_pad, 4), 0);
  EXPECT_EQ(get_u64le(buf + 32), e.batch_seq);
  MigFrameEntry out{};
  mig_frame_entry_decode(buf, &out);
  EXPECT_EQ(out.global_seq, e.global_seq);
  EXPECT_EQ(out.term, e.term);
  EXPECT_EQ(out.crc, e.crc);
  EXPECT_EQ(out.ledger_id, -3);
  EXPECT_EQ(out.payload_len, e.payload_len);
  EXPECT_EQ(out.frame_type, 2);
  EXPECT_EQ(out.batch_seq, e.batch_seq);

  // Values 1 to 6 in field order, so the loop checks that field n sits at 8 * (n - 1) and that no
  // two are swapped.
  MigWindow w{1, 2, 3, 4, 5, 6};
  uint8_t wire[MIG_WINDOW_BYTES];
  mig_range_to_wire(&w, wire);
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(get_u64le(wire + 8 * i), uint64_t(i + 1));
  MigWindow back{};
  mig_range_from_wire(wire, &back);
  EXPECT_EQ(memcmp(&back, &w, sizeof(w)), 0);
}

}  // namespace
