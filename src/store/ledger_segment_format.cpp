// History segment file format: the 256-byte header codec, its CRC and refusal rule, the record CRC, file names
// and the probe for segment files this build refuses.
// Invariant: decoders treat every byte as hostile; only version 4 is read or written.
// Callers: the segment directory (boot scan, sealing, spares) and the engine's open (probe).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ledger_crc32.h"
#include "store/ledger_segment_internal.h"
#include "foundation/ledger_endian.h"

using namespace seg;

// The accessors read the raw bytes without a null or CRC check, so run txn_record_verify first
// when the record's origin is in doubt.
uint64_t txn_record_batch_seq(const TxnSegmentRecord* r) { return get_u64le(r->bytes + TxnSegmentRecord::BATCH_SEQ); }
uint32_t txn_record_item_index(const TxnSegmentRecord* r) {
  return get_u32le(r->bytes + TxnSegmentRecord::ITEM_INDEX);
}
uint64_t txn_record_timestamp(const TxnSegmentRecord* r) { return get_u64le(r->bytes + TxnSegmentRecord::TIMESTAMP); }

// The four CRC bytes are summed as zeros, so the result is the same before and after the field is
// filled in. Feeding the bytes before the field, four zeros and the bytes after it avoids copying
// the record. A null record yields 0.
uint32_t txn_record_crc32(const TxnSegmentRecord* record) {
  if (!record) return 0;
  static const uint8_t zero[4] = {0, 0, 0, 0};
  // The running state is the raw CRC register, so this function supplies both the all-ones start
  // and the final inversion itself.
  uint32_t state = wal_crc32_continue(0xFFFFFFFFu, record->bytes, TxnSegmentRecord::CRC);
  state = wal_crc32_continue(state, zero, 4);
  state = wal_crc32_continue(state, record->bytes + TxnSegmentRecord::CRC + 4,
                             TxnSegmentRecord::SIZE - TxnSegmentRecord::CRC - 4);
  return state ^ 0xFFFFFFFFu;
}

uint32_t crc32_record(const TxnSegmentRecord* record) { return txn_record_crc32(record); }

// Returns 0 for a match, the opposite sense of segment_header_verify, which returns 1 for a match
// and 0 for null or damage.
int txn_record_verify(const TxnSegmentRecord* record) {
  if (!record) return -1;
  return get_u32le(record->bytes + TxnSegmentRecord::CRC) == txn_record_crc32(record) ? 0 : -1;
}

namespace {
// Works on a copy because the CRC field must count as zero while the caller's header stays
// untouched. The len argument selects how many leading bytes are covered and must not exceed
// SEGMENT_HEADER_BYTES.
uint32_t header_crc(const SegmentFileHeader* header, size_t len) {
  uint8_t copy[SEGMENT_HEADER_BYTES];
  memcpy(copy, header->bytes, SEGMENT_HEADER_BYTES);
  put_u32le(copy + SegmentHeaderOffsets::CRC, 0);
  return wal_crc32(copy, len);
}
}  // namespace

// Must be the last step after any field change. The bytes at ZERO_246 lie inside the summed range,
// so they are cleared before the sum, and the CRC field is zeroed first to match what header_crc
// recomputes.
void segment_header_finalize(SegmentFileHeader* header) {
  if (!header) return;
  put_u32le(header->bytes + SegmentHeaderOffsets::ZERO_246, 0);
  put_u32le(header->bytes + SegmentHeaderOffsets::CRC, 0);
  put_u32le(header->bytes + SegmentHeaderOffsets::CRC, wal_crc32(header->bytes, SEGMENT_HEADER_BYTES));
}

int segment_header_verify(const SegmentFileHeader* header) {
  if (!header) return 0;
  return header_crc(header, SEGMENT_HEADER_BYTES) == get_u32le(header->bytes + SegmentHeaderOffsets::CRC) ? 1 : 0;
}

// A result of 0 does not mean the header is valid, only that it is not recognised as another
// format; damage is left to segment_header_verify.
int segment_header_format_refused(const SegmentFileHeader* header) {
  if (!header) return 0;
  bool all_zero = true;
  for (size_t i = 0; i < SEGMENT_HEADER_BYTES; i++) {
    if (header->bytes[i] != 0) {
      all_zero = false;
      break;
    }
  }
  // A blank header carries no format at all. Without this exit its zero magic would reach the
  // comparison below and be reported as foreign.
  if (all_zero) return 0;
  if (get_u32le(header->bytes + SegmentHeaderOffsets::MAGIC) != SEGMENT_MAGIC) return 1;
  if (get_u32le(header->bytes + SegmentHeaderOffsets::VERSION) == SEGMENT_VERSION) return 0;
  // Another version is refused only when its CRC proves it is a whole header of another layout, not damage.
  uint32_t stored = get_u32le(header->bytes + SegmentHeaderOffsets::CRC);
  // Two coverages are tried: the first 252 bytes and all 256. A current header whose version field
  // was merely damaged should match neither, and so is not refused.
  return (stored == header_crc(header, 252) || stored == header_crc(header, SEGMENT_HEADER_BYTES)) ? 1 : 0;
}

// Clearing first gives the bytes outside any field a fixed value under the CRC. The crc member of
// f is ignored, since segment_header_finalize computes it.
void segment_header_encode(const SegmentHeaderFields* f, SegmentFileHeader* header) {
  memset(header->bytes, 0, SEGMENT_HEADER_BYTES);
  uint8_t* p = header->bytes;
  put_u32le(p + SegmentHeaderOffsets::MAGIC, f->magic);
  put_u32le(p + SegmentHeaderOffsets::VERSION, f->version);
  put_u64le(p + SegmentHeaderOffsets::SEGMENT_ID, f->segment_id);
  put_u64le(p + SegmentHeaderOffsets::LOWEST_SEQ, f->lowest_seq);
  put_u64le(p + SegmentHeaderOffsets::HIGHEST_SEQ, f->highest_seq);
  put_u32le(p + SegmentHeaderOffsets::COUNT, f->count);
  p[SegmentHeaderOffsets::FLAGS] = f->flags;
  put_u32le(p + SegmentHeaderOffsets::PREFIX, f->prefix);
  p[SegmentHeaderOffsets::STAMP] = f->stamp;
  p[SegmentHeaderOffsets::UNSORTED] = f->unsorted;
  segment_header_finalize(header);
}

// Copies the fields as stored, including crc, and checks nothing; magic, version and CRC have to
// be judged separately.
void segment_header_decode(const SegmentFileHeader* header, SegmentHeaderFields* f) {
  const uint8_t* p = header->bytes;
  f->magic = get_u32le(p + SegmentHeaderOffsets::MAGIC);
  f->version = get_u32le(p + SegmentHeaderOffsets::VERSION);
  f->segment_id = get_u64le(p + SegmentHeaderOffsets::SEGMENT_ID);
  f->lowest_seq = get_u64le(p + SegmentHeaderOffsets::LOWEST_SEQ);
  f->highest_seq = get_u64le(p + SegmentHeaderOffsets::HIGHEST_SEQ);
  f->count = get_u32le(p + SegmentHeaderOffsets::COUNT);
  f->crc = get_u32le(p + SegmentHeaderOffsets::CRC);
  f->flags = p[SegmentHeaderOffsets::FLAGS];
  f->prefix = get_u32le(p + SegmentHeaderOffsets::PREFIX);
  f->stamp = p[SegmentHeaderOffsets::STAMP];
  f->unsorted = p[SegmentHeaderOffsets::UNSORTED];
}

// The width of eight is a minimum: id 42 gives 00000042.seg, and an id of nine digits gives a
// longer name. The return value is snprintf's, so a result of size or more means the path was cut.
int segment_file_path(const char* dir_path, uint64_t segment_id, char* buf, size_t size) {
  return snprintf(buf, size, "%s/%08llu%s", dir_path, static_cast<unsigned long long>(segment_id), ".seg");
}

// Stops at the first refused file in readdir order, so which one is reported is not defined when
// there are several. The outputs are written only when 1 is returned, and a directory that cannot
// be opened gives 0.
int segment_dir_probe_unsupported(const char* dir_path, char* text, size_t text_size, uint32_t* magic_out,
                                  uint32_t* version_out) {
  if (!dir_path || dir_path[0] == '\0') return 0;
  DIR* d = opendir(dir_path);
  if (!d) return 0;
  int found = 0;
  while (struct dirent* de = readdir(d)) {
    if (!strstr(de->d_name, ".seg")) continue;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir_path, de->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    SegmentFileHeader header;
    int got = read_full(fd, header.bytes, SEGMENT_HEADER_BYTES, 0);
    close(fd);
    // A failed or short read leaves too little to judge the format by, so the file is passed over.
    if (got != static_cast<int>(SEGMENT_HEADER_BYTES)) continue;
    if (!segment_header_format_refused(&header)) continue;
    if (text && text_size > 0) snprintf(text, text_size, "%s", path);
    if (magic_out) *magic_out = get_u32le(header.bytes + SegmentHeaderOffsets::MAGIC);
    if (version_out) *version_out = get_u32le(header.bytes + SegmentHeaderOffsets::VERSION);
    found = 1;
    break;
  }
  closedir(d);
  return found;
}
