// Segment and frame header codecs: offsets, the size rule, what the frame CRC covers, header checks against
// hostile bytes, the synced-through record image and the metadata payload decoder.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"

namespace {

// The bytes of the two 64-bit seqs all differ, so a swapped or shifted byte shows up in the
// encoded form. The negative ledger id checks that the sign survives, and the crc stays 0 until a
// test sets it.
WalFrameHeader sample_header(uint32_t payload_len) {
  WalFrameHeader h{};
  h.magic = WAL_FRAME_MAGIC;
  h.version = WAL_FORMAT_VERSION;
  h.frame_type = WAL_FRAME_TYPE_DATA;
  h.lane = 3;
  h.batch_seq = 0x0102030405060708ULL;
  h.ledger_id = -2;
  h.count = 9;
  h.payload_len = payload_len;
  h.term = 77;
  h.global_seq = 0x1112131415161718ULL;
  return h;
}

TEST(WalFormat, FrameHeaderBytesSitAtTheirOffsets) {
  WalFrameHeader h = sample_header(1000);
  // An arbitrary value, not the real checksum. The decode at the end still succeeds, so decoding a
  // header does not verify the frame crc and a reader has to do that separately.
  h.crc = 0xA1B2C3D4;
  uint8_t b[WAL_FRAME_HEADER_SIZE];
  wal_frame_header_encode(&h, b);
  const uint8_t magic[4] = {'G', 'D', 'E', 'L'};
  EXPECT_EQ(0, memcmp(b, magic, 4));
  EXPECT_EQ(4, b[4]);
  EXPECT_EQ(0, b[5]);
  EXPECT_EQ(3, b[6]);
  EXPECT_EQ(0, b[7]);
  EXPECT_EQ(0x08, b[8]);
  EXPECT_EQ(0x01, b[15]);
  EXPECT_EQ(0xFE, b[16]);  // -2 little-endian
  EXPECT_EQ(0xFF, b[19]);
  EXPECT_EQ(9, b[20]);
  // 1000 is 0x03E8, so the low byte E8 comes first. The zero bytes checked at 28 to 31 and 44 to
  // 47 belong to no field and must be written as 0.
  EXPECT_EQ(0xE8, b[24]);  // 1000
  EXPECT_EQ(0x03, b[25]);
  for (int i = 28; i < 32; i++) EXPECT_EQ(0, b[i]);
  EXPECT_EQ(77, b[32]);
  EXPECT_EQ(0xD4, b[40]);
  EXPECT_EQ(0xA1, b[43]);
  for (int i = 44; i < 48; i++) EXPECT_EQ(0, b[i]);
  EXPECT_EQ(0x18, b[48]);
  EXPECT_EQ(0x11, b[55]);
  WalFrameHeader back{};
  ASSERT_EQ(0, wal_frame_header_decode(b, sizeof(b), &back));
  EXPECT_EQ(h.batch_seq, back.batch_seq);
  EXPECT_EQ(h.ledger_id, back.ledger_id);
  EXPECT_EQ(h.global_seq, back.global_seq);
  EXPECT_EQ(h.crc, back.crc);
}

TEST(WalFormat, FrameHeaderDecodeRefusesHostileBytes) {
  WalFrameHeader h = sample_header(16);
  uint8_t b[WAL_FRAME_HEADER_SIZE];
  wal_frame_header_encode(&h, b);
  // One byte less than a full header is refused before any field is read.
  EXPECT_EQ(-1, wal_frame_header_decode(b, 55, nullptr));
  EXPECT_EQ(-1, wal_frame_header_decode(nullptr, 56, nullptr));
  uint8_t bad[WAL_FRAME_HEADER_SIZE];
  memcpy(bad, b, sizeof(b));
  bad[0] ^= 1;
  EXPECT_EQ(-1, wal_frame_header_decode(bad, sizeof(bad), nullptr));
  memcpy(bad, b, sizeof(b));
  bad[4] = 5;
  EXPECT_EQ(-1, wal_frame_header_decode(bad, sizeof(bad), nullptr));
  // The largest payload length accepted is 0x4000000, or 64 MiB. One byte more is refused, so a
  // damaged length cannot ask the reader for a huge buffer.
  h.payload_len = 0x4000001;
  wal_frame_header_encode(&h, bad);
  EXPECT_EQ(-1, wal_frame_header_decode(bad, sizeof(bad), nullptr));
  h.payload_len = 0x4000000;
  wal_frame_header_encode(&h, bad);
  EXPECT_EQ(0, wal_frame_header_decode(bad, sizeof(bad), nullptr));
}

TEST(WalFormat, AlignedSizeBoundaries) {
  struct Case {
    uint32_t payload;
    uint32_t tag;
    uint64_t aligned;
  } cases[] = {{0, 0, 512}, {456, 0, 512}, {457, 0, 1024}, {424, 32, 512}, {425, 32, 1024}, {968, 0, 1024}};
  // The size is header, payload and tag rounded up to 512: 56 + 456 = 512 fits exactly and 457
  // needs 1024. A 32-byte tag lowers that limit to 424.
  for (const Case& c : cases) EXPECT_EQ(c.aligned, wal_frame_aligned_size(c.payload, c.tag)) << c.payload;
}

TEST(WalFormat, FrameCrcCoversHeaderPayloadAndTagButNotPadding) {
  std::vector<uint8_t> frame(1024, 0);
  WalFrameHeader h = sample_header(100);
  wal_frame_header_encode(&h, frame.data());
  for (int i = 0; i < 100; i++) frame[56 + i] = uint8_t(i * 7);
  // The tag follows the payload directly at 56 + 100 = 156, before any padding.
  for (int i = 0; i < 32; i++) frame[156 + i] = uint8_t(0xA0 + i);
  const uint8_t* tag = frame.data() + 156;
  uint32_t crc = crc32_frame_bytes(frame.data(), frame.data() + 56, 100, tag, 32);
  // The stored crc field does not take part.
  frame[40] = 0x55;
  EXPECT_EQ(crc, crc32_frame_bytes(frame.data(), frame.data() + 56, 100, tag, 32));
  // The first four offsets hit the magic, the batch seq, the term and the global seq. Offset 60
  // lies in the payload and 160 in the tag.
  for (size_t i : {size_t(0), size_t(8), size_t(33), size_t(50), size_t(60), size_t(160)}) {
    frame[i] ^= 0x10;
    EXPECT_NE(crc, crc32_frame_bytes(frame.data(), frame.data() + 56, 100, tag, 32)) << i;
    // The same XOR restores the byte, so each offset is tested alone.
    frame[i] ^= 0x10;
  }
  frame[700] = 0xFF;  // padding
  // Frame bytes from 188 on are padding, so damage there goes unnoticed by the crc and readers
  // must not rely on those bytes.
  EXPECT_EQ(crc, crc32_frame_bytes(frame.data(), frame.data() + 56, 100, tag, 32));
}

TEST(WalFormat, SegmentHeaderRoundTripAndChecks) {
  WalSegmentHeader h{};
  h.version = WAL_FORMAT_VERSION;
  h.segment_id = 42;
  h.first_seq = 1001;
  h.flags = WAL_SEGMENT_FLAG_PREV_LAST;
  h.prev_last_seq = 1000;
  uint8_t b[WAL_SEGMENT_HEADER_SIZE];
  wal_segment_header_encode(&h, b);
  const uint8_t magic[4] = {'S', 'L', 'A', 'W'};
  EXPECT_EQ(0, memcmp(b, magic, 4));
  EXPECT_EQ(42, b[8]);
  EXPECT_EQ(0xE9, b[16]);  // 1001
  EXPECT_EQ(WAL_SEGMENT_FLAG_PREV_LAST, b[28]);
  // Offset 36 is not a multiple of 8, so this field has to be copied bytewise and not read through
  // a 64-bit pointer.
  EXPECT_EQ(0xE8, b[36]);  // 1000, unaligned
  for (int i = 44; i < 64; i++) EXPECT_EQ(0, b[i]);
  WalSegmentHeader back{};
  ASSERT_EQ(WAL_SEGHDR_VALID, wal_segment_header_decode(b, sizeof(b), &back));
  EXPECT_EQ(1001u, back.first_seq);
  EXPECT_EQ(1000u, back.prev_last_seq);
  EXPECT_EQ(WAL_SEGHDR_SHORT, wal_segment_header_decode(b, 63, nullptr));
  uint8_t bad[WAL_SEGMENT_HEADER_SIZE];
  memcpy(bad, b, sizeof(b));
  // Byte 20 belongs to first_seq. Magic and version are still right, so only the crc can reveal
  // the change.
  bad[20] ^= 1;
  EXPECT_EQ(WAL_SEGHDR_BAD_CRC, wal_segment_header_decode(bad, sizeof(bad), nullptr));
  memcpy(bad, b, sizeof(b));
  bad[1] ^= 1;
  // The crc would be wrong here as well, yet the result names the magic, which is therefore
  // checked first.
  EXPECT_EQ(WAL_SEGHDR_BAD_MAGIC, wal_segment_header_decode(bad, sizeof(bad), nullptr));
  h.version = 5;
  // Encoded anew instead of patched, so the crc matches and the version alone is the reason for
  // the refusal.
  wal_segment_header_encode(&h, bad);
  EXPECT_EQ(WAL_SEGHDR_OTHER_VERSION, wal_segment_header_decode(bad, sizeof(bad), nullptr));
}

TEST(WalFormat, SealNumberIsSplitMixOfTermXorSegment) {
  // SplitMix64 of 0 (first output of a generator seeded with 0) is 0xE220A8397B1DCDAF.
  EXPECT_EQ(0xE220A8397B1DCDAFULL, wal_seal_number_a(0, 0));
  // The second argument is XORed onto the mixed value and not mixed in itself, so it changes only
  // the low bits here.
  EXPECT_EQ(0xE220A8397B1DCDAFULL ^ 5, wal_seal_number_a(0, 5));
}

TEST(WalFormat, SyncedRecordImage) {
  uint64_t seqs[WAL_MAX_LANES] = {};
  seqs[0] = 45;
  seqs[15] = 9;
  uint8_t rec[WAL_SYNCED_RECORD_BYTES];
  // The lane count is 2, yet the seq of lane 15 comes back as well: the record always holds all
  // the slots, whatever the count says.
  wal_synced_record_encode(2, seqs, rec);
  EXPECT_EQ(0, memcmp(rec, "SYNT", 4));
  uint32_t lanes = 0;
  uint64_t back[WAL_MAX_LANES] = {};
  ASSERT_EQ(0, wal_synced_record_decode(rec, sizeof(rec), &lanes, back));
  EXPECT_EQ(2u, lanes);
  EXPECT_EQ(45u, back[0]);
  EXPECT_EQ(9u, back[15]);
  // These are the first and last bytes of the lane count, the first byte of the seqs and the last
  // byte of the record. Each one must change the crc, which itself sits at 12 to 15.
  for (size_t i : {size_t(8), size_t(11), size_t(16), size_t(143)}) {
    uint8_t copy[WAL_SYNCED_RECORD_BYTES];
    memcpy(copy, rec, sizeof(copy));
    copy[i] ^= 1;
    EXPECT_NE(wal_synced_record_crc(rec), wal_synced_record_crc(copy)) << i;
    EXPECT_EQ(-1, wal_synced_record_decode(copy, sizeof(copy), nullptr, nullptr)) << i;
  }
  uint8_t copy[WAL_SYNCED_RECORD_BYTES];
  memcpy(copy, rec, sizeof(copy));
  copy[0] ^= 1;
  // The magic lies outside the crc, so the decoder has to compare it separately to refuse this
  // copy.
  EXPECT_EQ(wal_synced_record_crc(rec), wal_synced_record_crc(copy));
  EXPECT_EQ(-1, wal_synced_record_decode(copy, sizeof(copy), nullptr, nullptr));
  EXPECT_EQ(-1, wal_synced_record_decode(rec, 143, nullptr, nullptr));
  // A correct crc with lane count 17 is still refused.
  memcpy(copy, rec, sizeof(copy));
  copy[8] = 17;
  uint32_t crc = wal_synced_record_crc(copy);
  // The crc is recomputed for the changed count, so only the range check on lanes can refuse the
  // record. Without that check a reader could run past its array of WAL_MAX_LANES seqs.
  memcpy(copy + 12, &crc, 4);
  EXPECT_EQ(-1, wal_synced_record_decode(copy, sizeof(copy), nullptr, nullptr));
}

TEST(WalFormat, MetadataDecodeChecks) {
  WalFrameHeader fh{};
  fh.frame_type = WAL_FRAME_TYPE_METADATA;
  uint8_t p[16 + 4] = {};
  uint32_t magic = WAL_METADATA_MAGIC;
  memcpy(p, &magic, 4);
  p[4] = 1;
  // The payload starts with the magic at 0, a version byte at 4 and the kind at 5. The body length
  // is at 8, the body crc at 12 and the body itself at 16.
  p[5] = 33;
  uint32_t body_len = 4;
  memcpy(p + 8, &body_len, 4);
  memcpy(p + 16, "abcd", 4);
  uint32_t crc = wal_crc32(p + 16, 4);
  memcpy(p + 12, &crc, 4);
  WalMetadataDecoded out;
  ASSERT_EQ(0, wal_metadata_decode(&fh, p, sizeof(p), &out));
  EXPECT_EQ(33, out.kind);
  EXPECT_EQ(4u, out.body_len);
  // The body is not copied: it points into the caller's payload, which must outlive the decoded
  // result.
  EXPECT_EQ(p + 16, out.body);
  struct Case {
    // Bytes 6 and 7 must be 0, byte 4 must be version 1 and byte 0 belongs to the magic. The last
    // case changes the body, which then no longer matches its crc.
    size_t at;
    uint8_t value;
  } damage[] = {{6, 1}, {7, 1}, {4, 2}, {0, 0x42}, {16, 'z'}};
  for (const Case& c : damage) {
    uint8_t copy[sizeof(p)];
    memcpy(copy, p, sizeof(p));
    copy[c.at] = c.value;
    EXPECT_EQ(-1, wal_metadata_decode(&fh, copy, sizeof(copy), &out)) << c.at;
  }
  // The length passed in has to cover the stated body. One byte short is refused, as is anything
  // below the 16-byte prefix.
  EXPECT_EQ(-1, wal_metadata_decode(&fh, p, sizeof(p) - 1, &out));
  EXPECT_EQ(-1, wal_metadata_decode(&fh, p, 15, &out));
  fh.frame_type = WAL_FRAME_TYPE_DATA;
  // The bytes are the valid ones from above, so only the frame type causes the refusal.
  EXPECT_EQ(-1, wal_metadata_decode(&fh, p, sizeof(p), &out));
  // Empty body: crc must be 0.
  fh.frame_type = WAL_FRAME_TYPE_METADATA;
  uint8_t e[16] = {};
  memcpy(e, &magic, 4);
  e[4] = 1;
  ASSERT_EQ(0, wal_metadata_decode(&fh, e, 16, &out));
  EXPECT_EQ(nullptr, out.body);
  e[12] = 1;
  EXPECT_EQ(-1, wal_metadata_decode(&fh, e, 16, &out));
}

TEST(WalFormat, NamesOfBackEndsAndDirectIo) {
  EXPECT_STREQ("auto", wal_backend_name(0));
  EXPECT_STREQ("sync", wal_backend_name(1));
  EXPECT_STREQ("io_uring", wal_backend_name(2));
  EXPECT_STREQ("unknown", wal_backend_name(3));
  EXPECT_STREQ("o_direct", wal_dio_mode_name(1));
  // An unknown mode reads as "off", while unknown back ends and fallback reasons read as
  // "unknown".
  EXPECT_STREQ("off", wal_dio_mode_name(9));
  EXPECT_STREQ("not_block_device_fs", wal_dio_fallback_name(4));
  EXPECT_STREQ("auto_not_linux", wal_dio_fallback_name(8));
  EXPECT_STREQ("unknown", wal_dio_fallback_name(9));
}

TEST(WalFormat, LatencyBucketsAndHistograms) {
  // Upper bounds are inclusive: 100000 ns still falls in bucket 0 and one more goes to bucket 1.
  // Anything above one second lands in the last bucket, 13.
  EXPECT_EQ(0u, wal_latency_bucket(100000));
  EXPECT_EQ(1u, wal_latency_bucket(100001));
  EXPECT_EQ(12u, wal_latency_bucket(1000000000));
  EXPECT_EQ(13u, wal_latency_bucket(1000000001));
  // Each WAL keeps its own histograms: notes on one leave another at zero.
  std::unique_ptr<WalState> wal(new WalState());
  std::unique_ptr<WalState> other(new WalState());
  wal_pwrite_latency_test_reset(wal.get());
  wal_pwrite_latency_test_note(wal.get(), 5000000, 1, 1);
  wal_pwrite_latency_test_note(wal.get(), 5000001, 2, 3);
  wal_pwrite_latency_test_note(wal.get(), 5000002, 0, 4);
  wal_fsync_latency_record(wal.get(), 200000);
  WalPwriteLatency w;
  wal_pwrite_latency_snapshot(wal.get(), &w);
  EXPECT_EQ(3u, w.count);
  // A write is slow only above 5000000 ns, so the first note does not count. The switch totals
  // cover just the two slow writes: 2 + 0 involuntary and 3 + 4 voluntary.
  EXPECT_EQ(2u, w.slow_writes);
  EXPECT_EQ(2u, w.slow_involuntary);
  EXPECT_EQ(7u, w.slow_voluntary);
  // Of the two slow writes only the first had an involuntary switch, so one counts as preempted.
  EXPECT_EQ(1u, w.slow_preempted);
  // Buckets are cumulative in the snapshot: the last one holds all three writes, though each took
  // only about 5 ms.
  EXPECT_EQ(w.count, w.buckets[WAL_LATENCY_BUCKETS - 1]);
  WalFsyncLatency f;
  wal_fsync_latency_snapshot(wal.get(), &f);
  EXPECT_EQ(1u, f.count);
  EXPECT_EQ(200000u, f.max_ns);
  WalPwriteLatency none;
  wal_pwrite_latency_snapshot(other.get(), &none);
  EXPECT_EQ(0u, none.count);
  wal_fsync_latency_snapshot(other.get(), &f);
  EXPECT_EQ(0u, f.count);
  EXPECT_EQ(0u, wal_pwrite_window_max_take(other.get()));
  // Taking the maximum also clears it, so the same call right after returns 0. Two readers would
  // therefore steal the window from each other.
  EXPECT_EQ(5000002u, wal_pwrite_window_max_take(wal.get()));
  EXPECT_EQ(0u, wal_pwrite_window_max_take(wal.get()));
}

}  // namespace
