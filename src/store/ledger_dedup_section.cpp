// Dedup section format (version 3 written, 1 to 3 read), the in-memory writer, and every loader: into a
// partition index, as batches to a callback, the overflow check, the coverage and deadline peeks, and the
// streamed load from a snapshot file region.
// Invariant: header, row CRC and shape are verified before any row is used; a deadline failure only raises
// the uncovered value; leaked-reserve rows are never inserted or handed out.
// Callers: snapshot writers (serialize), boot recovery and snapshot install (loads).
#include "store/ledger_dedup_section.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_mem_plan.h"
#include "store/ledger_pidx_internal.h"

namespace {

// Rows handed to the callback per call on the in-memory path. 2,500 surviving rows arrive as
// 1,024, 1,024 and 452.
constexpr uint32_t LOAD_BATCH = 1024;
// Rows per batch in the streamed load. It also sizes the row, deadline and image buffers there, so
// raising it raises the memory used for the second read.
constexpr uint32_t STREAM_BATCH = 4096;
constexpr size_t READ_PIECE = 64 * 1024;
constexpr uint32_t MEM_PEAK_DEDUP_RAM = 9;

// A range test, so it depends on the numeric order of the phase constants: a phase numbered
// between PHASE_POSTED and PHASE_EXPIRED counts as final for the merge rules and the pending_only
// filter.
bool phase_final(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }

// An empty range gives 0 without touching the pointer. The streamed load reaches the same value,
// because a CRC state of 0xFFFFFFFF that saw no bytes inverts to 0, so both paths agree on a
// section with no rows.
uint32_t crc_of(const uint8_t* data, uint64_t len) { return len == 0 ? 0 : wal_crc32(data, size_t(len)); }

// The text names v3 as a constant, so only code that has already established version 3 may call
// this. Legacy sections are refused without it.
void log_malformed(const char* reason, uint64_t count, uint64_t len) {
  PIDX_LOG(LOG_LEVEL_ERROR, "dedup_section_malformed",
           "[pidx_store] dedup section (v%u) refused: %s (count=%llu, len=%llu); the set is not loaded and the "
           "installer resolves dedup-uncovered",
           3u, reason, (unsigned long long)count, (unsigned long long)len);
}

}  // namespace

// Fields are packed without padding: id at 0, status at 32, phase at 33, seq at 34, index_in_frame
// at 42, ending at byte 46. The numbers are little endian, so the bytes do not depend on the host.
// The decoder uses the same offsets and both must change together.
void dedup_row_encode(const DedupSectionRow& row, uint8_t out[DEDUP_ROW_STRIDE]) {
  memcpy(out, row.id, 32);
  out[32] = row.status;
  out[33] = row.phase;
  put_u64le(out + 34, row.seq);
  put_u32le(out + 42, row.index_in_frame);
}

void dedup_row_decode(const uint8_t in[DEDUP_ROW_STRIDE], DedupSectionRow* row) {
  memcpy(row->id, in, 32);
  row->status = in[32];
  row->phase = in[33];
  row->seq = get_u64le(in + 34);
  row->index_in_frame = get_u32le(in + 42);
}

// Each row costs 54 bytes: the 46 that the row encoder fills plus an 8-byte deadline, so 3 rows
// add 162 bytes to the header. A result of 0 means too many rows, since even an empty section has
// a header.
uint64_t pidx_dedup_blob_len(uint64_t rows) {
  if (rows > DEDUP_MAX_ROWS) return 0;
  return DEDUP_SECTION_HEADER + 54 * rows;
}

void pidx_dedup_hdr_encode(uint8_t out[DEDUP_SECTION_HEADER], uint64_t rows, uint64_t coverage_seq, uint32_t rows_crc,
                           uint32_t deadlines_crc) {
  // Clearing first leaves the reserved bytes 32 to 43 at zero, and the decoder refuses a header
  // where they are set.
  memset(out, 0, DEDUP_SECTION_HEADER);
  put_u32le(out + 0, DEDUP_SECTION_MAGIC);
  put_u16le(out + 4, 3);
  put_u16le(out + 6, DEDUP_ROW_STRIDE);
  put_u64le(out + 8, rows);
  put_u64le(out + 16, coverage_seq);
  put_u32le(out + 24, rows_crc);
  put_u32le(out + 28, deadlines_crc);
  // Written last because it covers the 44 bytes before it. A field changed after this point would
  // make the header fail its own check.
  put_u32le(out + 44, wal_crc32(out, 44));
}

// Works from a prefix: available is how many bytes buf really holds, while section_len is the size
// of the whole section. That lets the streamed load judge the header before reading the rest. Rows
// are not checked here; callers must still compare rows_crc.
int pidx_dedup_hdr_decode(const uint8_t* buf, size_t available, uint64_t section_len, DedupHeaderDecoded* out) {
  if (buf == nullptr || available < 16 || out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  if (get_u32le(buf) != DEDUP_SECTION_MAGIC) return -1;
  uint32_t version = get_u16le(buf + 4);
  uint32_t stride = get_u16le(buf + 6);
  if (version == 3) {
    if (available < DEDUP_SECTION_HEADER || section_len < DEDUP_SECTION_HEADER) {
      log_malformed("truncated header", 0, section_len);
      return -1;
    }
    uint64_t count = get_u64le(buf + 8);
    const char* reason = nullptr;
    // The CRC comes first so that the later tests judge fields known to be intact. The count limit
    // comes before the length test because pidx_dedup_blob_len answers 0 above that limit.
    if (wal_crc32(buf, 44) != get_u32le(buf + 44))
      reason = "header CRC mismatch";
    else if (stride != DEDUP_ROW_STRIDE)
      reason = "unknown entry stride";
    else if (get_u64le(buf + 32) != 0 || get_u32le(buf + 40) != 0)
      reason = "reserved header field set";
    else if (count > DEDUP_MAX_ROWS)
      reason = "count overflows the section size";
    else if (section_len != pidx_dedup_blob_len(count))
      reason = "length is not the one the count implies";
    if (reason != nullptr) {
      log_malformed(reason, count, section_len);
      return -1;
    }
    out->version = 3;
    out->stride = stride;
    out->header_len = DEDUP_SECTION_HEADER;
    out->row_count = count;
    out->coverage_seq = get_u64le(buf + 16);
    out->rows_crc = get_u32le(buf + 24);
    out->deadlines_crc = get_u32le(buf + 28);
    return 0;
  }
  // Versions 1 and 2 have no header CRC, so only the version, stride and size can be tested before
  // the rows themselves are verified.
  if (version != 1 && version != 2) return -1;
  if (stride != DEDUP_ROW_STRIDE && stride != DEDUP_ROW_STRIDE_SHORT) return -1;
  // Version 2 appended an 8-byte coverage_seq at offset 16 to the 16-byte version 1 header, so the
  // rows start 8 bytes later.
  uint32_t header_len = version == 2 ? 24 : 16;
  if (available < header_len) return -1;
  uint64_t count = get_u32le(buf + 8);
  // Only a lower bound, unlike the exact length demanded of version 3, because a legacy section
  // may carry an expiry trailer after its rows. For version 2 with 10 rows of 46 bytes the minimum
  // is 24 + 460 = 484.
  if (section_len < header_len + uint64_t(stride) * count) return -1;
  out->version = version;
  out->stride = stride;
  out->header_len = header_len;
  out->row_count = count;
  // A version 1 header has no coverage field, so 0 is reported. deadlines_crc also stays 0 from
  // the memset for both legacy versions.
  out->coverage_seq = version == 2 ? get_u64le(buf + 16) : 0;
  out->rows_crc = get_u32le(buf + 12);
  return 0;
}

// Has two levels of failure. A bad header or bad rows give -1 and null pointers; bad deadlines
// still give 0, with usable rows and a null deadlines pointer. Callers must therefore test that
// pointer as well as the return code. Both pointers lead into section and live only as long as it
// does.
int pidx_dedup_v3_parse_ram(const uint8_t* section, uint64_t len, DedupHeaderDecoded* out, const uint8_t** rows_out,
                            const uint8_t** deadlines_out) {
  if (rows_out != nullptr) *rows_out = nullptr;
  if (deadlines_out != nullptr) *deadlines_out = nullptr;
  DedupHeaderDecoded h;
  // The header is decoded from at most 48 bytes, while the full len goes in as the section size,
  // so the exact length test has passed before the row and deadline pointers are formed.
  if (pidx_dedup_hdr_decode(section, size_t(len < 48 ? len : 48), len, &h) != 0 || h.version != 3) return -1;
  const uint8_t* rows = section + DEDUP_SECTION_HEADER;
  const uint8_t* deadlines = rows + DEDUP_ROW_STRIDE * h.row_count;
  if (crc_of(rows, DEDUP_ROW_STRIDE * h.row_count) != h.rows_crc) {
    log_malformed("entries CRC mismatch", h.row_count, len);
    return -1;
  }
  // Checked apart from the rows so that damage to the deadlines alone does not discard the
  // identities.
  bool deadlines_ok = crc_of(deadlines, DEDUP_DEADLINE_BYTES * h.row_count) == h.deadlines_crc;
  if (!deadlines_ok)
    PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_section_bad",
             "[pidx_store] dedup deadlines CRC mismatch over %llu deadline(s); the set is treated as incomplete "
             "(dedup-uncovered)",
             (unsigned long long)h.row_count);
  if (out != nullptr) *out = h;
  if (rows_out != nullptr) *rows_out = rows;
  if (deadlines_out != nullptr) *deadlines_out = deadlines_ok ? deadlines : nullptr;
  return 0;
}

// Checks the trailer of a legacy section: magic, count and CRC in the first 12 bytes of a 16-byte
// header, then one 8-byte deadline per row. On any failure it returns -1 with a null pointer and
// leaves the verdict on the rows to the caller. rows_end must be the offset just past the rows.
int pidx_dedup_exp_state(const uint8_t* section, uint64_t len, uint64_t rows_end, uint64_t row_count,
                         const uint8_t** deadlines_out) {
  if (deadlines_out != nullptr) *deadlines_out = nullptr;
  uint64_t trailing = len > rows_end ? len - rows_end : 0;
  // Three rows need 16 + 24 = 40 trailing bytes. Extra bytes beyond that are accepted. This test
  // must precede the reads below, which would otherwise run past the section.
  uint64_t need = 16 + 8 * row_count;
  if (trailing < need) {
    PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_section_bad",
             "[pidx_store] dedup expiry section TRUNCATED: %llu trailing byte(s), need %llu for %u deadline(s); the set "
             "is treated as incomplete (dedup-uncovered)",
             (unsigned long long)trailing, (unsigned long long)need, uint32_t(row_count));
    return -1;
  }
  const uint8_t* t = section + rows_end;
  uint32_t magic = get_u32le(t);
  if (magic != DEDUP_EXPIRY_MAGIC) {
    PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_section_bad",
             "[pidx_store] %llu trailing byte(s) after the dedup entries are not a DEXP section (magic=0x%08x); the set "
             "is treated as incomplete (dedup-uncovered)",
             (unsigned long long)trailing, magic);
    return -1;
  }
  uint32_t count = get_u32le(t + 4);
  // Deadlines are matched to rows by position alone, so a different count would make the pairing
  // meaningless.
  if (count != row_count) {
    PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_section_bad",
             "[pidx_store] DEXP count %u != entry count %u; the set is treated as incomplete (dedup-uncovered)", count,
             uint32_t(row_count));
    return -1;
  }
  uint32_t want = get_u32le(t + 8);
  uint32_t have = crc_of(t + 16, 8 * row_count);
  if (have != want) {
    PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_section_bad",
             "[pidx_store] DEXP CRC mismatch (have=0x%08x want=0x%08x) over %u deadline(s); the set is treated as "
             "incomplete (dedup-uncovered)",
             have, want, uint32_t(row_count));
    return -1;
  }
  if (deadlines_out != nullptr) *deadlines_out = t + 16;
  return 0;
}

// ---- in-memory writer ----

int pidx_store_serialize_dedup_ex_exp(PartitionIndex* index, const DedupSectionRow* extra_rows,
                                      const uint64_t* extra_deadlines, uint64_t extra_count, uint64_t coverage_seq,
                                      uint8_t** out, uint64_t* out_len) {
  // On success the caller owns *out and releases it with pidx_dedup_free. On failure *out stays
  // null and *out_len stays 0.
  if (out == nullptr || out_len == nullptr) return -1;
  *out = nullptr;
  *out_len = 0;
  if (extra_count > 0 && (extra_rows == nullptr || extra_deadlines == nullptr)) return -1;
  // First of two passes. It only counts, taking one slab lock at a time, so the index may change
  // before the second pass copies the rows. Planned is therefore the size of the buffers, and
  // written is the number that ends up in the header.
  uint64_t planned = 0;
  bool have_index = index != nullptr && index->slabs != nullptr;
  if (have_index) {
    for (uint32_t p = 0; p < index->partition_count; ++p) {
      partition_lock(&index->slabs[p]);
      planned += pidx_slab_used_locked(&index->slabs[p]);
      partition_unlock(&index->slabs[p]);
    }
  }
  planned += extra_count;
  // No rows and no coverage means there is nothing to record: success with a null buffer. With a
  // non-zero coverage_seq a section consisting of just the header is still written, so that the
  // value is kept.
  if (planned == 0 && coverage_seq == 0) {
    pidx_dexp_write_succeeded(0, false);
    return 0;
  }
  // A length of 0 means the row limit was exceeded. Passing both tests also bounds planned, which
  // keeps the deadline array's size multiplication in range.
  uint64_t bytes = pidx_dedup_blob_len(planned);
  if (bytes == 0 || bytes > DEDUP_RAM_MAX_BYTES) return -1;
  uint8_t* section = static_cast<uint8_t*>(malloc(size_t(bytes)));
  if (section == nullptr) {
    pidx_dexp_write_failed(0, "no memory for the dedup blob");
    return -1;
  }
  ledger_mem_note_peak(MEM_PEAK_DEDUP_RAM, bytes);
  // Deadlines wait in their own array because their place in the section is not known until the
  // last row has been written.
  uint64_t* deadlines = nullptr;
  if (planned > 0) {
    deadlines = static_cast<uint64_t*>(malloc(size_t(planned) * sizeof(uint64_t)));
    if (deadlines == nullptr) {
      free(section);
      PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_alloc_failed",
               "[pidx_store] no memory for %llu dedup deadline(s); the dedup blob is not written (retried next cycle)",
               (unsigned long long)planned);
      pidx_dexp_write_failed(0, "no memory for the deadline array");
      return -1;
    }
  }
  uint8_t* rows = section + DEDUP_SECTION_HEADER;
  uint64_t written = 0;
  if (have_index) {
    // The written < planned tests here and in the loops below keep every write inside the buffers
    // if the index grew after the count.
    for (uint32_t p = 0; p < index->partition_count && written < planned; ++p) {
      PartitionSlab* slab = &index->slabs[p];
      partition_lock(slab);
      uint32_t used = pidx_slab_used_locked(slab);
      if (used == 0) {
        partition_unlock(slab);
        continue;
      }
      // The live entries are copied while the lock is held, and encoding runs after it is
      // released. used is read under the same hold, so the copy has room for every live entry. The
      // lock must be dropped before each early exit.
      auto* copy = static_cast<PartitionEntry*>(malloc(size_t(used) * sizeof(PartitionEntry)));
      if (copy == nullptr) {
        partition_unlock(slab);
        free(section);
        free(deadlines);
        pidx_dexp_write_failed(0, "no memory for a slab copy");
        return -1;
      }
      uint32_t n = pidx_slab_copy_live_locked(slab, copy, used);
      partition_unlock(slab);
      for (uint32_t i = 0; i < n && written < planned; ++i) {
        DedupSectionRow r;
        memcpy(r.id, copy[i].id, 32);
        r.status = copy[i].kind;
        r.phase = copy[i].phase;
        r.seq = copy[i].seq;
        // The signed result is stored as its 32 raw bits. image_from_row and insert_row cast it
        // back, so a negative value survives the round trip.
        r.index_in_frame = uint32_t(copy[i].result);
        dedup_row_encode(r, rows + written * DEDUP_ROW_STRIDE);
        deadlines[written] = copy[i].deadline;
        ++written;
      }
      free(copy);
    }
  }
  for (uint64_t i = 0; i < extra_count && written < planned; ++i) {
    dedup_row_encode(extra_rows[i], rows + written * DEDUP_ROW_STRIDE);
    deadlines[written] = extra_deadlines[i];
    ++written;
  }
  // Placed after the rows actually written, since readers find the deadlines from the count in the
  // header. With 10 planned and 8 written they start 8 * 46 = 368 bytes into the row area, not
  // 460.
  uint8_t* dl = rows + written * DEDUP_ROW_STRIDE;
  for (uint64_t i = 0; i < written; ++i)
    put_u64le(dl + i * 8, deadlines[i]);
  free(deadlines);
  // The header goes in last because it needs the final count and both CRCs. The reported length
  // also follows written, as the decoder demands an exact match.
  pidx_dedup_hdr_encode(section, written, coverage_seq, crc_of(rows, written * DEDUP_ROW_STRIDE),
                        crc_of(dl, written * 8));
  *out = section;
  *out_len = pidx_dedup_blob_len(written);
  pidx_dexp_write_succeeded(0, planned > 0);
  return 0;
}

int pidx_store_serialize_dedup(PartitionIndex* index, uint64_t coverage_seq, uint8_t** out, uint64_t* out_len) {
  return pidx_store_serialize_dedup_ex_exp(index, nullptr, nullptr, 0, coverage_seq, out, out_len);
}

int pidx_store_serialize_dedup_ex(PartitionIndex* index, const DedupSectionRow* extra_rows, uint64_t extra_count,
                                  uint64_t coverage_seq, uint8_t** out, uint64_t* out_len) {
  return pidx_store_serialize_dedup_ex_exp(index, extra_rows, nullptr, extra_count, coverage_seq, out, out_len);
}

void pidx_dedup_free(uint8_t* buffer) { free(buffer); }

// ---- loads of a section in memory ----

namespace {

// A borrowed view: rows and deadlines point into the caller's buffer, which must outlive it.
// uncovered is the coverage_seq from the header, or 1 where that is 0 and the expected deadlines
// could not be verified.
struct DedupView {
  DedupHeaderDecoded h{};
  const uint8_t* rows = nullptr;
  const uint8_t* deadlines = nullptr;  // null when absent or not verified
  uint64_t uncovered = 0;
};

// Verifies a section held in memory: 0 with the view, -1 when it must not be used.
int dedup_view(const uint8_t* section, uint64_t len, DedupView* v) {
  if (section == nullptr || len < 16) return -1;
  if (get_u32le(section) == DEDUP_SECTION_MAGIC && get_u16le(section + 4) == 3) {
    if (pidx_dedup_v3_parse_ram(section, len, &v->h, &v->rows, &v->deadlines) != 0) return -1;
    v->uncovered = v->h.coverage_seq;
    // Bad deadlines must not look like full coverage, so 0 becomes 1. A value that is already
    // non-zero is kept: 500 stays 500.
    if (v->uncovered == 0 && v->h.row_count > 0 && v->deadlines == nullptr) v->uncovered = 1;
    return 0;
  }
  if (pidx_dedup_hdr_decode(section, size_t(len), len, &v->h) != 0) return -1;
  v->rows = section + v->h.header_len;
  uint64_t rows_bytes = uint64_t(v->h.stride) * v->h.row_count;
  // Legacy rows are checked here because the header decoder leaves them unverified. With no rows
  // the stored CRC is not consulted.
  if (v->h.row_count > 0 && wal_crc32(v->rows, size_t(rows_bytes)) != v->h.rows_crc) return -1;
  v->uncovered = v->h.coverage_seq;
  uint64_t rows_end = v->h.header_len + rows_bytes;
  // Trailing bytes are examined only behind full-size rows. Without any, the section simply has no
  // deadlines and uncovered is not raised.
  if (v->h.stride == DEDUP_ROW_STRIDE && len > rows_end) {
    if (pidx_dedup_exp_state(section, len, rows_end, v->h.row_count, &v->deadlines) != 0 && v->uncovered == 0)
      v->uncovered = 1;
  }
  return 0;
}

// Expects i below row_count. Short rows hold only id, status and phase, so their seq and
// index_in_frame come back as 0. The deadline is 0 whenever the view has no verified ones.
DedupSectionRow view_row(const DedupView& v, uint64_t i, uint64_t* deadline) {
  DedupSectionRow r{};
  const uint8_t* raw = v.rows + i * v.h.stride;
  if (v.h.stride == DEDUP_ROW_STRIDE) {
    dedup_row_decode(raw, &r);
  } else {
    memcpy(r.id, raw, 32);
    r.status = raw[32];
    r.phase = raw[33];
  }
  *deadline = v.deadlines != nullptr ? get_u64le(v.deadlines + i * 8) : 0;
  return r;
}

// PRESIZE counts rows per partition without storing them, BATCH passes entry images to the
// callback, and INSERT merges rows into the slabs under their locks.
enum class CoreMode { PRESIZE, BATCH, INSERT };

// PRESIZE needs presize set and BATCH needs callback set; dedup_core does not check either. A
// route_count of 0 takes the index's own partition count, and an upto of 0 switches the seq filter
// off.
struct CoreArgs {
  PartitionIndex* index = nullptr;
  uint32_t route_count = 0;
  uint64_t upto = 0;
  CoreMode mode = CoreMode::INSERT;
  PidxPresize* presize = nullptr;
  bool pending_only = false;
  DedupBatchFn callback = nullptr;
  void* user = nullptr;
};

void image_from_row(const DedupSectionRow& r, uint64_t deadline, PartitionEntry* e) {
  memset(e, 0, sizeof(*e));
  memcpy(e->id, r.id, 32);
  e->deadline = deadline;
  e->seq = r.seq;
  e->result = int32_t(r.index_in_frame);
  e->kind = r.status;
  e->phase = r.phase;
  e->state = PARTITION_SLOT_USED;
}

// Merges one row under the slab lock. The higher seq wins; at equal seq a final phase replaces one
// that is not final. Against a resident entry at seq 40 in a final phase, a non-final row at 40
// changes nothing, while one at 41 replaces it. Older rows are ignored, so duplicate ids in a
// section do not move an entry backwards.
void insert_row(PartitionIndex* index, uint32_t p, const DedupSectionRow& r, uint64_t deadline, uint64_t* failed) {
  PartitionSlab* slab = &index->slabs[p];
  partition_lock(slab);
  PartitionEntry* e = partition_probe(index, r.id, p);
  if (e == nullptr) {
    // A failed insert is counted rather than ending the walk, so the log can report how many
    // identities did not fit.
    if (partition_insert(index, r.id, p, r.status, r.phase, 0, 0, deadline, r.seq, int32_t(r.index_in_frame)) != 0)
      ++*failed;
  } else if (e->seq < r.seq || (e->seq == r.seq && phase_final(r.phase) && !phase_final(e->phase))) {
    if (partition_update_slot(index, r.id, p, r.phase, 0, 0, r.seq, int32_t(r.index_in_frame), deadline) == 0) {
      // Looked up again after the update instead of relying on the earlier pointer. kind is not
      // among the update's arguments, so it is set here, still under the lock.
      e = partition_probe(index, r.id, p);
      if (e != nullptr) {
        if (deadline != 0) e->deadline = deadline;
        e->kind = r.status;
      }
    }
  } else if (e->seq == r.seq && !phase_final(r.phase)) {
    // Same seq and both sides still open: the row can only supply a deadline that the resident
    // entry lacks. A deadline already present is kept.
    if (e->deadline == 0 && deadline != 0 && !phase_final(e->phase)) e->deadline = deadline;
  }
  partition_unlock(slab);
}

// The common walk of every in-memory load: routing, upto filter, leaked-reserve scrub, then the mode's step.
int dedup_core(const DedupView& v, const CoreArgs& a) {
  PartitionIndex* index = a.index;
  const uint32_t route = a.route_count != 0 ? a.route_count : (index != nullptr ? index->partition_count : 0);
  // The routing count must be a power of two, and 0 is refused. Without an index and without a
  // route_count the count is 0 and ends here.
  if (route == 0 || (route & (route - 1)) != 0) return -1;
  const bool has_seq = v.h.stride == DEDUP_ROW_STRIDE;
  uint64_t leaked = 0, failed = 0;
  std::vector<PartitionEntry> batch;
  if (a.mode == CoreMode::BATCH) batch.reserve(LOAD_BATCH);
  for (uint64_t i = 0; i < v.h.row_count; ++i) {
    uint64_t deadline = 0;
    DedupSectionRow r = view_row(v, i, &deadline);
    uint32_t p = pidx_partition_of(r.id, route);
    // The route may have more partitions than the index holds. Rows that map beyond the index are
    // skipped and not counted as failures.
    if (index == nullptr || p >= index->partition_count) continue;
    // Keeps rows up to and including upto. Short rows carry no seq, so the filter cannot apply to
    // them and they pass.
    if (a.upto != 0 && has_seq && r.seq > a.upto) continue;
    if (pidx_is_leaked_reserve(r.phase, r.status, r.seq)) {
      ++leaked;
      continue;
    }
    switch (a.mode) {
      case CoreMode::PRESIZE:
        // With pending_only, rows in a final phase are left out of the projected room.
        if (!(a.pending_only && phase_final(r.phase))) a.presize->add_to(index, p, r.id);
        break;
      case CoreMode::BATCH: {
        PartitionEntry e;
        image_from_row(r, deadline, &e);
        batch.push_back(e);
        // A non-zero callback result ends the load at once, but batches delivered earlier are not
        // taken back. The buffer is cleared and reused, so the callback may not keep the pointer
        // after it returns.
        if (batch.size() == LOAD_BATCH) {
          if (a.callback(a.user, batch.data(), uint32_t(batch.size())) != 0) return -1;
          batch.clear();
        }
        break;
      }
      case CoreMode::INSERT:
        insert_row(index, p, r, deadline, &failed);
        break;
    }
  }
  if (a.mode == CoreMode::BATCH && !batch.empty() && a.callback(a.user, batch.data(), uint32_t(batch.size())) != 0)
    return -1;
  // A load can walk the same section twice, first for sizing and then for real. Skipping the note
  // in the sizing walk keeps leaked rows from being reported twice.
  if (a.mode != CoreMode::PRESIZE) pidx_leaked_reserve_note("snapshot dedup set", leaked);
  // Tested after the full walk. Rows that did fit remain in the index even though the load returns
  // -1.
  if (failed > 0) {
    PIDX_LOG(LOG_LEVEL_ERROR, "dedup_load_insert_full",
             "[pidx_store] %llu of %llu inherited identities did not fit the resident dedup index (idem_slab_max_slots); "
             "the set is refused as incomplete",
             (unsigned long long)failed, (unsigned long long)v.h.row_count);
    return -1;
  }
  return 0;
}

// Runs dedup_core up to twice over one verified view: once to size the slabs, then to insert or to
// hand out batches. uncovered_out receives the view's value only after both walks succeed. A null
// or empty section is a success with 0 uncovered, while a section that is refused reports 1.
int load_in_memory(PartitionIndex* index, uint32_t partition_count, const uint8_t* section, uint64_t len,
                   uint64_t* uncovered_out, uint64_t upto, DedupBatchFn callback, void* user, bool batches) {
  if (uncovered_out != nullptr) *uncovered_out = 0;
  if (batches && callback == nullptr) return -1;
  if (section == nullptr || len == 0) return 0;
  auto fail = [&]() {
    if (uncovered_out != nullptr) *uncovered_out = 1;
    return -1;
  };
  if (len < 16 || index == nullptr) return fail();
  DedupView v;
  if (dedup_view(section, len, &v) != 0) return fail();
  CoreArgs a;
  a.index = index;
  a.route_count = partition_count;
  a.upto = upto;
  // Sizing is an optional step: if the presize table could not be set up, the load goes on without
  // it. It runs before any row is stored or handed out, so a failure here leaves no partial load.
  if (index->slabs != nullptr) {
    PidxPresize presize;
    presize.init(index);
    if (presize.ok) {
      a.mode = CoreMode::PRESIZE;
      a.presize = &presize;
      a.pending_only = batches;
      if (dedup_core(v, a) != 0) return fail();
      presize.apply(index);
    }
  }
  a.presize = nullptr;
  a.pending_only = false;
  a.mode = batches ? CoreMode::BATCH : CoreMode::INSERT;
  a.callback = callback;
  a.user = user;
  if (dedup_core(v, a) != 0) return fail();
  if (uncovered_out != nullptr) *uncovered_out = v.uncovered;
  return 0;
}

// 0 and 1 give 1, 5 gives 8, 8 stays 8. v must not exceed 2^63, or no 64-bit power of two could
// reach it; the caller passes a row count that fits 32 bits.
uint64_t pow2_ceil(uint64_t v) {
  uint64_t p = 1;
  while (p < v)
    p <<= 1;
  return p;
}

uint64_t pow2_floor(uint64_t v) {
  if (v == 0) return 0;
  uint64_t p = 1;
  // Comparing with v / 2 instead of doubling p first avoids overflow for large v. For 12, p goes
  // 1, 2, 4, 8 and stops, as 8 is above 6.
  while (p <= v / 2)
    p <<= 1;
  return p;
}

}  // namespace

// Passing 0 as upto loads rows of every seq.
int pidx_store_load_dedup(PartitionIndex* index, uint32_t partition_count, const uint8_t* section, uint64_t len,
                          uint64_t* uncovered_out) {
  return load_in_memory(index, partition_count, section, len, uncovered_out, 0, nullptr, nullptr, false);
}

int pidx_store_load_dedup_upto(PartitionIndex* index, uint32_t partition_count, const uint8_t* section, uint64_t len,
                               uint64_t* uncovered_out, uint64_t upto_seq) {
  return load_in_memory(index, partition_count, section, len, uncovered_out, upto_seq, nullptr, nullptr, false);
}

// Rows go to the callback, yet the index is still required: it supplies the partition count for
// routing, and its slabs, when present, are sized for the rows that are not final.
int pidx_store_load_dedup_upto_batches(PartitionIndex* index, uint32_t partition_count, const uint8_t* section,
                                       uint64_t len, uint64_t* uncovered_out, uint64_t upto_seq, DedupBatchFn callback,
                                       void* user) {
  return load_in_memory(index, partition_count, section, len, uncovered_out, upto_seq, callback, user, true);
}

// A dry run of the sizing walk that inserts nothing. It returns 0 when the rows fit, 1 for the
// first partition that would overflow, with its number and row count, and -1 when the question
// cannot be answered, for instance on a section that fails verification.
int pidx_store_dedup_overflows_resident(PartitionIndex* index, uint32_t partition_count, const uint8_t* section,
                                        uint64_t len, uint64_t upto_seq, int pending_only, uint64_t* rows_out,
                                        uint32_t* partition_out) {
  if (rows_out != nullptr) *rows_out = 0;
  if (partition_out != nullptr) *partition_out = 0;
  if (index == nullptr || index->slabs == nullptr) return -1;
  if (section == nullptr || len == 0) return 0;
  if (len < 16) return -1;
  DedupView v;
  if (dedup_view(section, len, &v) != 0) return -1;
  PidxPresize presize;
  presize.init(index);
  if (!presize.ok) return -1;
  CoreArgs a;
  a.index = index;
  a.route_count = partition_count;
  a.upto = upto_seq;
  a.mode = CoreMode::PRESIZE;
  a.presize = &presize;
  a.pending_only = pending_only != 0;
  if (dedup_core(v, a) != 0) return -1;
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    // The counts form one flat table with presize.columns cells per partition, so partition 2 with
    // 16 columns starts at cell 32.
    const uint32_t* row = presize.counts.data() + size_t(p) * presize.columns;
    uint64_t rows = 0;
    for (uint32_t c = 0; c < presize.columns; ++c)
      rows += row[c];
    bool fits = true;
    partition_lock(slab);
    if (slab->sprigs == nullptr || slab->sprig_count == 0) {
      // A slab without sprigs has nowhere to put rows, so it fits only if none are routed to it.
      fits = rows == 0;
    } else {
      uint64_t projected = 0;
      for (uint32_t s = 0; s < slab->sprig_count && fits; ++s) {
        const PartitionSprig* sprig = &slab->sprigs[s];
        uint64_t counted = s < presize.columns ? row[s] : 0;
        uint64_t capacity = sprig->slots;
        // A sprig with no slots is treated as unable to take rows, whatever its cap.
        if (counted > 0 && capacity == 0) {
          fits = false;
          break;
        }
        // A sprig with enough slots keeps its size; otherwise growth goes to the next power of
        // two. With 64 slots, 100 rows and a cap of 200, it becomes 128, and the cap rounded down
        // is also 128, so it fits. 130 rows would need 256 and fail. A cap of 0 means no limit.
        if (capacity < counted) {
          capacity = pow2_ceil(counted);
          if (sprig->slot_cap != 0 && capacity > pow2_floor(sprig->slot_cap)) fits = false;
        }
        projected += capacity;
      }
      // Each sprig may fit on its own while their sum exceeds the slab's cap, so the total is
      // tested as well. Here too 0 means no limit.
      if (fits && slab->slot_cap != 0 && slab->slot_cap < projected) fits = false;
    }
    partition_unlock(slab);
    if (!fits) {
      if (rows_out != nullptr) *rows_out = rows;
      if (partition_out != nullptr) *partition_out = p;
      return 1;
    }
  }
  return 0;
}

// Reads the coverage without loading anything. Version 3 gets the full verification of dedup_view;
// for legacy sections the header and any expiry trailer are checked, but not the row CRC. Unlike
// the loaders, it returns -1 for an empty section, though still with 0 uncovered.
int pidx_store_dedup_peek_coverage(const uint8_t* section, uint64_t len, uint64_t* uncovered_out) {
  auto fail = [&]() {
    if (uncovered_out != nullptr) *uncovered_out = (section == nullptr || len == 0) ? 0 : 1;
    return -1;
  };
  if (section == nullptr || len == 0 || len < 16) return fail();
  DedupView v;
  if (get_u32le(section) == DEDUP_SECTION_MAGIC && get_u16le(section + 4) == 3) {
    if (dedup_view(section, len, &v) != 0) return fail();
  } else {
    if (pidx_dedup_hdr_decode(section, size_t(len), len, &v.h) != 0) return fail();
    v.uncovered = v.h.coverage_seq;
    uint64_t rows_end = v.h.header_len + uint64_t(v.h.stride) * v.h.row_count;
    if (v.h.stride == DEDUP_ROW_STRIDE && len > rows_end &&
        pidx_dedup_exp_state(section, len, rows_end, v.h.row_count, nullptr) != 0 && v.uncovered == 0)
      v.uncovered = 1;
  }
  if (uncovered_out != nullptr) *uncovered_out = v.uncovered;
  return 0;
}

// Answers 1 when no deadlines were lost, which includes sections that never carried any: an empty
// one, short rows, or legacy rows without a trailer. A section that cannot be decoded answers 0.
int pidx_store_dedup_exp_ok(const uint8_t* section, uint64_t len) {
  if (section == nullptr || len == 0) return 1;
  if (len < 16 || get_u32le(section) != DEDUP_SECTION_MAGIC) return 0;
  uint32_t version = get_u16le(section + 4);
  if (version == 3) {
    const uint8_t* deadlines = nullptr;
    DedupHeaderDecoded h;
    if (pidx_dedup_v3_parse_ram(section, len, &h, nullptr, &deadlines) != 0) return 0;
    // With no rows there is no deadline to lose, so a deadline CRC mismatch does not count against
    // an empty set.
    return (h.row_count == 0 || deadlines != nullptr) ? 1 : 0;
  }
  DedupHeaderDecoded h;
  if (pidx_dedup_hdr_decode(section, size_t(len), len, &h) != 0) return 0;
  if (h.stride != DEDUP_ROW_STRIDE) return 1;
  uint64_t rows_end = h.header_len + uint64_t(h.stride) * h.row_count;
  if (len <= rows_end) return 1;
  return pidx_dedup_exp_state(section, len, rows_end, h.row_count, nullptr) == 0 ? 1 : 0;
}

// ---- streamed load from a file region ----

namespace {

// The meaning of a depends on the kind: trailing bytes for "truncated", the value found for
// "magic" and "count". b is used only by "truncated", c is the entry count, and any other kind
// logs a CRC mismatch.
void log_stream_bad(const char* fmt_kind, uint64_t a, uint64_t b, uint32_t c) {
  if (strcmp(fmt_kind, "truncated") == 0)
    PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_section_bad",
             "[pidx_store] streamed install: DEXP section TRUNCATED (%llu trailing byte(s), need %llu); %u entries, the "
             "set is treated as incomplete (dedup-uncovered)",
             (unsigned long long)a, (unsigned long long)b, c);
  else if (strcmp(fmt_kind, "magic") == 0)
    PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_section_bad",
             "[pidx_store] streamed install: trailing bytes are not a DEXP section (magic=0x%08x) over %u entries; the "
             "set is treated as incomplete (dedup-uncovered)",
             uint32_t(a), c);
  else if (strcmp(fmt_kind, "count") == 0)
    PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_section_bad",
             "[pidx_store] streamed install: DEXP count %u != entry count %u; the set is treated as incomplete "
             "(dedup-uncovered)",
             uint32_t(a), c);
  else
    PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_section_bad",
             "[pidx_store] streamed install: DEXP CRC mismatch over %u deadline(s); the set is treated as incomplete "
             "(dedup-uncovered)",
             c);
}

// CRC of the part of [piece_off, piece_off + n) that falls inside [lo, hi), continued into state.
uint32_t crc_overlap(uint32_t state, const uint8_t* piece, uint64_t piece_off, uint64_t n, uint64_t lo, uint64_t hi) {
  // Clips the piece to the range so that one pass over the file can feed several CRCs. With 2,000
  // version 3 rows the rows span [48, 92048). The second piece starts at 65536, so its first
  // 26,512 bytes go to the row CRC and the next 16,000 to the deadline CRC. Pieces must come in
  // file order.
  uint64_t a = piece_off > lo ? piece_off : lo;
  uint64_t b = piece_off + n < hi ? piece_off + n : hi;
  if (a >= b) return state;
  return wal_crc32_continue(state, piece + (a - piece_off), size_t(b - a));
}

// Reads the region twice: first to verify everything in small pieces, then to decode rows for the
// callback. No row is handed out before the whole-region and row CRCs match, and memory use does
// not grow with the section. Routing and the seq filter are not applied here.
int load_from_fd_impl(int fd, uint64_t offset, uint64_t len, uint32_t expected_crc, DedupBatchFn callback, void* user,
                      uint64_t* uncovered, int* lost) {
  *uncovered = 0;
  *lost = 0;
  if (fd < 0) return -1;
  if (len == 0) return 0;
  if (len <= 15) return -1;
  uint8_t head[DEDUP_SECTION_HEADER];
  // A legacy section can be shorter than the version 3 header, so the first read is cut to len and
  // the decoder is told how much it got.
  size_t head_len = size_t(len < DEDUP_SECTION_HEADER ? len : DEDUP_SECTION_HEADER);
  if (pidx_pread_full(fd, head, head_len, offset) != 0) return -1;
  DedupHeaderDecoded h;
  if (pidx_dedup_hdr_decode(head, head_len, len, &h) != 0) return -1;
  const uint64_t rows_lo = h.header_len, rows_hi = h.header_len + uint64_t(h.stride) * h.row_count;
  // For legacy versions this range is empty, because their deadlines sit behind a trailer header
  // that is checked separately below.
  const uint64_t dl_lo = rows_hi, dl_hi = h.version == 3 ? rows_hi + 8 * h.row_count : rows_hi;
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[READ_PIECE]);
  if (!piece) return -1;
  uint32_t whole = 0xFFFFFFFFu, rows_crc = 0xFFFFFFFFu, dl_crc = 0xFFFFFFFFu;
  for (uint64_t done = 0; done < len;) {
    uint64_t n = len - done > READ_PIECE ? READ_PIECE : len - done;
    if (pidx_pread_full(fd, piece.get(), size_t(n), offset + done) != 0) return -1;
    whole = wal_crc32_continue(whole, piece.get(), size_t(n));
    rows_crc = crc_overlap(rows_crc, piece.get(), done, n, rows_lo, rows_hi);
    dl_crc = crc_overlap(dl_crc, piece.get(), done, n, dl_lo, dl_hi);
    done += n;
  }
  // The expected CRC covers all len bytes, header and trailing bytes included. A mismatch refuses
  // the region before any of its other checksums are considered.
  if (~whole != expected_crc) return -1;
  const uint64_t cov = h.coverage_seq;
  // An empty set is finished here: its coverage is reported, and neither the deadline checks nor
  // the callback run.
  if (h.row_count == 0 && h.rows_crc == 0) {
    *uncovered = cov;
    return 0;
  }
  if (~rows_crc != h.rows_crc) {
    if (h.version == 3) log_malformed("entries CRC mismatch", h.row_count, len);
    return -1;
  }
  // Deadlines: where they are and whether they can be used.
  uint64_t dl_off = 0;
  bool have_deadlines = false;
  const bool needs_deadlines = h.stride == DEDUP_ROW_STRIDE;
  if (h.version == 3) {
    if (~dl_crc == h.deadlines_crc) {
      have_deadlines = true;
      dl_off = dl_lo;
    } else {
      PIDX_LOG(LOG_LEVEL_ERROR, "dedup_expiry_section_bad",
               "[pidx_store] streamed install: deadlines CRC mismatch over %llu deadline(s); the set is treated as "
               "incomplete (dedup-uncovered)",
               (unsigned long long)h.row_count);
    }
  } else if (needs_deadlines && len > rows_hi) {
    // From here on, bad trailer content only costs the deadlines, while a failed read refuses the
    // whole load. The size test comes first so that the 16-byte read stays inside the section.
    uint64_t trailing = len - rows_hi, need = 16 + 8 * h.row_count;
    uint8_t t[16];
    if (trailing < need) {
      log_stream_bad("truncated", trailing, need, uint32_t(h.row_count));
    } else if (pidx_pread_full(fd, t, sizeof(t), offset + rows_hi) != 0) {
      return -1;
    } else if (get_u32le(t) != DEDUP_EXPIRY_MAGIC) {
      log_stream_bad("magic", get_u32le(t), 0, uint32_t(h.row_count));
    } else if (get_u32le(t + 4) != h.row_count) {
      log_stream_bad("count", get_u32le(t + 4), 0, uint32_t(h.row_count));
    } else {
      uint32_t crc = 0xFFFFFFFFu;
      // The first pass did not checksum this range on its own, so the deadlines are read once
      // more, still in pieces of bounded size.
      for (uint64_t done = 0; done < 8 * h.row_count;) {
        uint64_t n = 8 * h.row_count - done > READ_PIECE ? READ_PIECE : 8 * h.row_count - done;
        if (pidx_pread_full(fd, piece.get(), size_t(n), offset + rows_hi + 16 + done) != 0) return -1;
        crc = wal_crc32_continue(crc, piece.get(), size_t(n));
        done += n;
      }
      if (~crc == get_u32le(t + 8)) {
        have_deadlines = true;
        dl_off = rows_hi + 16;
      } else {
        log_stream_bad("crc", 0, 0, uint32_t(h.row_count));
      }
    }
  } else if (!needs_deadlines || len <= rows_hi) {
    // A legacy section without trailing bytes, or short rows, carries no deadlines and is not flagged.
  }
  // Deadlines count as lost only where they were expected: in version 3, or in a full-size legacy
  // section with trailing bytes.
  bool lost_deadlines = !have_deadlines && (h.version == 3 || (needs_deadlines && len > rows_hi));
  *uncovered = cov;
  if (lost_deadlines) {
    *lost = 1;
    // A coverage_seq that is already non-zero is left alone, so in that case only *lost reveals
    // the deadline failure.
    if (*uncovered == 0) *uncovered = 1;
  }
  // A null callback makes this a check without a load: the results are set and the rows are not
  // read again.
  if (callback == nullptr) return 0;

  // Second read: rows (and their deadlines) in fixed batches, turned into entry images.
  std::unique_ptr<uint8_t[]> rowbuf(new (std::nothrow) uint8_t[size_t(STREAM_BATCH) * DEDUP_ROW_STRIDE]);
  std::unique_ptr<uint8_t[]> dlbuf(new (std::nothrow) uint8_t[size_t(STREAM_BATCH) * 8]);
  std::unique_ptr<PartitionEntry[]> images(new (std::nothrow) PartitionEntry[STREAM_BATCH]);
  if (!rowbuf || !dlbuf || !images) return -1;
  uint64_t leaked = 0;
  // Rows and deadlines advance together by the same row index. 10,000 rows take three rounds of
  // 4,096, 4,096 and 1,808.
  for (uint64_t done = 0; done < h.row_count;) {
    uint64_t n = h.row_count - done > STREAM_BATCH ? STREAM_BATCH : h.row_count - done;
    if (pidx_pread_full(fd, rowbuf.get(), size_t(n * h.stride), offset + rows_lo + done * h.stride) != 0) return -1;
    if (have_deadlines && pidx_pread_full(fd, dlbuf.get(), size_t(n * 8), offset + dl_off + done * 8) != 0) return -1;
    uint32_t out = 0;
    for (uint64_t i = 0; i < n; ++i) {
      DedupSectionRow r{};
      const uint8_t* raw = rowbuf.get() + i * h.stride;
      if (h.stride == DEDUP_ROW_STRIDE) {
        dedup_row_decode(raw, &r);
      } else {
        memcpy(r.id, raw, 32);
        r.status = raw[32];
        r.phase = raw[33];
      }
      if (pidx_is_leaked_reserve(r.phase, r.status, r.seq)) {
        ++leaked;
        continue;
      }
      // The deadline is picked by i, the row's place in the batch, while the image goes to the
      // next free slot. This keeps each deadline with its row when leaked rows in between are
      // skipped.
      image_from_row(r, have_deadlines ? get_u64le(dlbuf.get() + i * 8) : 0, &images[out++]);
    }
    // A batch left empty by the leaked-row filter is not delivered. A non-zero result stops the
    // load, with earlier batches already handed over; the image buffer is reused for the next
    // round.
    if (out > 0 && callback(user, images.get(), out) != 0) return -1;
    done += n;
  }
  pidx_leaked_reserve_note("streamed snapshot dedup set", leaked);
  return 0;
}

}  // namespace

int pidx_store_load_dedup_from_fd(int fd, uint64_t offset, uint64_t len, uint32_t expected_crc, DedupBatchFn callback,
                                  void* user, uint64_t* uncovered_out) {
  uint64_t uncovered = 0;
  int lost = 0;
  int rc = load_from_fd_impl(fd, offset, len, expected_crc, callback, user, &uncovered, &lost);
  // A refused region reports 1 even if the header's coverage had already been read, so the caller
  // does not see a stale value. With len 0 there is no set to miss, and it stays 0.
  if (rc != 0 && len > 0) uncovered = 1;
  if (uncovered_out != nullptr) *uncovered_out = uncovered;
  return rc;
}

// Adds deadlines_lost_out, which tells a damaged deadline set apart from an ordinary non-zero
// coverage: both can report uncovered 500, but only the former sets the flag.
int pidx_store_load_dedup_from_fd_ex(int fd, uint64_t offset, uint64_t len, uint32_t expected_crc,
                                     DedupBatchFn callback, void* user, uint64_t* uncovered_out,
                                     int* deadlines_lost_out) {
  uint64_t uncovered = 0;
  int lost = 0;
  int rc = load_from_fd_impl(fd, offset, len, expected_crc, callback, user, &uncovered, &lost);
  if (rc != 0) {
    // The flag describes a load that otherwise succeeded. After a failure it is cleared, and the
    // return code carries the verdict.
    lost = 0;
    if (len > 0) uncovered = 1;
  }
  if (uncovered_out != nullptr) *uncovered_out = uncovered;
  if (deadlines_lost_out != nullptr) *deadlines_lost_out = lost;
  return rc;
}
