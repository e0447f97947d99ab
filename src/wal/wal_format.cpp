// Segment and frame header codecs, the frame size rule, the frame CRC and the seal's numbers.
// Invariant: every field is put and got at its fixed offset, little-endian; decoders check length first.
// Callers: the frame writer, the readers, the open scan and the tools.
#include "wal/wal_internal.h"
#include "foundation/ledger_endian.h"

// Translates segment and frame headers between structs and fixed byte layouts, and supplies the
// size, checksum and mixing arithmetic that goes with them. The segment encoder computes its own
// checksum and the segment decoder verifies it. The frame codec only carries the checksum field,
// because that sum also covers the payload and tag and comes from crc32_frame_bytes. Nothing here
// keeps state between calls, and the asserts stop the build if a header size or a checked offset
// moves.
static_assert(WAL_SEGMENT_HEADER_SIZE == 64);
static_assert(WAL_FRAME_HEADER_SIZE == 56);
static_assert(WAL_SEG_OFF_PREV_LAST_SEQ + 8 + 20 == WAL_SEGMENT_HEADER_SIZE);
static_assert(WAL_FRAME_OFF_GLOBAL_SEQ + 8 == WAL_FRAME_HEADER_SIZE);
static_assert(WAL_FRAME_OFF_CRC == 40 && WAL_FRAME_OFF_TERM == 32 && WAL_FRAME_OFF_PAYLOAD_LEN == 24);

void wal_segment_header_encode(const WalSegmentHeader* h, uint8_t out[WAL_SEGMENT_HEADER_SIZE]) {
  // Zeroing first fixes the value of every byte no field writes, and keeps the checksum field zero
  // while the sum is taken.
  memset(out, 0, WAL_SEGMENT_HEADER_SIZE);
  put_u32le(out + WAL_SEG_OFF_MAGIC, WAL_SEGMENT_MAGIC);
  out[WAL_SEG_OFF_VERSION] = h->version;
  put_u64le(out + WAL_SEG_OFF_SEGMENT_ID, h->segment_id);
  put_u64le(out + WAL_SEG_OFF_FIRST_SEQ, h->first_seq);
  // Flag bits other than these two are dropped, and prev_last_seq stays zero on disk unless its
  // flag is set.
  out[WAL_SEG_OFF_FLAGS] = h->flags & (WAL_SEGMENT_FLAG_SEALED | WAL_SEGMENT_FLAG_PREV_LAST);
  if (h->flags & WAL_SEGMENT_FLAG_PREV_LAST) put_u64le(out + WAL_SEG_OFF_PREV_LAST_SEQ, h->prev_last_seq);
  put_u32le(out + WAL_SEG_OFF_CRC, wal_crc32(out, WAL_SEGMENT_HEADER_SIZE));
}

int wal_segment_header_decode(const uint8_t* bytes, size_t len, WalSegmentHeader* out) {
  if (bytes == nullptr || len < WAL_SEGMENT_HEADER_SIZE) return WAL_SEGHDR_SHORT;
  WalSegmentHeader h{};
  h.magic = get_u32le(bytes + WAL_SEG_OFF_MAGIC);
  h.version = bytes[WAL_SEG_OFF_VERSION];
  h.segment_id = get_u64le(bytes + WAL_SEG_OFF_SEGMENT_ID);
  h.first_seq = get_u64le(bytes + WAL_SEG_OFF_FIRST_SEQ);
  h.crc = get_u32le(bytes + WAL_SEG_OFF_CRC);
  h.flags = bytes[WAL_SEG_OFF_FLAGS];
  h.prev_last_seq = get_u64le(bytes + WAL_SEG_OFF_PREV_LAST_SEQ);
  // The fields are handed over before any check, so after every result but WAL_SEGHDR_SHORT the
  // caller can inspect them; only WAL_SEGHDR_VALID vouches for them.
  if (out != nullptr) *out = h;
  if (h.magic != WAL_SEGMENT_MAGIC) return WAL_SEGHDR_BAD_MAGIC;
  uint8_t copy[WAL_SEGMENT_HEADER_SIZE];
  memcpy(copy, bytes, WAL_SEGMENT_HEADER_SIZE);
  // The sum was taken with this field zero, so it is cleared in a copy and the caller's bytes stay
  // untouched.
  memset(copy + WAL_SEG_OFF_CRC, 0, 4);
  if (wal_crc32(copy, WAL_SEGMENT_HEADER_SIZE) != h.crc) return WAL_SEGHDR_BAD_CRC;
  // Tested after the checksum, so another version is reported only for an intact header, not for a
  // damaged version byte.
  if (h.version != WAL_FORMAT_VERSION) return WAL_SEGHDR_OTHER_VERSION;
  return WAL_SEGHDR_VALID;
}

void wal_frame_header_encode(const WalFrameHeader* h, uint8_t out[WAL_FRAME_HEADER_SIZE]) {
  memset(out, 0, WAL_FRAME_HEADER_SIZE);
  put_u32le(out + WAL_FRAME_OFF_MAGIC, h->magic);
  out[WAL_FRAME_OFF_VERSION] = h->version;
  out[WAL_FRAME_OFF_TYPE] = h->frame_type;
  put_u16le(out + WAL_FRAME_OFF_LANE, h->lane);
  put_u64le(out + WAL_FRAME_OFF_BATCH_SEQ, h->batch_seq);
  put_u32le(out + WAL_FRAME_OFF_LEDGER_ID, uint32_t(h->ledger_id));
  put_u32le(out + WAL_FRAME_OFF_COUNT, h->count);
  put_u32le(out + WAL_FRAME_OFF_PAYLOAD_LEN, h->payload_len);
  put_u64le(out + WAL_FRAME_OFF_TERM, h->term);
  put_u32le(out + WAL_FRAME_OFF_CRC, h->crc);
  put_u64le(out + WAL_FRAME_OFF_GLOBAL_SEQ, h->global_seq);
}

// A result of 0 does not mean the frame is intact: the checksum is not compared here, since the
// payload and tag are needed for it. On a bad magic, version or length, `out` has already been
// filled.
int wal_frame_header_decode(const uint8_t* bytes, size_t len, WalFrameHeader* out) {
  if (bytes == nullptr || len < WAL_FRAME_HEADER_SIZE) return -1;
  WalFrameHeader h{};
  h.magic = get_u32le(bytes + WAL_FRAME_OFF_MAGIC);
  h.version = bytes[WAL_FRAME_OFF_VERSION];
  h.frame_type = bytes[WAL_FRAME_OFF_TYPE];
  h.lane = get_u16le(bytes + WAL_FRAME_OFF_LANE);
  h.batch_seq = get_u64le(bytes + WAL_FRAME_OFF_BATCH_SEQ);
  h.ledger_id = int32_t(get_u32le(bytes + WAL_FRAME_OFF_LEDGER_ID));
  h.count = get_u32le(bytes + WAL_FRAME_OFF_COUNT);
  h.payload_len = get_u32le(bytes + WAL_FRAME_OFF_PAYLOAD_LEN);
  h.term = get_u64le(bytes + WAL_FRAME_OFF_TERM);
  h.crc = get_u32le(bytes + WAL_FRAME_OFF_CRC);
  h.global_seq = get_u64le(bytes + WAL_FRAME_OFF_GLOBAL_SEQ);
  if (out != nullptr) *out = h;
  if (h.magic != WAL_FRAME_MAGIC || h.version != WAL_FORMAT_VERSION) return -1;
  if (h.payload_len > WAL_READ_PAYLOAD_MAX) return -1;
  return 0;
}

// Rounds header, payload and tag up to a multiple of WAL_FRAME_ALIGN. If the alignment were 512, a
// 100-byte payload with a 16-byte tag would give 56 + 100 + 16 = 172, and 683 / 512 * 512 = 512.
// The 64-bit sum keeps a large payload_len from wrapping.
uint64_t wal_frame_aligned_size(uint32_t payload_len, uint32_t tag_len) {
  uint64_t content = uint64_t(WAL_FRAME_HEADER_SIZE) + payload_len + tag_len;
  return (content + WAL_FRAME_ALIGN - 1) / WAL_FRAME_ALIGN * WAL_FRAME_ALIGN;
}

// The header's checksum field counts as zero whatever it holds, so the same call serves to produce
// a sum and to check a stored one.
uint32_t crc32_frame_bytes(const uint8_t header[WAL_FRAME_HEADER_SIZE], const uint8_t* payload, uint32_t payload_len,
                           const uint8_t* tag, uint32_t tag_len) {
  uint8_t h[WAL_FRAME_HEADER_SIZE];
  memcpy(h, header, WAL_FRAME_HEADER_SIZE);
  memset(h + WAL_FRAME_OFF_CRC, 0, 4);
  // The running state passes uninverted from piece to piece and is inverted once at the end,
  // giving the sum of the pieces laid end to end.
  uint32_t state = wal_crc32_continue(0xFFFFFFFFu, h, WAL_FRAME_HEADER_SIZE);
  if (payload_len > 0 && payload != nullptr) state = wal_crc32_continue(state, payload, payload_len);
  if (tag_len > 0 && tag != nullptr) state = wal_crc32_continue(state, tag, tag_len);
  return state ^ 0xFFFFFFFFu;
}

// Each mixing step is reversible modulo 2^64, so with one segment id different terms give
// different numbers, and with one term different ids do too.
uint64_t wal_seal_number_a(uint64_t term, uint64_t segment_id) {
  uint64_t z = term + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z ^ segment_id;
}

const char* wal_backend_name(uint32_t value) {
  switch (value) {
    case WAL_BACKEND_AUTO: return "auto";
    case WAL_BACKEND_SYNC: return "sync";
    case WAL_BACKEND_IO_URING: return "io_uring";
    default: return "unknown";
  }
}

// Any value other than the two modes reads as "off", not "unknown".
const char* wal_dio_mode_name(uint32_t value) {
  switch (value) {
    case WAL_DIO_O_DIRECT: return "o_direct";
    case WAL_DIO_F_NOCACHE: return "f_nocache";
    default: return "off";
  }
}

const char* wal_dio_fallback_name(uint32_t value) {
  // Indexed directly by the fallback value, so the order is part of the meaning: 0 gives "none", 8
  // gives "auto_not_linux", and 9 or more gives "unknown".
  static const char* const names[] = {"none",           "unsupported_platform", "open_failed",
                                      "probe_write_failed", "not_block_device_fs", "alignment_unusable",
                                      "write_einval",   "no_memory",            "auto_not_linux"};
  return value < sizeof(names) / sizeof(names[0]) ? names[value] : "unknown";
}
