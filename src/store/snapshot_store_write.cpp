// Snapshot writer: one writer for every format version, taking the content record and the version asked for.
// It lays out the sections once, into an in-memory image (versions 1 and 3..8, the only way that seals) or by
// positioned writes into the file (a streamed dedup body, versions 6..8), and publishes through the shared step.
// Invariant: nothing reaches "state_snapshot.dat" before its bytes are synced under the temporary name; every
// failure before the publish removes the temporary file; the current name is never moved away.
// Callers: the checkpoint writer and snapshot install; snapshot_publish_checked also by the chunk install.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "foundation/ledger_assert.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_io_stats.h"
#include "planning/ledger_mem_plan.h"
#include "store/snapshot_store_internal.h"

namespace {

// Clears the thread's staged FACT/HCOV lengths when the writer returns, whatever the outcome.
struct TailClearOnExit {
  // False for the version 1 writer, which writes neither section: lengths staged for a later write
  // must survive an accounts-only snapshot.
  bool armed;
  ~TailClearOnExit() {
    if (armed) snap_tls_clear_tail();
  }
};

// A null array is accepted as long as its count is zero. The later code relies on this and reads
// each array by its count without another null check.
bool counts_have_arrays(const SnapshotContent& c) {
  return (c.account_count == 0 || c.accounts != nullptr) && (c.ledger_count == 0 || c.ledgers != nullptr) &&
         (c.source_count == 0 || c.sources != nullptr) && (c.currency_count == 0 || c.currencies != nullptr) &&
         (c.allow_count == 0 || c.allow != nullptr);
}

// A null config counts as empty whatever config_len says. The header, the size calculation and the
// section writer all take the length from here, so the three cannot disagree.
uint32_t config_len_of(const SnapshotContent& c) { return c.config != nullptr ? c.config_len : 0; }

// The four registry arrays in their file forms, the REGS body.
std::vector<uint8_t> encode_regs(const SnapshotContent& c) {
  // Stays empty if an array is missing. Both writer kinds that reach this point have already
  // passed counts_have_arrays in content_acceptable, so the counts in the REGS header match the
  // body.
  std::vector<uint8_t> regs;
  if (counts_have_arrays(c)) {
    regs.resize(size_t(snap_regs_body_bytes(c.ledger_count, c.source_count, c.currency_count, c.allow_count)));
    snap_regs_encode(regs.data(), c.ledgers, c.ledger_count, c.sources, c.source_count, c.currencies,
                     c.currency_count, c.allow, c.allow_count);
  }
  return regs;
}

// Takes the encoded body as well as the content because the CRC is over the file form of the
// arrays, not over the structs in memory. The verifier works out the body length from the four
// counts, so they must describe exactly what encode_regs produced.
void fill_regs_header(uint8_t* h, const SnapshotContent& c, const std::vector<uint8_t>& regs) {
  memset(h, 0, SNAP_REGS_HDR);
  snap_put_tag(h, SNAP_SECTION_REGS, 1, SNAP_REGS_HDR);
  put_u32le(h + 8, c.ledger_count);
  put_u32le(h + 12, c.source_count);
  put_u32le(h + 16, c.currency_count);
  put_u32le(h + 20, c.allow_count);
  put_u32le(h + 24, wal_crc32(regs.data(), regs.size()));
  // Comes from the calling thread's state and not from the content record, so it must be set on
  // the thread that runs the writer. The verifier refuses a value above 1.
  put_u32le(h + 28, uint32_t(snap_tls()->enforcement));
}

// Carries the config length and CRC, plus a guarded record of the feature mask taken from the
// calling thread's state.
void fill_gclc_header(uint8_t* h, const SnapshotContent& c) {
  memset(h, 0, SNAP_GCLC_HDR);
  snap_put_tag(h, SNAP_SECTION_GCLC, 1, SNAP_GCLC_HDR);
  uint32_t len = config_len_of(c);
  put_u32le(h + 8, len);
  // An empty config must store a CRC of exactly 0, because the verifier compares this field with
  // zero when the length is zero.
  put_u32le(h + 12, len ? wal_crc32(c.config, len) : 0);
  uint64_t mask = snap_tls()->feature_mask;
  put_u64le(h + 16, mask);
  put_u32le(h + 24, SNAP_RECORD_FEAT);
  // The CRC covers the 12 bytes from offset 16: the 8-byte mask and the 4-byte record magic. Both
  // must therefore be in place before this line. A zero mask stores a zero CRC, which the verifier
  // accepts as "no mask recorded".
  put_u32le(h + 28, mask ? wal_crc32(h + 16, 12) : 0);
}

// Encodes the lane sequences as little-endian 8-byte values. out must hold 8 * lane_count bytes;
// with 3 lanes that is 24 bytes, lane 2 starting at offset 16. The header CRC and the section body
// both use this form, so they match on any host byte order.
void lanes_seq_bytes(const SnapshotLanesInfo* lanes, uint8_t* out) {
  for (uint32_t i = 0; i < lanes->lane_count; i++) put_u64le(out + 8 * i, lanes->lane_seqs[i]);
}

// Lays out the version 2 lanes header; version 1 is still accepted by the verifier but is not
// written here. The two tail records are stored only when nonzero, since value and check both zero
// is how the verifier recognises an absent record.
void fill_senl_header(uint8_t* h, const SnapshotLanesInfo* lanes) {
  memset(h, 0, SNAP_SENL_V2_HDR);
  snap_put_tag(h, SNAP_SECTION_SENL, 2, SNAP_SENL_V2_HDR);
  // A fixed stack buffer, which fits only because content_acceptable has refused a lane_count
  // above SNAPSHOT_MAX_LANES.
  uint8_t seqs[8 * SNAPSHOT_MAX_LANES];
  lanes_seq_bytes(lanes, seqs);
  put_u32le(h + 8, lanes->lane_count);
  put_u32le(h + 12, wal_crc32(seqs, 8 * size_t(lanes->lane_count)));
  // The verifier requires this to equal the seq in the file header, so the caller must pass the
  // same number in lanes->global_seq and in the content's seq.
  put_u64le(h + 16, lanes->global_seq);
  uint64_t hole = snap_tls()->replay_hole;
  if (hole != 0) {
    // Offset 52 is where the verifier looks for this record, after a zero gap from 24 to 52. The
    // check value mixes in the record's magic, so a number stored under one magic does not pass
    // under the other.
    put_u64le(h + 52, hole);
    put_u32le(h + 60, snap_tail_record_crc(SNAP_RECORD_RHOL, hole));
  }
  uint64_t floor = snap_tls()->history_floor;
  if (floor != 0) {
    put_u64le(h + 64, floor);
    put_u32le(h + 72, snap_tail_record_crc(SNAP_RECORD_HPFL, floor));
  }
}

// The length goes to a different place per version: a u32 at offset 8 for version 1, a u64 at
// offset 16 for version 2. The unused place stays zero from the memset, and the verifier checks
// that it is. A body length of zero forces the CRC field to 0, whatever crc was passed.
void fill_dedp_header(uint8_t* h, uint64_t len, uint32_t crc, bool v2) {
  memset(h, 0, SNAP_DEDP_HDR);
  snap_put_tag(h, SNAP_SECTION_DEDP, v2 ? 2 : 1, SNAP_DEDP_HDR);
  if (v2) {
    put_u64le(h + 16, len);
  } else {
    put_u32le(h + 8, uint32_t(len));
  }
  put_u32le(h + 12, len ? crc : 0);
}

// Covers the entries and then, if it is nonzero, the one-byte mode. With mode 0 the result is the
// plain CRC of the entries; with mode 1 one more byte is fed in. The verifier repeats the same
// rule, so a change here must be made there too.
uint32_t chain_crc(const SnapshotChainInfo* chain) {
  // Only the low byte counts, the same byte fill_chns_header stores at offset 16. A mode of 256
  // would be stored and summed as 0.
  uint8_t mode = uint8_t(chain->mode & 0xFF);
  uint32_t s = wal_crc32_continue(0xFFFFFFFFu, chain->entries, size_t(chain->entry_count) * SnapshotChainEntry::SIZE);
  if (mode != 0) s = wal_crc32_continue(s, &mode, 1);
  return ~s;
}

void fill_chns_header(uint8_t* h, const SnapshotChainInfo* chain) {
  memset(h, 0, SNAP_CHNS_HDR);
  snap_put_tag(h, SNAP_SECTION_CHNS, 1, SNAP_CHNS_HDR);
  put_u32le(h + 8, chain->entry_count);
  put_u32le(h + 12, chain_crc(chain));
  h[16] = uint8_t(chain->mode & 0xFF);
}

// Stores a record count, not a byte length. The division is exact because content_acceptable
// refuses a pending_len that is not a multiple of the record size.
void fill_sdnp_header(uint8_t* h, const uint8_t* pending, uint32_t len) {
  memset(h, 0, SNAP_SDNP_HDR);
  snap_put_tag(h, SNAP_SECTION_SDNP, 1, SNAP_SDNP_HDR);
  put_u32le(h + 8, len / SNAPSHOT_PENDING_RECORD_BYTES);
  put_u32le(h + 12, SNAPSHOT_PENDING_RECORD_BYTES);
  put_u32le(h + 16, wal_crc32(pending, len));
}

// Shared by FACT and HCOV, which have the same 32-byte header shape. Bytes 16 to 31 stay zero and
// are checked as zero when the file is verified.
void fill_tail_header(uint8_t* h, uint32_t magic, uint16_t version, const uint8_t* body, uint32_t len) {
  memset(h, 0, 32);
  snap_put_tag(h, magic, version, 32);
  put_u32le(h + 8, len);
  put_u32le(h + 12, wal_crc32(body, len));
}

// The publish steps below are the snapshot's own rather than foundation/ledger_publish.h: the temporary is
// opened read-write because a streamed dedup body is read back through it, the replaced generation is kept as
// ".prev" just before the rename, and every write, sync, link, rename and directory sync asks the snapshot
// fault plan, which the shared helper's commit has no place for.
void remove_tmp(int* fd, const char* tmp) {
  // The descriptor is set to -1 after closing, so the caller's variable no longer names a number
  // the process may reuse for another file.
  if (*fd >= 0) close(*fd);
  *fd = -1;
  unlink(tmp);
}

// Copies the current file to "<prev>.tmp", syncs it and renames it over ".prev": used when the file system
// refuses the hard link, so that the current name never has to move.
int copy_to_prev(const char* dir, const char* cur, const char* prev_tmp, const char* prev) {
  // Works through a second temporary name, so ".prev" keeps its old content until a complete and
  // synced copy is ready to replace it.
  int in = open(cur, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  SnapFd in_guard(in);
  int out = open(prev_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  SnapFd out_guard(out);
  constexpr size_t BUF = size_t(1) << 20;
  uint8_t* buf = static_cast<uint8_t*>(malloc(BUF));
  if (buf == nullptr) {
    // The open above has already created the file, so it has to be removed on this path as well.
    unlink(prev_tmp);
    return -1;
  }
  uint64_t off = 0;
  int rc = 0;
  for (;;) {
    ssize_t n = snap_pread_full(in, buf, BUF, off);
    if (n < 0) {
      rc = -1;
      break;
    }
    // Needed when the file length is an exact multiple of the buffer. A 2 MiB file gives two full
    // reads and then this empty one.
    if (n == 0) break;
    if (snap_pwrite_full(out, buf, size_t(n), off) != 0) {
      rc = -1;
      break;
    }
    off += uint64_t(n);
    // A short read means the end was reached. A 2.5 MiB file ends here on its third read, without
    // a fourth.
    if (size_t(n) < BUF) break;
  }
  free(buf);
  // The data is synced before the rename, so that after a crash ".prev" does not name a file whose
  // bytes never reached the disk.
  if (rc == 0 && snap_sync_data(out) != 0) rc = -1;
  if (rc == 0 && rename(prev_tmp, prev) != 0) rc = -1;
  if (rc != 0) {
    unlink(prev_tmp);
    return -1;
  }
  return snap_sync_dir(dir);
}

// Best effort: it returns nothing, and a failure is only logged as a warning. The publish goes
// ahead either way, because a missing older generation is no reason to hold back a new one.
void keep_current_as_prev(const char* dir, const char* cur, const char* prev) {
  char prev_tmp[SNAPSHOT_PATH_MAX];
  if (snap_path(prev_tmp, sizeof(prev_tmp), dir, ".prev.tmp") != 0) return;
  // A leftover from an interrupted run would make link fail, since link does not replace an
  // existing name.
  unlink(prev_tmp);
  // A hard link gives the current file a second name without copying or moving it. The current
  // name stays readable throughout, and the rename below then replaces ".prev" in one step.
  bool linked = !snapshot_fault_should_fail(SNAP_FAULT_LINK) && link(cur, prev_tmp) == 0;
  if (linked) {
    if (rename(prev_tmp, prev) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, SNAP_LOG_COMPONENT, "snapshot_prev_kept",
                         "[snapshot] could not keep the replaced generation as %s: %s; the older one stays", prev,
                         strerror(errno));
    }
    unlink(prev_tmp);  // left behind when .prev already was this very file
    return;
  }
  // Saved because the copy overwrites errno, and the warning reports both causes.
  int link_err = errno;
  if (copy_to_prev(dir, cur, prev_tmp, prev) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, SNAP_LOG_COMPONENT, "snapshot_prev_kept",
                       "[snapshot] could not keep the replaced generation as %s (link: %s; copy: %s); the older "
                       "one stays",
                       prev, strerror(link_err), strerror(errno));
  }
}

// Steps after the data sync: close, publish, directory sync. -1 with the temporary file removed when the
// publish fails; -1 with the new file in place when only the directory sync fails.
int close_publish_sync(int* fd, const char* dir, const char* tmp, const char* final_path, bool log_rename) {
  // The file's data was synced by the caller before this point, so the descriptor has no further
  // use and the publish works by path alone.
  close(*fd);
  *fd = -1;
  // From here on the outcome depends on the renames. When this fails the new file has not taken
  // the final name, so the temporary can be removed.
  if (snapshot_publish_checked(dir, tmp, final_path) != 0) {
    if (log_rename) {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "rename_failed", "[snapshot] rename: %s",
                         strerror(errno));
    }
    // Comes after the log line, because unlink could change the errno that the message prints.
    unlink(tmp);
    return -1;
  }
  // Syncing the file does not make its new name durable; the rename lives in the directory and
  // needs its own sync. Until this succeeds a crash may bring the older generation back under the
  // current name.
  if (snap_sync_dir(dir) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "fsync_failed",
                       "[snapshot] fdatasync dir %s: %s (checkpoint not durable)", dir, strerror(errno));
    return -1;
  }
  // Reached only once both the data and the new name have been synced.
  ledger_io_newest_drop_defer(final_path);
  return 0;
}

// Builds both paths first, so a path that cannot be built is refused before anything is created.
// Returns an open descriptor, or -1 with the cause of a failed open in errno.
int open_tmp(const char* dir, char* tmp, size_t tmp_size, char* final_path, size_t final_size) {
  if (snap_path(tmp, tmp_size, dir, ".tmp") != 0 || snap_path(final_path, final_size, dir, "") != 0) return -1;
  // The result is not looked at here: if the directory is not there afterwards, the open below
  // fails and reports it.
  snap_mkdir(dir);
  // O_TRUNC discards whatever an interrupted earlier run left under the temporary name. No bytes
  // of that file can show up behind a shorter new one.
  int fd = open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved at once and restored before returning, because noting and logging the error may change
    // errno.
    int err = errno;
    ledger_fd_exhausted_note(err);
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "open_failed", "[snapshot] open %s: %s", tmp,
                       strerror(err));
    errno = err;
  }
  return fd;
}

// The version a writer lays out for the version asked for; 0 with it, -1 refused (logged).
int select_version(const SnapshotContent& c, int requested, int* out_version) {
  bool lanes_ok = c.lanes != nullptr && c.lanes->lane_count != 0;
  bool chain_ok = c.chain != nullptr && c.chain->entry_count >= 1 && c.chain->entry_count <= SNAPSHOT_MAX_CHAIN_ENTRIES;
  bool pending_given = c.pending != nullptr && c.pending_len != 0;
  // The floor for each request from 3 to 7. It needs no lanes and no chain, so it can always be
  // laid out.
  int v = 3;
  if (requested == 6 || requested == 7) {
    if (chain_ok) {
      // Version 7 is kept only if there are holds to carry. With lanes and a chain, a request for
      // 7 gives 7 with holds and 6 without. A chain without lanes gives 3, because the lanes
      // section comes before the chain in the file.
      v = lanes_ok ? ((requested == 7 && pending_given) ? 7 : 6) : 3;
    } else {
      // Without a usable chain the request is treated as a request for 5, and the next test then
      // settles on 5 with lanes or 3 without.
      requested = 5;
    }
  }
  if (requested == 5) v = lanes_ok ? 5 : 3;
  if (requested == 4) v = lanes_ok ? 4 : 3;
  // Tested while v is still 6 or 7, before the step to 8. Holds given with a request for 6 are
  // refused here too, since only a request for 7 can yield 7.
  if (c.pending_len != 0 && v != 7) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "snapshot_pending_undeliverable",
                       "[snapshot] %u byte(s) of open 2PC holds cannot be carried by a v%u snapshot (the pending "
                       "section must follow a chain/lane section, and this file has none); refusing to publish "
                       "rather than dropping them. THIS REPEATS WHILE THE HOLD IS OPEN: no checkpoint will publish, "
                       "the snapshot will not advance, and WAL reclaim stays frozen until the hold resolves. Check "
                       "wal_chain_mode \xe2\x80\x94 the shipped profiles keep the chain on, which is why this path is "
                       "normally unreachable",
                       unsigned(c.pending_len), unsigned(v));
    return -1;
  }
  uint32_t fact_len = snap_tls()->fact_len;
  if (fact_len != 0) {
    if (v == 6 || v == 7) {
      // The only way to version 8, which callers cannot ask for. Holds that earned a 7 are still
      // written, because the pending section depends on pending_len and not on the exact version.
      // Staged HCOV data alone does not lead here.
      v = 8;
    } else {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "snapshot_feature_section_undeliverable",
                         "[snapshot] %u byte(s) of feature-activation records cannot be carried by a v%u snapshot "
                         "(the section must follow a chain section); refusing to publish. Check wal_chain_mode",
                         unsigned(fact_len), unsigned(v));
      return -1;
    }
  }
  *out_version = v;
  return 0;
}

// The three ways a snapshot is written. They share the layout and the publish; they differ in what they
// refuse up front, in how the bytes reach the file, and in what they report.
enum WriterKind {
  WRITER_ACCOUNTS_ONLY,  // version 1: header and accounts; each failed step is logged
  WRITER_IMAGE,          // versions 3..8 built in memory, sealed when storage encryption is on
  WRITER_STREAM,         // versions 6..8 by positioned writes, the dedup body from the caller's callback
};

// Refusals before anything is opened; none of them is logged.
bool content_acceptable(const char* dir, const SnapshotContent& c, WriterKind kind) {
  if (dir == nullptr) return false;
  // The other arrays are not examined because the version 1 layout writes nothing but the
  // accounts.
  if (kind == WRITER_ACCOUNTS_ONLY) return c.account_count == 0 || c.accounts != nullptr;
  if (kind == WRITER_STREAM) {
    // The streaming writer insists on lanes and chain up front, where the image writer would fall
    // back to a lower version. Its lowest layout is 6, which contains both.
    if (c.lanes == nullptr || c.lanes->lane_count < 1 || c.lanes->lane_count > SNAPSHOT_MAX_LANES) return false;
    if (c.chain == nullptr || c.chain->entry_count < 1 || c.chain->entry_count > SNAPSHOT_MAX_CHAIN_ENTRIES)
      return false;
    // A key is refused because sealing works on a complete payload in memory, which this writer
    // never has.
    if (c.key != nullptr || !counts_have_arrays(c)) return false;
    // Stricter than the image writer, which treats a length without a config as no config at all.
    if (c.config_len != 0 && c.config == nullptr) return false;
  } else {
    if (!counts_have_arrays(c)) return false;
    // A lane count above 16 would make a file no reader accepts.
    if (c.lanes != nullptr && c.lanes->lane_count > SNAPSHOT_MAX_LANES) return false;
  }
  // A partial hold record would make a file no reader accepts.
  if (c.pending_len % SNAPSHOT_PENDING_RECORD_BYTES != 0 || (c.pending_len != 0 && c.pending == nullptr)) return false;
  // Not asked of the streaming writer, which takes its body from the callback and does not read
  // c.dedup.
  if (kind == WRITER_IMAGE && c.dedup_len != 0 && c.dedup == nullptr) return false;
  return true;
}

// Where the payload (everything after the 64-byte header) goes: into the image, or at its file offset with
// the 16 MiB write-back windows. After a failed write nothing more is written.
struct PayloadSink {
  // Non-null selects the memory mode; otherwise bytes go to fd. The sink does not own the buffer,
  // and write_content frees it.
  uint8_t* image = nullptr;
  // Used only to check that the layout stays inside the buffer.
  uint64_t image_size = 0;
  int fd = -1;                // streaming: the temporary file
  uint64_t flush_point = 0;   // streaming: file offset up to which write-back was forced
  uint64_t off = 0;           // payload bytes placed so far
  // Once false it stays false. Later calls do nothing, so put_sections need not test after each
  // section and write_stream looks at the result once at the end.
  bool ok = true;

  // The sink counts payload bytes, while file positions include the header. The first payload
  // byte, off 0, lands at file offset 64.
  uint64_t file_off() const { return SNAPSHOT_HEADER_BYTES + off; }

  // Flushes [flush_point, end) once 16 MiB or more lie behind the last flush point.
  void settle(uint64_t end) {
    // Keeps unwritten data from piling up until the final sync. From flush point 0, an end of 10
    // MiB does nothing, and an end of 17 MiB flushes [0, 17 MiB) and moves the flush point there.
    // The first comparison keeps the unsigned subtraction from wrapping.
    if (ok && end >= flush_point && end - flush_point >= SNAP_IO_PIECE) {
      ok = snap_writeback_range(fd, flush_point, end - flush_point) == 0;
      if (ok) flush_point = end;
    }
  }

  void put(const void* data, size_t len) {
    // Also lets callers pass a null pointer with length 0, as happens for an absent config or an
    // empty dedup body, without handing null to memcpy.
    if (!ok || len == 0) return;
    if (image != nullptr) {
      // The image was sized from the same version and content; a layout that outgrows it is a bug, not damage.
      LEDGER_ASSERT(off + len <= image_size);
      memcpy(image + off, data, len);
    } else {
      // The write is placed by offset and does not depend on the file position, so the dedup
      // callback may use the same descriptor in between.
      ok = snap_pwrite_full(fd, data, len, file_off()) == 0;
      if (ok) settle(file_off() + len);
    }
    // Advances after a failed write too. That is harmless, because ok is already false and the
    // file will be dropped.
    off += len;
  }

  // The dedup section: from memory with its CRC, or streamed by the callback just behind a 32-byte gap that
  // then takes its header (version 2 when the body outgrows the u32 length of version 1).
  void put_dedup(const SnapshotContent& c) {
    uint8_t h[SNAP_DEDP_HDR];
    if (!c.dedup_streamed) {
      // A body in memory is always written as version 1.
      fill_dedp_header(h, c.dedup_len, c.dedup_len ? wal_crc32(c.dedup, c.dedup_len) : 0, false);
      put(h, SNAP_DEDP_HDR);
      put(c.dedup, c.dedup_len);
      return;
    }
    // The callback must not run after an earlier failure, since its work would go into a file
    // about to be removed.
    if (!ok) return;
    uint64_t header_off = file_off();
    uint64_t body_len = 0;
    uint32_t body_crc = 0;
    // The callback writes the body itself and reports its length and CRC. Without a callback both
    // stay 0, which gives a valid empty section.
    if (c.dedup_fn != nullptr) ok = c.dedup_fn(fd, header_off + SNAP_DEDP_HDR, c.dedup_ctx, &body_len, &body_crc) == 0;
    if (!ok) return;
    fill_dedp_header(h, body_len, body_crc, body_len > snap_dedup_v2_threshold());
    // The header can only be written now, because its length and CRC are known only after the
    // body. With a header offset of 1000 the body starts at 1032, and the header fills the gap
    // afterwards.
    ok = snap_pwrite_full(fd, h, SNAP_DEDP_HDR, header_off) == 0;
    if (ok) settle(header_off + SNAP_DEDP_HDR);
    // The callback wrote past the sink's counter, so it is moved over header and body together.
    // For a 500-byte body that is 532 bytes, and the next section starts right behind it.
    off += SNAP_DEDP_HDR + body_len;
    settle(file_off());
  }
};

// The payload length of an image of this version.
uint64_t image_bytes(const SnapshotContent& c, const std::vector<uint8_t>& regs, int version) {
  uint64_t total = uint64_t(c.account_count) * SNAPSHOT_ACCOUNT_BYTES;
  if (version == 1) return total;
  const SnapTls* tls = snap_tls();
  total += SNAP_REGS_HDR + regs.size() + SNAP_GCLC_HDR + config_len_of(c);
  // Always the version 2 header size, plus 8 bytes per lane. Reading c.lanes without a null check
  // relies on select_version, which gives 4 or more only with lanes present.
  if (version >= 4) total += SNAP_SENL_V2_HDR + 8 * uint64_t(c.lanes->lane_count);
  if (version >= 5) total += SNAP_DEDP_HDR + c.dedup_len;
  if (version >= 6) total += SNAP_CHNS_HDR + uint64_t(c.chain->entry_count) * SnapshotChainEntry::SIZE;
  // Also true for version 8, which may or may not carry holds. An absent section takes no space at
  // all, not even an empty header, and the verifier tells the cases apart by the next tag.
  if (version >= 7 && c.pending_len != 0) total += SNAP_SDNP_HDR + c.pending_len;
  if (version == 8) total += SNAP_FACT_HDR + tls->fact_len;
  if (version == 8 && tls->hcov_len != 0) total += SNAP_HCOV_HDR + tls->hcov_len;
  return total;
}

// The sections of a version, in file order: accounts; then REGS and GCLC; SENL from 4, DEDP from 5, CHNS from
// 6; SDNP from 7 when holds are given; FACT and (when staged) HCOV in 8.
void put_sections(PayloadSink* out, const SnapshotContent& c, const std::vector<uint8_t>& regs, int version) {
  const uint8_t* acct = reinterpret_cast<const uint8_t*>(c.accounts);
  uint64_t acct_bytes = uint64_t(c.account_count) * SNAPSHOT_ACCOUNT_BYTES;
  // Split into pieces so that the streaming sink gets a chance to flush between them. 40 MiB of
  // accounts go out as 16, 16 and 8 MiB; with no accounts the loop does not run.
  for (uint64_t done = 0; done < acct_bytes;) {
    size_t piece = acct_bytes - done < SNAP_IO_PIECE ? size_t(acct_bytes - done) : SNAP_IO_PIECE;
    out->put(acct + done, piece);
    done += piece;
  }
  if (version == 1) return;
  const SnapTls* tls = snap_tls();
  // One buffer serves the headers up to SDNP and the tail sections in turn. It has the size of the
  // lanes header, and reuse is fine because put has copied or written the bytes by the time it
  // returns.
  uint8_t h[SNAP_SENL_V2_HDR];
  fill_regs_header(h, c, regs);
  out->put(h, SNAP_REGS_HDR);
  out->put(regs.data(), regs.size());
  fill_gclc_header(h, c);
  out->put(h, SNAP_GCLC_HDR);
  out->put(c.config, config_len_of(c));
  if (version >= 4) {
    fill_senl_header(h, c.lanes);
    out->put(h, SNAP_SENL_V2_HDR);
    uint8_t seqs[8 * SNAPSHOT_MAX_LANES];
    // Encoded again with the same helper that fed the header CRC, so body and checksum come from
    // identical bytes.
    lanes_seq_bytes(c.lanes, seqs);
    out->put(seqs, 8 * size_t(c.lanes->lane_count));
  }
  // The dedup section has its own method because in streaming mode its header is written after its
  // body.
  if (version >= 5) out->put_dedup(c);
  if (version >= 6) {
    fill_chns_header(h, c.chain);
    out->put(h, SNAP_CHNS_HDR);
    out->put(c.chain->entries, size_t(c.chain->entry_count) * SnapshotChainEntry::SIZE);
  }
  if (version >= 7 && c.pending_len != 0) {
    fill_sdnp_header(h, c.pending, c.pending_len);
    out->put(h, SNAP_SDNP_HDR);
    out->put(c.pending, c.pending_len);
  }
  if (version == 8) {
    // The section version is derived from the staged bytes themselves, and the verifier accepts 1
    // or 2.
    fill_tail_header(h, SNAP_SECTION_FACT, snapshot_fact_section_version(tls->fact, tls->fact_len), tls->fact,
                     tls->fact_len);
    out->put(h, SNAP_FACT_HDR);
    out->put(tls->fact, tls->fact_len);
    // HCOV is left out entirely when nothing is staged. It must stay last, because the verifier
    // accepts the end of the file in its place.
    if (tls->hcov_len != 0) {
      fill_tail_header(h, SNAP_SECTION_HCOV, snapshot_hcov_section_version(tls->hcov, tls->hcov_len), tls->hcov,
                       tls->hcov_len);
      out->put(h, SNAP_HCOV_HDR);
      out->put(tls->hcov, tls->hcov_len);
    }
  }
}

SnapshotFileHeader file_header(const SnapshotContent& c, int version) {
  // Zeroed first, so flags start clear and the tag bytes that no writer fills stay zero. For an
  // unsealed file the verifier checks tag bytes 4 to 31 for exactly that.
  SnapshotFileHeader h{};
  h.magic = SNAPSHOT_MAGIC;
  h.version = uint8_t(version);
  h.account_count = c.account_count;
  h.seq = c.seq;
  h.term = c.term;
  return h;
}

// The CRC is taken over the encoded header, so flags and tag must have their final values before
// this is called. Changing h afterwards has no effect on raw.
void encode_with_crc(const SnapshotFileHeader* h, uint8_t raw[SNAPSHOT_HEADER_BYTES]) {
  snapshot_header_encode(h, raw);
  put_u32le(raw + SNAP_HDR_CRC, snapshot_header_crc(raw));
}

// Header and image into the open temporary: the payload sealed in place under storage encryption, else the
// account CRC in the tag. The version 1 writer writes its accounts in one piece and logs each failed step;
// the later ones write 16 MiB pieces, paced when the image is larger than one.
bool write_image(int fd, const SnapshotContent& c, uint8_t* image, uint64_t total, int version) {
  bool accounts_only = version == 1;
  SnapshotFileHeader h = file_header(c, version);
  uint8_t raw[SNAPSHOT_HEADER_BYTES];
  if (c.key != nullptr) {
    // Done before the header is encoded, because the call receives the header along with the
    // image. The image is changed in place, so its plain contents are not available after this.
    if (snap_seal_payload(c.key, &h, image, size_t(total)) != 0) {
      if (accounts_only) {
        ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "crypto_failed", "[snapshot] encrypt payload failed");
      }
      return false;
    }
  } else {
    h.flags = SNAPSHOT_FLAG_PAYLOAD_CRC;
    // Covers the accounts only, which are the first bytes of the image. The later sections have
    // checksums in their own headers, so they need no place in the tag.
    put_u32le(h.tag, wal_crc32(image, size_t(c.account_count) * SNAPSHOT_ACCOUNT_BYTES));
  }
  encode_with_crc(&h, raw);
  if (snap_write_full(fd, raw, sizeof(raw)) != 0) {
    if (accounts_only) {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "write_failed", "[snapshot] write hdr: %s",
                         strerror(errno));
    }
    return false;
  }
  // SIZE_MAX makes the first piece the whole image, which is how version 1 gets its single write.
  size_t piece_max = accounts_only ? SIZE_MAX : SNAP_IO_PIECE;
  bool paced = !accounts_only && total > SNAP_IO_PIECE;
  for (uint64_t off = 0; off < total;) {
    // An image of 40 MiB is written as 16, 16 and 8 MiB. An empty image skips the loop and leaves
    // a file that is just its header.
    size_t piece = total - off < piece_max ? size_t(total - off) : piece_max;
    if (snap_write_full(fd, image + off, piece) != 0) {
      if (accounts_only) {
        ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "write_failed", "[snapshot] write accounts: %s",
                           strerror(errno));
      }
      return false;
    }
    // The offset in the file is the image offset plus the header. A failed write-back counts as a
    // failed write, so the file is not published.
    if (paced && snap_writeback_range(fd, SNAPSHOT_HEADER_BYTES + off, piece) != 0) return false;
    off += piece;
  }
  return true;
}

// The streamed file: every section at its offset, the file cut to its end (the dedup callback may leave bytes
// beyond its body), then the header with the account CRC. *file_bytes gets the file length.
bool write_stream(int fd, const SnapshotContent& c, const std::vector<uint8_t>& regs, int version,
                  uint64_t* file_bytes) {
  PayloadSink out;
  out.fd = fd;
  put_sections(&out, c, regs, version);
  // Includes the 64-byte header, so it is both the length to cut the file to and the size reported
  // in the log.
  uint64_t end = out.file_off();
  *file_bytes = end;
  bool ok = out.ok && ftruncate(fd, off_t(end)) == 0;
  if (ok) {
    SnapshotFileHeader h = file_header(c, version);
    h.flags = SNAPSHOT_FLAG_PAYLOAD_CRC;
    // Calculated from the caller's array, not read back from the file. The accounts must not
    // change while the writer runs, or the tag will not match what was written.
    put_u32le(h.tag, wal_crc32(c.accounts, size_t(c.account_count) * SNAPSHOT_ACCOUNT_BYTES));
    uint8_t raw[SNAPSHOT_HEADER_BYTES];
    encode_with_crc(&h, raw);
    // The header goes in last, at offset 0. The sections started at offset 64, so nothing they
    // wrote is overwritten.
    ok = snap_pwrite_full(fd, raw, sizeof(raw), 0) == 0;
  }
  if (ok && end > out.flush_point && end - out.flush_point >= SNAP_IO_PIECE) {
    ok = snap_writeback_range(fd, out.flush_point, end - out.flush_point) == 0;
  }
  return ok;
}

// Runs the whole write: check the request, choose the version, fill a temporary file, sync it,
// publish it. Returns 0 only when the new snapshot is in place and its directory is synced.
int write_content(const char* dir, const SnapshotContent& c, uint32_t requested) {
  // A request for version 1 wins over dedup_streamed, since that layout has no dedup section.
  WriterKind kind = requested == 1 ? WRITER_ACCOUNTS_ONLY : c.dedup_streamed ? WRITER_STREAM : WRITER_IMAGE;
  // Set up before the checks below, so a refused call clears the staged lengths as well. They
  // cannot leak into the next snapshot written on this thread, and a retry has to stage them
  // again.
  TailClearOnExit clear_tail{kind != WRITER_ACCOUNTS_ONLY};
  if (requested == 0 || requested == 2 || requested > 7 || !content_acceptable(dir, c, kind)) return -1;
  if (kind == WRITER_STREAM && requested < 6) return -1;  // a streamed file always carries lanes and chain
  int version = 1;
  if (kind != WRITER_ACCOUNTS_ONLY && select_version(c, int(requested), &version) != 0) return -1;
  std::vector<uint8_t> regs;
  if (version != 1) regs = encode_regs(c);

  char tmp[SNAPSHOT_PATH_MAX], final_path[SNAPSHOT_PATH_MAX];
  int fd = -1;
  bool ok = false;
  uint64_t file_bytes = 0;
  if (kind == WRITER_STREAM) {
    fd = open_tmp(dir, tmp, sizeof(tmp), final_path, sizeof(final_path));
    if (fd < 0) return -1;
    ok = write_stream(fd, c, regs, version, &file_bytes);
  } else {
    uint64_t total = image_bytes(c, regs, version);
    // Refuses a total too large to allocate or to pass as a size_t, before any of the casts below
    // are made.
    if (total > SIZE_MAX / 2) return -1;
    PayloadSink image;
    // At least one byte is requested, so a null result means failure and not an empty snapshot.
    // The image is built before the temporary file is opened, which means a failed allocation
    // leaves nothing on disk to clean up.
    image.image = static_cast<uint8_t*>(calloc(1, total != 0 ? size_t(total) : 1));
    image.image_size = total;
    if (image.image == nullptr) return -1;
    if (kind == WRITER_IMAGE) ledger_mem_note_peak(LEDGER_MEM_SLOT_SNAPSHOT_IMAGE, total);
    put_sections(&image, c, regs, version);
    // image_bytes and put_sections must agree exactly: a smaller layout would leave zero bytes at
    // the end, which the verifier refuses as trailing data.
    LEDGER_ASSERT(image.off == total);
    fd = open_tmp(dir, tmp, sizeof(tmp), final_path, sizeof(final_path));
    if (fd >= 0) ok = write_image(fd, c, image.image, total, version);
    free(image.image);
    // Checked only after the image has been freed, so a failed open does not leak it.
    if (fd < 0) return -1;
  }
  // The data has to be synced before the publish, or a crash could leave the current name on a
  // file with missing contents.
  if (ok && snap_sync_data(fd) != 0) {
    ok = false;
    if (kind == WRITER_ACCOUNTS_ONLY) {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "fsync_failed", "[snapshot] fdatasync: %s",
                         strerror(errno));
    }
  }
  if (!ok) {
    remove_tmp(&fd, tmp);
    return -1;
  }
  // Takes over closing the descriptor and removing the temporary file, so there is nothing left to
  // clean up here when it fails.
  if (close_publish_sync(&fd, dir, tmp, final_path, kind == WRITER_ACCOUNTS_ONLY) != 0) return -1;
  if (kind == WRITER_ACCOUNTS_ONLY) {
    ledger_log_message(LOG_LEVEL_INFO, SNAP_LOG_COMPONENT, "written",
                       "[snapshot] wrote %u accounts to %s (seq=%llu term=%llu)", c.account_count, final_path,
                       (unsigned long long)c.seq, (unsigned long long)c.term);
  } else if (kind == WRITER_STREAM) {
    ledger_log_message(LOG_LEVEL_INFO, SNAP_LOG_COMPONENT, "written",
                       "[snapshot] wrote v%u snapshot by stream: %u accounts, %llu bytes (seq=%llu term=%llu)",
                       unsigned(version), c.account_count, (unsigned long long)file_bytes,
                       (unsigned long long)c.seq, (unsigned long long)c.term);
  } else {
    ledger_log_message(LOG_LEVEL_INFO, SNAP_LOG_COMPONENT, "written",
                       "[snapshot] wrote v%u snapshot: %u accounts, %u ledgers, %u sources, %u currencies, %u allow "
                       "pairs (seq=%llu term=%llu)",
                       unsigned(version), c.account_count, c.ledger_count, c.source_count, c.currency_count,
                       c.allow_count, (unsigned long long)c.seq, (unsigned long long)c.term);
  }
  return 0;
}

// Fills the fields common to every wrapper; the rest stay zero, which means "section not given".
// The record only borrows the arrays, so they must stay valid until the write returns.
SnapshotContent make_content(const StorageKey* key, const AccountRecord* accounts, uint32_t account_count,
                             const LedgerRecord* ledgers, uint32_t ledger_count, const SourceRecord* sources,
                             uint32_t source_count, const CurrencyRecord* currencies, uint32_t currency_count,
                             const SourceAllowPair* allow, uint32_t allow_count, uint64_t seq, uint64_t term) {
  SnapshotContent c{};
  c.key = key;
  c.accounts = accounts;
  c.account_count = account_count;
  c.ledgers = ledgers;
  c.ledger_count = ledger_count;
  c.sources = sources;
  c.source_count = source_count;
  c.currencies = currencies;
  c.currency_count = currency_count;
  c.allow = allow;
  c.allow_count = allow_count;
  c.seq = seq;
  c.term = term;
  return c;
}

}  // namespace

int snapshot_store_write_content(const char* dir, const SnapshotContent* content, uint32_t version) {
  if (content == nullptr) {
    // write_content is not reached without a content record, so the staged lengths are cleared
    // here. Version 1 leaves them alone, as it does on the normal path.
    if (version != 1) snap_tls_clear_tail();
    return -1;
  }
  return write_content(dir, *content, version);
}

// Writes a version 3 file without a config, so the GCLC section is present with length 0.
int snapshot_store_write_full(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                              uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                              const SourceRecord* sources, uint32_t source_count, const CurrencyRecord* currencies,
                              uint32_t currency_count, const SourceAllowPair* allow, uint32_t allow_count, uint64_t seq,
                              uint64_t term) {
  SnapshotContent c = make_content(key, accounts, account_count, ledgers, ledger_count, sources, source_count,
                                   currencies, currency_count, allow, allow_count, seq, term);
  return snapshot_store_write_content(dir, &c, 3);
}

int snapshot_store_write_full_v3(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                 uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                 const SourceRecord* sources, uint32_t source_count, const CurrencyRecord* currencies,
                                 uint32_t currency_count, const SourceAllowPair* allow, uint32_t allow_count,
                                 const uint8_t* config, uint32_t config_len, uint64_t seq, uint64_t term) {
  SnapshotContent c = make_content(key, accounts, account_count, ledgers, ledger_count, sources, source_count,
                                   currencies, currency_count, allow, allow_count, seq, term);
  c.config = config;
  c.config_len = config_len;
  return snapshot_store_write_content(dir, &c, 3);
}

// Without lanes the result is a version 3 file, not an error.
int snapshot_store_write_full_v4(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                 uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                 const SourceRecord* sources, uint32_t source_count, const CurrencyRecord* currencies,
                                 uint32_t currency_count, const SourceAllowPair* allow, uint32_t allow_count,
                                 const uint8_t* config, uint32_t config_len, const SnapshotLanesInfo* lanes,
                                 uint64_t seq, uint64_t term) {
  SnapshotContent c = make_content(key, accounts, account_count, ledgers, ledger_count, sources, source_count,
                                   currencies, currency_count, allow, allow_count, seq, term);
  c.config = config;
  c.config_len = config_len;
  c.lanes = lanes;
  return snapshot_store_write_content(dir, &c, 4);
}

// A dedup_len of 0 still writes a DEDP header, with zero length and CRC. Without lanes the file
// falls back to version 3 and the dedup bytes are not written.
int snapshot_store_write_full_v5(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                 uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                 const SourceRecord* sources, uint32_t source_count, const CurrencyRecord* currencies,
                                 uint32_t currency_count, const SourceAllowPair* allow, uint32_t allow_count,
                                 const uint8_t* config, uint32_t config_len, const SnapshotLanesInfo* lanes,
                                 const uint8_t* dedup, uint32_t dedup_len, uint64_t seq, uint64_t term) {
  SnapshotContent c = make_content(key, accounts, account_count, ledgers, ledger_count, sources, source_count,
                                   currencies, currency_count, allow, allow_count, seq, term);
  c.config = config;
  c.config_len = config_len;
  c.lanes = lanes;
  c.dedup = dedup;
  c.dedup_len = dedup_len;
  return snapshot_store_write_content(dir, &c, 5);
}

// Without a usable chain this gives version 5 when lanes are given and version 3 when they are
// not.
int snapshot_store_write_full_v6(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                 uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                 const SourceRecord* sources, uint32_t source_count, const CurrencyRecord* currencies,
                                 uint32_t currency_count, const SourceAllowPair* allow, uint32_t allow_count,
                                 const uint8_t* config, uint32_t config_len, const SnapshotLanesInfo* lanes,
                                 const uint8_t* dedup, uint32_t dedup_len, const SnapshotChainInfo* chain, uint64_t seq,
                                 uint64_t term) {
  SnapshotContent c = make_content(key, accounts, account_count, ledgers, ledger_count, sources, source_count,
                                   currencies, currency_count, allow, allow_count, seq, term);
  c.config = config;
  c.config_len = config_len;
  c.lanes = lanes;
  c.dedup = dedup;
  c.dedup_len = dedup_len;
  c.chain = chain;
  return snapshot_store_write_content(dir, &c, 6);
}

int snapshot_store_write_full_v7(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                 uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                 const SourceRecord* sources, uint32_t source_count, const CurrencyRecord* currencies,
                                 uint32_t currency_count, const SourceAllowPair* allow, uint32_t allow_count,
                                 const uint8_t* config, uint32_t config_len, const SnapshotLanesInfo* lanes,
                                 const uint8_t* dedup, uint32_t dedup_len, const SnapshotChainInfo* chain,
                                 const uint8_t* pending, uint32_t pending_len, uint64_t seq, uint64_t term) {
  SnapshotContent c = make_content(key, accounts, account_count, ledgers, ledger_count, sources, source_count,
                                   currencies, currency_count, allow, allow_count, seq, term);
  c.config = config;
  c.config_len = config_len;
  c.lanes = lanes;
  c.dedup = dedup;
  c.dedup_len = dedup_len;
  c.chain = chain;
  c.pending = pending;
  c.pending_len = pending_len;
  // Holds must go in as a request for 7, because select_version refuses them under 6. Staged
  // feature records can still raise either request to 8.
  return snapshot_store_write_content(dir, &c, pending_len != 0 ? 7 : 6);
}

// key must be null: the streaming writer refuses to run with one, and a caller that needs a sealed
// file has to use the in-memory form.
int snapshot_store_write_full_v7_streaming(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                           uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                           const SourceRecord* sources, uint32_t source_count,
                                           const CurrencyRecord* currencies, uint32_t currency_count,
                                           const SourceAllowPair* allow, uint32_t allow_count, const uint8_t* config,
                                           uint32_t config_len, const SnapshotLanesInfo* lanes,
                                           const SnapshotChainInfo* chain, SnapshotDedupStreamFn dedup_fn,
                                           void* dedup_ctx, const uint8_t* pending, uint32_t pending_len, uint64_t seq,
                                           uint64_t term) {
  SnapshotContent c = make_content(key, accounts, account_count, ledgers, ledger_count, sources, source_count,
                                   currencies, currency_count, allow, allow_count, seq, term);
  c.config = config;
  c.config_len = config_len;
  c.lanes = lanes;
  c.chain = chain;
  c.pending = pending;
  c.pending_len = pending_len;
  c.dedup_streamed = true;
  c.dedup_fn = dedup_fn;
  c.dedup_ctx = dedup_ctx;
  // Always asks for 7; without holds select_version settles on 6, which is what the version 6
  // wrapper below relies on.
  return snapshot_store_write_content(dir, &c, 7);
}

int snapshot_store_write_full_v6_streaming(const char* dir, const StorageKey* key, const AccountRecord* accounts,
                                           uint32_t account_count, const LedgerRecord* ledgers, uint32_t ledger_count,
                                           const SourceRecord* sources, uint32_t source_count,
                                           const CurrencyRecord* currencies, uint32_t currency_count,
                                           const SourceAllowPair* allow, uint32_t allow_count, const uint8_t* config,
                                           uint32_t config_len, const SnapshotLanesInfo* lanes,
                                           const SnapshotChainInfo* chain, SnapshotDedupStreamFn dedup_fn,
                                           void* dedup_ctx, uint64_t seq, uint64_t term) {
  return snapshot_store_write_full_v7_streaming(dir, key, accounts, account_count, ledgers, ledger_count, sources,
                                                source_count, currencies, currency_count, allow, allow_count, config,
                                                config_len, lanes, chain, dedup_fn, dedup_ctx, nullptr, 0, seq, term);
}

// Writes the accounts-only file. Being version 1, it neither writes nor clears the staged feature
// records.
int snapshot_store_write(const char* dir, const StorageKey* key, const AccountRecord* accounts, uint32_t account_count,
                         uint64_t seq, uint64_t term) {
  SnapshotContent c =
      make_content(key, accounts, account_count, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, seq, term);
  return snapshot_store_write_content(dir, &c, 1);
}

// Expects tmp_path to be complete and synced already, and leaves the directory sync to the caller.
// On failure the temporary file stays where it is, so the caller must remove it.
int snapshot_publish_checked(const char* dir, const char* tmp_path, const char* final_path) {
  char cur[SNAPSHOT_PATH_MAX], prev[SNAPSHOT_PATH_MAX];
  if (tmp_path == nullptr || final_path == nullptr || snap_path(cur, sizeof(cur), dir, "") != 0 ||
      snap_path(prev, sizeof(prev), dir, ".prev") != 0) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  // On the first snapshot there is no current file and nothing to keep. The old generation is
  // given its second name before the rename below takes the current name away from it.
  if (stat(cur, &st) == 0) keep_current_as_prev(dir, cur, prev);
  if (snapshot_fault_should_fail(SNAP_FAULT_RENAME)) return -1;
  // On POSIX the rename replaces the target in one step, so a reader opening the current name
  // finds either the old file or the new one.
  if (rename(tmp_path, final_path) != 0) return -1;
  // Only after the rename has succeeded, when final_path names the new generation.
  ledger_io_prev_drop_defer(prev, final_path);
  return 0;
}
