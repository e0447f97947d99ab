// Snapshot writers: the in-memory writer (versions 3..8, the only one that seals), the streaming writer
// (versions 6..8, dedup body from a callback) and the version 1 writer, and the publish step they share.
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

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_io_stats.h"
#include "planning/ledger_mem_plan.h"
#include "store/snapshot_store_internal.h"

namespace {

struct SnapContent {
  const char* dir;
  const AccountRecord* accounts;
  uint32_t account_count;
  const LedgerRecord* ledgers;
  uint32_t ledger_count;
  const SourceRecord* sources;
  uint32_t source_count;
  const CurrencyRecord* currencies;
  uint32_t currency_count;
  const SourceAllowPair* allow;
  uint32_t allow_count;
  std::vector<uint8_t> regs;  // the four registry arrays in their file forms
  const uint8_t* config;
  uint32_t config_len;
  const SnapshotLanesInfo* lanes;
  const uint8_t* dedup;
  uint32_t dedup_len;
  const SnapshotChainInfo* chain;
  const uint8_t* pending;
  uint32_t pending_len;
  uint64_t seq;
  uint64_t term;
};

// Clears the thread's staged FACT/HCOV lengths when the writer returns, whatever the outcome.
struct TailClearOnExit {
  ~TailClearOnExit() { snap_tls_clear_tail(); }
};

bool counts_have_arrays(const SnapContent& c) {
  return (c.account_count == 0 || c.accounts != nullptr) && (c.ledger_count == 0 || c.ledgers != nullptr) &&
         (c.source_count == 0 || c.sources != nullptr) && (c.currency_count == 0 || c.currencies != nullptr) &&
         (c.allow_count == 0 || c.allow != nullptr);
}

uint64_t regs_body_len(const SnapContent& c) { return c.regs.size(); }

uint32_t regs_crc(const SnapContent& c) { return wal_crc32(c.regs.data(), c.regs.size()); }

uint32_t config_len_of(const SnapContent& c) { return c.config != nullptr ? c.config_len : 0; }

void fill_regs_header(uint8_t* h, const SnapContent& c) {
  memset(h, 0, SNAP_REGS_HDR);
  snap_put_tag(h, SNAP_SECTION_REGS, 1, SNAP_REGS_HDR);
  put_u32le(h + 8, c.ledger_count);
  put_u32le(h + 12, c.source_count);
  put_u32le(h + 16, c.currency_count);
  put_u32le(h + 20, c.allow_count);
  put_u32le(h + 24, regs_crc(c));
  put_u32le(h + 28, uint32_t(snap_tls()->enforcement));
}

// Copies the encoded registry arrays to p; returns the end.
uint8_t* fill_regs_body(uint8_t* p, const SnapContent& c) {
  if (!c.regs.empty()) memcpy(p, c.regs.data(), c.regs.size());
  return p + c.regs.size();
}

void fill_gclc_header(uint8_t* h, const SnapContent& c) {
  memset(h, 0, SNAP_GCLC_HDR);
  snap_put_tag(h, SNAP_SECTION_GCLC, 1, SNAP_GCLC_HDR);
  uint32_t len = config_len_of(c);
  put_u32le(h + 8, len);
  put_u32le(h + 12, len ? wal_crc32(c.config, len) : 0);
  uint64_t mask = snap_tls()->feature_mask;
  put_u64le(h + 16, mask);
  put_u32le(h + 24, SNAP_RECORD_FEAT);
  put_u32le(h + 28, mask ? wal_crc32(h + 16, 12) : 0);
}

void lanes_seq_bytes(const SnapshotLanesInfo* lanes, uint8_t* out) {
  for (uint32_t i = 0; i < lanes->lane_count; i++) put_u64le(out + 8 * i, lanes->lane_seqs[i]);
}

void fill_senl_header(uint8_t* h, const SnapshotLanesInfo* lanes) {
  memset(h, 0, SNAP_SENL_V2_HDR);
  snap_put_tag(h, SNAP_SECTION_SENL, 2, SNAP_SENL_V2_HDR);
  uint8_t seqs[8 * SNAPSHOT_MAX_LANES];
  lanes_seq_bytes(lanes, seqs);
  put_u32le(h + 8, lanes->lane_count);
  put_u32le(h + 12, wal_crc32(seqs, 8 * size_t(lanes->lane_count)));
  put_u64le(h + 16, lanes->global_seq);
  uint64_t hole = snap_tls()->replay_hole;
  if (hole != 0) {
    put_u64le(h + 52, hole);
    put_u32le(h + 60, snap_tail_record_crc(SNAP_RECORD_RHOL, hole));
  }
  uint64_t floor = snap_tls()->history_floor;
  if (floor != 0) {
    put_u64le(h + 64, floor);
    put_u32le(h + 72, snap_tail_record_crc(SNAP_RECORD_HPFL, floor));
  }
}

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

uint32_t chain_crc(const SnapshotChainInfo* chain) {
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

void fill_sdnp_header(uint8_t* h, const uint8_t* pending, uint32_t len) {
  memset(h, 0, SNAP_SDNP_HDR);
  snap_put_tag(h, SNAP_SECTION_SDNP, 1, SNAP_SDNP_HDR);
  put_u32le(h + 8, len / SNAPSHOT_PENDING_RECORD_BYTES);
  put_u32le(h + 12, SNAPSHOT_PENDING_RECORD_BYTES);
  put_u32le(h + 16, wal_crc32(pending, len));
}

void fill_tail_header(uint8_t* h, uint32_t magic, uint16_t version, const uint8_t* body, uint32_t len) {
  memset(h, 0, 32);
  snap_put_tag(h, magic, version, 32);
  put_u32le(h + 8, len);
  put_u32le(h + 12, wal_crc32(body, len));
}

void remove_tmp(int* fd, const char* tmp) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
  unlink(tmp);
}

// Copies the current file to "<prev>.tmp", syncs it and renames it over ".prev": used when the file system
// refuses the hard link, so that the current name never has to move.
int copy_to_prev(const char* dir, const char* cur, const char* prev_tmp, const char* prev) {
  int in = open(cur, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  SnapFd in_guard(in);
  int out = open(prev_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  SnapFd out_guard(out);
  constexpr size_t BUF = size_t(1) << 20;
  uint8_t* buf = static_cast<uint8_t*>(malloc(BUF));
  if (buf == nullptr) {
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
    if (n == 0) break;
    if (snap_pwrite_full(out, buf, size_t(n), off) != 0) {
      rc = -1;
      break;
    }
    off += uint64_t(n);
    if (size_t(n) < BUF) break;
  }
  free(buf);
  if (rc == 0 && snap_sync_data(out) != 0) rc = -1;
  if (rc == 0 && rename(prev_tmp, prev) != 0) rc = -1;
  if (rc != 0) {
    unlink(prev_tmp);
    return -1;
  }
  return snap_sync_dir(dir);
}

void keep_current_as_prev(const char* dir, const char* cur, const char* prev) {
  char prev_tmp[SNAPSHOT_PATH_MAX];
  if (snap_path(prev_tmp, sizeof(prev_tmp), dir, ".prev.tmp") != 0) return;
  unlink(prev_tmp);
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
  close(*fd);
  *fd = -1;
  if (snapshot_publish_checked(dir, tmp, final_path) != 0) {
    if (log_rename) {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "rename_failed", "[snapshot] rename: %s",
                         strerror(errno));
    }
    unlink(tmp);
    return -1;
  }
  if (snap_sync_dir(dir) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "fsync_failed",
                       "[snapshot] fdatasync dir %s: %s (checkpoint not durable)", dir, strerror(errno));
    return -1;
  }
  ledger_io_newest_drop_defer(final_path);
  return 0;
}

int open_tmp(const char* dir, char* tmp, size_t tmp_size, char* final_path, size_t final_size) {
  if (snap_path(tmp, tmp_size, dir, ".tmp") != 0 || snap_path(final_path, final_size, dir, "") != 0) return -1;
  snap_mkdir(dir);
  int fd = open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    ledger_fd_exhausted_note(err);
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "open_failed", "[snapshot] open %s: %s", tmp,
                       strerror(err));
    errno = err;
  }
  return fd;
}

// Version selection of the in-memory writer; 0 with the version, -1 refused (logged).
int select_version(const SnapContent& c, int requested, int* out_version) {
  bool lanes_ok = c.lanes != nullptr && c.lanes->lane_count != 0;
  bool chain_ok = c.chain != nullptr && c.chain->entry_count >= 1 && c.chain->entry_count <= SNAPSHOT_MAX_CHAIN_ENTRIES;
  bool pending_given = c.pending != nullptr && c.pending_len != 0;
  int v = 3;
  if (requested == 6 || requested == 7) {
    if (chain_ok) {
      v = lanes_ok ? ((requested == 7 && pending_given) ? 7 : 6) : 3;
    } else {
      requested = 5;
    }
  }
  if (requested == 5) v = lanes_ok ? 5 : 3;
  if (requested == 4) v = lanes_ok ? 4 : 3;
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

int write_in_memory(const SnapContent& c, int requested) {
  TailClearOnExit clear_tail;
  if (c.dir == nullptr || !counts_have_arrays(c)) return -1;
  // A lane count above 16 or a partial hold record would make a file no reader accepts.
  if (c.lanes != nullptr && c.lanes->lane_count > SNAPSHOT_MAX_LANES) return -1;
  if (c.pending_len % SNAPSHOT_PENDING_RECORD_BYTES != 0 || (c.pending_len != 0 && c.pending == nullptr)) return -1;
  if (c.dedup_len != 0 && c.dedup == nullptr) return -1;
  int version = 0;
  if (select_version(c, requested, &version) != 0) return -1;
  const SnapTls* tls = snap_tls();
  bool with_pending = c.pending_len != 0 && version >= 7;
  bool with_fact = version == 8;
  bool with_hcov = with_fact && tls->hcov_len != 0;
  uint32_t ccfg_len = config_len_of(c);

  uint64_t total = uint64_t(c.account_count) * SNAPSHOT_ACCOUNT_BYTES + SNAP_REGS_HDR + regs_body_len(c) +
                   SNAP_GCLC_HDR + ccfg_len;
  if (version >= 4) total += SNAP_SENL_V2_HDR + 8 * uint64_t(c.lanes->lane_count);
  if (version >= 5) total += SNAP_DEDP_HDR + c.dedup_len;
  if (version >= 6) total += SNAP_CHNS_HDR + uint64_t(c.chain->entry_count) * SnapshotChainEntry::SIZE;
  if (with_pending) total += SNAP_SDNP_HDR + c.pending_len;
  if (with_fact) total += SNAP_FACT_HDR + tls->fact_len;
  if (with_hcov) total += SNAP_HCOV_HDR + tls->hcov_len;
  if (total > SIZE_MAX / 2) return -1;
  uint8_t* image = static_cast<uint8_t*>(calloc(1, size_t(total)));
  if (image == nullptr) return -1;
  ledger_mem_note_peak(LEDGER_MEM_SLOT_SNAPSHOT_IMAGE, total);

  uint8_t* p = image;
  size_t acct_bytes = size_t(c.account_count) * SNAPSHOT_ACCOUNT_BYTES;
  if (acct_bytes) memcpy(p, c.accounts, acct_bytes);
  p += acct_bytes;
  fill_regs_header(p, c);
  p = fill_regs_body(p + SNAP_REGS_HDR, c);
  fill_gclc_header(p, c);
  p += SNAP_GCLC_HDR;
  if (ccfg_len) memcpy(p, c.config, ccfg_len);
  p += ccfg_len;
  if (version >= 4) {
    fill_senl_header(p, c.lanes);
    p += SNAP_SENL_V2_HDR;
    lanes_seq_bytes(c.lanes, p);
    p += 8 * size_t(c.lanes->lane_count);
  }
  if (version >= 5) {
    fill_dedp_header(p, c.dedup_len, c.dedup_len ? wal_crc32(c.dedup, c.dedup_len) : 0, false);
    p += SNAP_DEDP_HDR;
    if (c.dedup_len) memcpy(p, c.dedup, c.dedup_len);
    p += c.dedup_len;
  }
  if (version >= 6) {
    fill_chns_header(p, c.chain);
    p += SNAP_CHNS_HDR;
    size_t n = size_t(c.chain->entry_count) * SnapshotChainEntry::SIZE;
    memcpy(p, c.chain->entries, n);
    p += n;
  }
  if (with_pending) {
    fill_sdnp_header(p, c.pending, c.pending_len);
    p += SNAP_SDNP_HDR;
    memcpy(p, c.pending, c.pending_len);
    p += c.pending_len;
  }
  if (with_fact) {
    fill_tail_header(p, SNAP_SECTION_FACT, snapshot_fact_section_version(tls->fact, tls->fact_len), tls->fact,
                     tls->fact_len);
    p += SNAP_FACT_HDR;
    memcpy(p, tls->fact, tls->fact_len);
    p += tls->fact_len;
  }
  if (with_hcov) {
    fill_tail_header(p, SNAP_SECTION_HCOV, snapshot_hcov_section_version(tls->hcov, tls->hcov_len), tls->hcov,
                     tls->hcov_len);
    p += SNAP_HCOV_HDR;
    memcpy(p, tls->hcov, tls->hcov_len);
    p += tls->hcov_len;
  }

  char tmp[SNAPSHOT_PATH_MAX], final_path[SNAPSHOT_PATH_MAX];
  int fd = open_tmp(c.dir, tmp, sizeof(tmp), final_path, sizeof(final_path));
  if (fd < 0) {
    free(image);
    return -1;
  }
  SnapshotFileHeader h{};
  h.magic = SNAPSHOT_MAGIC;
  h.version = uint8_t(version);
  h.account_count = c.account_count;
  h.seq = c.seq;
  h.term = c.term;
  uint8_t raw[SNAPSHOT_HEADER_BYTES];
  if (ledger_crypto_storage_enabled()) {
    h.flags = SNAPSHOT_FLAG_SEALED;
    snapshot_header_encode(&h, raw);
    uint8_t ad[SNAPSHOT_HEADER_BYTES];
    snap_seal_additional(raw, ad);
    if (ledger_crypto_storage_seal_in_place(SNAPSHOT_SEAL_LABEL, c.seq, c.term, ad, sizeof(ad), image, size_t(total),
                                            h.tag) != 0) {
      free(image);
      remove_tmp(&fd, tmp);
      return -1;
    }
  } else {
    h.flags = SNAPSHOT_FLAG_PAYLOAD_CRC;
    put_u32le(h.tag, wal_crc32(image, acct_bytes));
  }
  snapshot_header_encode(&h, raw);
  put_u32le(raw + SNAP_HDR_CRC, snapshot_header_crc(raw));

  bool paced = total > SNAP_IO_PIECE;
  bool ok = snap_write_full(fd, raw, sizeof(raw)) == 0;
  uint64_t off = 0;
  while (ok && off < total) {
    size_t piece = total - off < SNAP_IO_PIECE ? size_t(total - off) : SNAP_IO_PIECE;
    ok = snap_write_full(fd, image + off, piece) == 0;
    if (ok && paced) ok = snap_writeback_range(fd, SNAPSHOT_HEADER_BYTES + off, piece) == 0;
    off += piece;
  }
  free(image);
  if (!ok || snap_sync_data(fd) != 0) {
    remove_tmp(&fd, tmp);
    return -1;
  }
  if (close_publish_sync(&fd, c.dir, tmp, final_path, false) != 0) return -1;
  ledger_log_message(LOG_LEVEL_INFO, SNAP_LOG_COMPONENT, "written",
                     "[snapshot] wrote v%u snapshot: %u accounts, %u ledgers, %u sources, %u currencies, %u allow "
                     "pairs (seq=%llu term=%llu)",
                     unsigned(version), c.account_count, c.ledger_count, c.source_count, c.currency_count,
                     c.allow_count, (unsigned long long)c.seq, (unsigned long long)c.term);
  return 0;
}

// Positioned writes of the streaming writer with the 16 MiB write-back windows.
struct StreamOut {
  int fd;
  uint64_t flush_point;
  bool write(const void* data, size_t len, uint64_t off) {
    if (snap_pwrite_full(fd, data, len, off) != 0) return false;
    return settle(off + len);
  }
  // Flushes [flush_point, end) once 16 MiB or more lie behind the last flush point.
  bool settle(uint64_t end) {
    if (end >= flush_point && end - flush_point >= SNAP_IO_PIECE) {
      if (snap_writeback_range(fd, flush_point, end - flush_point) != 0) return false;
      flush_point = end;
    }
    return true;
  }
};

int write_streaming(const SnapContent& c, SnapshotDedupStreamFn dedup_fn, void* dedup_ctx) {
  TailClearOnExit clear_tail;
  if (c.dir == nullptr || c.lanes == nullptr || c.lanes->lane_count < 1 || c.lanes->lane_count > SNAPSHOT_MAX_LANES)
    return -1;
  if (c.chain == nullptr || c.chain->entry_count < 1 || c.chain->entry_count > SNAPSHOT_MAX_CHAIN_ENTRIES) return -1;
  if (ledger_crypto_storage_enabled() || !counts_have_arrays(c)) return -1;
  if (c.config_len != 0 && c.config == nullptr) return -1;
  if (c.pending_len % SNAPSHOT_PENDING_RECORD_BYTES != 0 || (c.pending_len != 0 && c.pending == nullptr)) return -1;
  const SnapTls* tls = snap_tls();
  char tmp[SNAPSHOT_PATH_MAX], final_path[SNAPSHOT_PATH_MAX];
  int fd = open_tmp(c.dir, tmp, sizeof(tmp), final_path, sizeof(final_path));
  if (fd < 0) return -1;
  StreamOut out{fd, 0};
  uint64_t off = SNAPSHOT_HEADER_BYTES;
  bool ok = true;
  const uint8_t* acct = reinterpret_cast<const uint8_t*>(c.accounts);
  uint64_t acct_bytes = uint64_t(c.account_count) * SNAPSHOT_ACCOUNT_BYTES;
  for (uint64_t done = 0; ok && done < acct_bytes;) {
    size_t piece = acct_bytes - done < SNAP_IO_PIECE ? size_t(acct_bytes - done) : SNAP_IO_PIECE;
    ok = out.write(acct + done, piece, off);
    off += piece;
    done += piece;
  }
  uint8_t h[SNAP_SENL_V2_HDR];
  if (ok) {
    fill_regs_header(h, c);
    ok = out.write(h, SNAP_REGS_HDR, off);
    off += SNAP_REGS_HDR;
  }
  if (ok && !c.regs.empty()) {
    ok = out.write(c.regs.data(), c.regs.size(), off);
    off += c.regs.size();
  }
  if (ok) {
    fill_gclc_header(h, c);
    ok = out.write(h, SNAP_GCLC_HDR, off);
    off += SNAP_GCLC_HDR;
  }
  uint32_t ccfg_len = config_len_of(c);
  if (ok && ccfg_len) {
    ok = out.write(c.config, ccfg_len, off);
    off += ccfg_len;
  }
  if (ok) {
    fill_senl_header(h, c.lanes);
    ok = out.write(h, SNAP_SENL_V2_HDR, off);
    off += SNAP_SENL_V2_HDR;
  }
  if (ok) {
    uint8_t seqs[8 * SNAPSHOT_MAX_LANES];
    lanes_seq_bytes(c.lanes, seqs);
    ok = out.write(seqs, 8 * size_t(c.lanes->lane_count), off);
    off += 8 * uint64_t(c.lanes->lane_count);
  }
  if (ok) {
    uint64_t dedup_hdr_off = off;
    uint64_t body_len = 0;
    uint32_t body_crc = 0;
    if (dedup_fn != nullptr) {
      ok = dedup_fn(fd, off + SNAP_DEDP_HDR, dedup_ctx, &body_len, &body_crc) == 0;
    }
    if (ok) {
      fill_dedp_header(h, body_len, body_crc, body_len > snap_dedup_v2_threshold());
      ok = out.write(h, SNAP_DEDP_HDR, dedup_hdr_off);
      off += SNAP_DEDP_HDR + body_len;
      if (ok) ok = out.settle(off);
    }
  }
  if (ok) {
    fill_chns_header(h, c.chain);
    ok = out.write(h, SNAP_CHNS_HDR, off);
    off += SNAP_CHNS_HDR;
  }
  if (ok) {
    size_t n = size_t(c.chain->entry_count) * SnapshotChainEntry::SIZE;
    ok = out.write(c.chain->entries, n, off);
    off += n;
  }
  int version = 6;
  if (ok && c.pending_len != 0) {
    version = 7;
    fill_sdnp_header(h, c.pending, c.pending_len);
    ok = out.write(h, SNAP_SDNP_HDR, off) && out.write(c.pending, c.pending_len, off + SNAP_SDNP_HDR);
    off += SNAP_SDNP_HDR + c.pending_len;
  }
  if (ok && tls->fact_len != 0) {
    version = 8;
    fill_tail_header(h, SNAP_SECTION_FACT, snapshot_fact_section_version(tls->fact, tls->fact_len), tls->fact,
                     tls->fact_len);
    ok = out.write(h, SNAP_FACT_HDR, off) && out.write(tls->fact, tls->fact_len, off + SNAP_FACT_HDR);
    off += SNAP_FACT_HDR + tls->fact_len;
    if (ok && tls->hcov_len != 0) {
      fill_tail_header(h, SNAP_SECTION_HCOV, snapshot_hcov_section_version(tls->hcov, tls->hcov_len), tls->hcov,
                       tls->hcov_len);
      ok = out.write(h, SNAP_HCOV_HDR, off) && out.write(tls->hcov, tls->hcov_len, off + SNAP_HCOV_HDR);
      off += SNAP_HCOV_HDR + tls->hcov_len;
    }
  }
  if (ok) {
    // The callback may have left bytes beyond the body (it may truncate and restart); the file ends here.
    ok = ftruncate(fd, off_t(off)) == 0;
  }
  if (ok) {
    SnapshotFileHeader fh{};
    fh.magic = SNAPSHOT_MAGIC;
    fh.version = uint8_t(version);
    fh.flags = SNAPSHOT_FLAG_PAYLOAD_CRC;
    fh.account_count = c.account_count;
    fh.seq = c.seq;
    fh.term = c.term;
    put_u32le(fh.tag, wal_crc32(c.accounts, size_t(acct_bytes)));
    uint8_t raw[SNAPSHOT_HEADER_BYTES];
    snapshot_header_encode(&fh, raw);
    put_u32le(raw + SNAP_HDR_CRC, snapshot_header_crc(raw));
    ok = snap_pwrite_full(fd, raw, sizeof(raw), 0) == 0;
  }
  if (ok && off > out.flush_point && off - out.flush_point >= SNAP_IO_PIECE) {
    ok = snap_writeback_range(fd, out.flush_point, off - out.flush_point) == 0;
  }
  if (!ok || snap_sync_data(fd) != 0) {
    remove_tmp(&fd, tmp);
    return -1;
  }
  if (close_publish_sync(&fd, c.dir, tmp, final_path, false) != 0) return -1;
  ledger_log_message(LOG_LEVEL_INFO, SNAP_LOG_COMPONENT, "written",
                     "[snapshot] wrote v%u snapshot by stream: %u accounts, %llu bytes (seq=%llu term=%llu)",
                     unsigned(version), c.account_count, (unsigned long long)off, (unsigned long long)c.seq,
                     (unsigned long long)c.term);
  return 0;
}

SnapContent make_content(const char* dir, const AccountRecord* accounts, uint32_t account_count,
                         const LedgerRecord* ledgers, uint32_t ledger_count, const SourceRecord* sources,
                         uint32_t source_count, const CurrencyRecord* currencies, uint32_t currency_count,
                         const SourceAllowPair* allow, uint32_t allow_count, uint64_t seq, uint64_t term) {
  SnapContent c{};
  c.dir = dir;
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
  if (counts_have_arrays(c)) {
    c.regs.resize(size_t(snap_regs_body_bytes(ledger_count, source_count, currency_count, allow_count)));
    snap_regs_encode(c.regs.data(), ledgers, ledger_count, sources, source_count, currencies, currency_count, allow,
                     allow_count);
  }
  c.seq = seq;
  c.term = term;
  return c;
}

}  // namespace

int snapshot_store_write_full(const char* dir, const AccountRecord* accounts, uint32_t account_count,
                              const LedgerRecord* ledgers, uint32_t ledger_count, const SourceRecord* sources,
                              uint32_t source_count, const CurrencyRecord* currencies, uint32_t currency_count,
                              const SourceAllowPair* allow, uint32_t allow_count, uint64_t seq, uint64_t term) {
  SnapContent c = make_content(dir, accounts, account_count, ledgers, ledger_count, sources, source_count, currencies,
                               currency_count, allow, allow_count, seq, term);
  return write_in_memory(c, 3);
}

int snapshot_store_write_full_v3(const char* dir, const AccountRecord* accounts, uint32_t account_count,
                                 const LedgerRecord* ledgers, uint32_t ledger_count, const SourceRecord* sources,
                                 uint32_t source_count, const CurrencyRecord* currencies, uint32_t currency_count,
                                 const SourceAllowPair* allow, uint32_t allow_count, const uint8_t* config,
                                 uint32_t config_len, uint64_t seq, uint64_t term) {
  SnapContent c = make_content(dir, accounts, account_count, ledgers, ledger_count, sources, source_count, currencies,
                               currency_count, allow, allow_count, seq, term);
  c.config = config;
  c.config_len = config_len;
  return write_in_memory(c, 3);
}

int snapshot_store_write_full_v4(const char* dir, const AccountRecord* accounts, uint32_t account_count,
                                 const LedgerRecord* ledgers, uint32_t ledger_count, const SourceRecord* sources,
                                 uint32_t source_count, const CurrencyRecord* currencies, uint32_t currency_count,
                                 const SourceAllowPair* allow, uint32_t allow_count, const uint8_t* config,
                                 uint32_t config_len, const SnapshotLanesInfo* lanes, uint64_t seq, uint64_t term) {
  SnapContent c = make_content(dir, accounts, account_count, ledgers, ledger_count, sources, source_count, currencies,
                               currency_count, allow, allow_count, seq, term);
  c.config = config;
  c.config_len = config_len;
  c.lanes = lanes;
  return write_in_memory(c, 4);
}

int snapshot_store_write_full_v5(const char* dir, const AccountRecord* accounts, uint32_t account_count,
                                 const LedgerRecord* ledgers, uint32_t ledger_count, const SourceRecord* sources,
                                 uint32_t source_count, const CurrencyRecord* currencies, uint32_t currency_count,
                                 const SourceAllowPair* allow, uint32_t allow_count, const uint8_t* config,
                                 uint32_t config_len, const SnapshotLanesInfo* lanes, const uint8_t* dedup,
                                 uint32_t dedup_len, uint64_t seq, uint64_t term) {
  SnapContent c = make_content(dir, accounts, account_count, ledgers, ledger_count, sources, source_count, currencies,
                               currency_count, allow, allow_count, seq, term);
  c.config = config;
  c.config_len = config_len;
  c.lanes = lanes;
  c.dedup = dedup;
  c.dedup_len = dedup_len;
  return write_in_memory(c, 5);
}

int snapshot_store_write_full_v6(const char* dir, const AccountRecord* accounts, uint32_t account_count,
                                 const LedgerRecord* ledgers, uint32_t ledger_count, const SourceRecord* sources,
                                 uint32_t source_count, const CurrencyRecord* currencies, uint32_t currency_count,
                                 const SourceAllowPair* allow, uint32_t allow_count, const uint8_t* config,
                                 uint32_t config_len, const SnapshotLanesInfo* lanes, const uint8_t* dedup,
                                 uint32_t dedup_len, const SnapshotChainInfo* chain, uint64_t seq, uint64_t term) {
  SnapContent c = make_content(dir, accounts, account_count, ledgers, ledger_count, sources, source_count, currencies,
                               currency_count, allow, allow_count, seq, term);
  c.config = config;
  c.config_len = config_len;
  c.lanes = lanes;
  c.dedup = dedup;
  c.dedup_len = dedup_len;
  c.chain = chain;
  return write_in_memory(c, 6);
}

int snapshot_store_write_full_v7(const char* dir, const AccountRecord* accounts, uint32_t account_count,
                                 const LedgerRecord* ledgers, uint32_t ledger_count, const SourceRecord* sources,
                                 uint32_t source_count, const CurrencyRecord* currencies, uint32_t currency_count,
                                 const SourceAllowPair* allow, uint32_t allow_count, const uint8_t* config,
                                 uint32_t config_len, const SnapshotLanesInfo* lanes, const uint8_t* dedup,
                                 uint32_t dedup_len, const SnapshotChainInfo* chain, const uint8_t* pending,
                                 uint32_t pending_len, uint64_t seq, uint64_t term) {
  SnapContent c = make_content(dir, accounts, account_count, ledgers, ledger_count, sources, source_count, currencies,
                               currency_count, allow, allow_count, seq, term);
  c.config = config;
  c.config_len = config_len;
  c.lanes = lanes;
  c.dedup = dedup;
  c.dedup_len = dedup_len;
  c.chain = chain;
  c.pending = pending;
  c.pending_len = pending_len;
  return write_in_memory(c, pending_len != 0 ? 7 : 6);
}

int snapshot_store_write_full_v7_streaming(const char* dir, const AccountRecord* accounts, uint32_t account_count,
                                           const LedgerRecord* ledgers, uint32_t ledger_count,
                                           const SourceRecord* sources, uint32_t source_count,
                                           const CurrencyRecord* currencies, uint32_t currency_count,
                                           const SourceAllowPair* allow, uint32_t allow_count, const uint8_t* config,
                                           uint32_t config_len, const SnapshotLanesInfo* lanes,
                                           const SnapshotChainInfo* chain, SnapshotDedupStreamFn dedup_fn,
                                           void* dedup_ctx, const uint8_t* pending, uint32_t pending_len,
                                           uint64_t seq, uint64_t term) {
  SnapContent c = make_content(dir, accounts, account_count, ledgers, ledger_count, sources, source_count, currencies,
                               currency_count, allow, allow_count, seq, term);
  c.config = config;
  c.config_len = config_len;
  c.lanes = lanes;
  c.chain = chain;
  c.pending = pending;
  c.pending_len = pending_len;
  return write_streaming(c, dedup_fn, dedup_ctx);
}

int snapshot_store_write_full_v6_streaming(const char* dir, const AccountRecord* accounts, uint32_t account_count,
                                           const LedgerRecord* ledgers, uint32_t ledger_count,
                                           const SourceRecord* sources, uint32_t source_count,
                                           const CurrencyRecord* currencies, uint32_t currency_count,
                                           const SourceAllowPair* allow, uint32_t allow_count, const uint8_t* config,
                                           uint32_t config_len, const SnapshotLanesInfo* lanes,
                                           const SnapshotChainInfo* chain, SnapshotDedupStreamFn dedup_fn,
                                           void* dedup_ctx, uint64_t seq, uint64_t term) {
  return snapshot_store_write_full_v7_streaming(dir, accounts, account_count, ledgers, ledger_count, sources,
                                                source_count, currencies, currency_count, allow, allow_count, config,
                                                config_len, lanes, chain, dedup_fn, dedup_ctx, nullptr, 0, seq, term);
}

int snapshot_store_write(const char* dir, const AccountRecord* accounts, uint32_t account_count, uint64_t seq,
                         uint64_t term) {
  if (dir == nullptr || (account_count != 0 && accounts == nullptr)) return -1;
  char tmp[SNAPSHOT_PATH_MAX], final_path[SNAPSHOT_PATH_MAX];
  int fd = open_tmp(dir, tmp, sizeof(tmp), final_path, sizeof(final_path));
  if (fd < 0) return -1;
  size_t bytes = size_t(account_count) * SNAPSHOT_ACCOUNT_BYTES;
  uint8_t* copy = nullptr;
  if (bytes != 0) {
    copy = static_cast<uint8_t*>(malloc(bytes));
    if (copy == nullptr) {
      remove_tmp(&fd, tmp);
      return -1;
    }
    memcpy(copy, accounts, bytes);
  }
  SnapshotFileHeader h{};
  h.magic = SNAPSHOT_MAGIC;
  h.version = 1;
  h.account_count = account_count;
  h.seq = seq;
  h.term = term;
  uint8_t raw[SNAPSHOT_HEADER_BYTES];
  if (ledger_crypto_storage_enabled()) {
    h.flags = SNAPSHOT_FLAG_SEALED;
    snapshot_header_encode(&h, raw);
    uint8_t ad[SNAPSHOT_HEADER_BYTES];
    snap_seal_additional(raw, ad);
    if (ledger_crypto_storage_seal_in_place(SNAPSHOT_SEAL_LABEL, seq, term, ad, sizeof(ad), copy, bytes, h.tag) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "crypto_failed", "[snapshot] encrypt payload failed");
      free(copy);
      remove_tmp(&fd, tmp);
      return -1;
    }
  } else {
    h.flags = SNAPSHOT_FLAG_PAYLOAD_CRC;
    put_u32le(h.tag, wal_crc32(copy, bytes));
  }
  snapshot_header_encode(&h, raw);
  put_u32le(raw + SNAP_HDR_CRC, snapshot_header_crc(raw));
  if (snap_write_full(fd, raw, sizeof(raw)) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "write_failed", "[snapshot] write hdr: %s",
                       strerror(errno));
    free(copy);
    remove_tmp(&fd, tmp);
    return -1;
  }
  int wrc = bytes ? snap_write_full(fd, copy, bytes) : 0;
  free(copy);
  if (wrc != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "write_failed", "[snapshot] write accounts: %s",
                       strerror(errno));
    remove_tmp(&fd, tmp);
    return -1;
  }
  if (snap_sync_data(fd) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "fsync_failed", "[snapshot] fdatasync: %s",
                       strerror(errno));
    remove_tmp(&fd, tmp);
    return -1;
  }
  if (close_publish_sync(&fd, dir, tmp, final_path, true) != 0) return -1;
  ledger_log_message(LOG_LEVEL_INFO, SNAP_LOG_COMPONENT, "written", "[snapshot] wrote %u accounts to %s (seq=%llu term=%llu)",
                     account_count, final_path, (unsigned long long)seq, (unsigned long long)term);
  return 0;
}

int snapshot_publish_checked(const char* dir, const char* tmp_path, const char* final_path) {
  char cur[SNAPSHOT_PATH_MAX], prev[SNAPSHOT_PATH_MAX];
  if (tmp_path == nullptr || final_path == nullptr || snap_path(cur, sizeof(cur), dir, "") != 0 ||
      snap_path(prev, sizeof(prev), dir, ".prev") != 0) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (stat(cur, &st) == 0) keep_current_as_prev(dir, cur, prev);
  if (snapshot_fault_should_fail(SNAP_FAULT_RENAME)) return -1;
  if (rename(tmp_path, final_path) != 0) return -1;
  ledger_io_prev_drop_defer(prev, final_path);
  return 0;
}
