// Snapshot full readers: the one full read that fills the content record from any readable version with every
// section validated, its per-version entries, and the streaming read that leaves the dedup body on disk.
// Invariant: nothing is copied out as valid before the header check, the seal (or payload CRC) and the
// section's own CRC have passed; the sections a caller takes come from the one opened payload of the full
// read, so a sealed file is never read as ciphertext and all steps see one generation.
// Callers: boot recovery, the follower install and the checkpoint code.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "store/snapshot_store_internal.h"

namespace {

// Where the full read found each section inside the opened payload.
struct FullLayout {
  // Points at the header that the read itself fills, so take_sections can still fall back on its
  // seq when the file has no lanes section.
  SnapshotFileHeader header;
  // Owned by the layout: snap_read_payload allocates it and the destructor frees it, which covers
  // each early return of the read. A copied layout would free the block twice, so pass it by
  // reference.
  uint8_t* payload = nullptr;
  uint64_t len = 0;
  // This and the other offsets count from the start of the payload, not from the start of the
  // file. They stay meaningful for a sealed file because they index the opened bytes.
  uint64_t ccfg_off = 0;
  uint32_t ccfg_len = 0;
  // Stays false for a version 3 file, which ends behind the cluster configuration.
  bool has_lanes = false;
  uint32_t lane_count = 0;
  uint64_t global_seq = 0;
  uint64_t seqs_off = 0;
  // Stays false for versions 3 and 4. The flag is needed because a present section may have length
  // 0, so the length alone cannot tell absent from empty.
  bool has_dedup = false;
  uint16_t dedup_version = 0;
  uint64_t dedup_off = 0;
  uint64_t dedup_len = 0;
  // Set from version 6 on, and then chain_count is at least 1.
  bool has_chain = false;
  uint32_t chain_count = 0;
  uint8_t chain_mode = 0;
  uint64_t entries_off = 0;
  ~FullLayout() { free(payload); }
};

// Makes an out parameter optional: a null pointer drops the value. Both parameters take part in
// deducing T, so a literal of another type needs T spelled out at the call.
template <typename T>
void set_out(T* p, T v) {
  if (p != nullptr) *p = v;
}

// A null buffer counts as capacity 0 whatever the caller passed. With buf null and cap 500, a
// count of 0 still passes the capacity check and a count of 1 is refused, so nothing is copied
// through null.
uint32_t cap_of(const void* buf, uint32_t cap) { return buf != nullptr ? cap : 0; }

void log_account_crc(uint32_t stored, uint32_t actual) {
  ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "integrity_error",
                     "[snapshot] account CRC mismatch stored=%08x actual=%08x", stored, actual);
}

// The CRC runs over the entries and then over the mode byte, but mode 0 adds nothing, so a section
// with mode 0 carries the plain CRC of its entries. The running state starts at all ones and is
// inverted once at the end. snapshot_peek_chain_mode_fd repeats this formula, so the two must
// change together.
uint32_t chain_crc_bytes(const uint8_t* entries, uint32_t count, uint8_t mode) {
  uint32_t s = wal_crc32_continue(0xFFFFFFFFu, entries, size_t(count) * SnapshotChainEntry::SIZE);
  if (mode != 0) s = wal_crc32_continue(s, &mode, 1);
  return ~s;
}

// The full read of every readable version; on success the layout keeps the opened payload.
int full_read_core(const char* dir, SnapshotContentBuffers* out, FullLayout* lay) {
  // The counts are cleared before the first possible return, because the entries hand them back
  // even after a failure. The lengths, lanes and chain are cleared by snapshot_store_read_content
  // instead.
  out->account_count = 0;
  out->ledger_count = 0;
  out->source_count = 0;
  out->currency_count = 0;
  out->allow_count = 0;
  out->seq = 0;
  out->term = 0;
  if (dir == nullptr) return -1;
  // Header and payload are both read through this one descriptor, so a newer snapshot taking over
  // the current name cannot mix two generations.
  SnapFd fd(snap_open_current(dir, nullptr, 0));
  if (fd.fd < 0) return -1;
  uint64_t size = 0;
  if (snapshot_read_header_fd(fd.fd, &lay->header, &size) != 0) return -1;
  const SnapshotFileHeader& h = lay->header;
  // Checked from the header alone, so a file that cannot fit the caller's array is refused before
  // its payload is loaded.
  if (h.account_count > cap_of(out->accounts, out->account_cap)) return -1;
  // The payload goes straight into the layout, which then frees it on whichever return follows.
  // From here on the code works on opened bytes and no longer needs to know whether the file was
  // sealed.
  if (snap_read_payload(out->key, fd.fd, &h, size, &lay->payload, &lay->len) != 0) return -1;
  const uint8_t* pl = lay->payload;
  const uint64_t len = lay->len;
  // Widened before the multiplication, so a large 32-bit account count cannot wrap the product.
  uint64_t acct_bytes = uint64_t(h.account_count) * SNAPSHOT_ACCOUNT_BYTES;
  if (len < acct_bytes) return -1;
  // In an unsealed file the first four bytes of the tag field hold the CRC of the account array. A
  // sealed file uses that field for its seal, so the CRC test must not run there.
  if (!(h.flags & SNAPSHOT_FLAG_SEALED) && (h.flags & SNAPSHOT_FLAG_PAYLOAD_CRC)) {
    uint32_t actual = wal_crc32(pl, size_t(acct_bytes));
    uint32_t stored = get_u32le(h.tag);
    if (actual != stored) {
      log_account_crc(stored, actual);
      return -1;
    }
  }
  // With no accounts the destination may be null, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (acct_bytes) memcpy(out->accounts, pl, size_t(acct_bytes));
  out->account_count = h.account_count;
  // The test comes after the account copy, so a version 1 file returns -1 with its accounts and
  // account_count already filled, while seq and term are still 0.
  if (h.version < 3 || h.version > 8) return -1;  // version 1 carries no registries
  uint64_t p = acct_bytes;
  // From here p never exceeds len, because each section is checked before p moves over it. That is
  // why the checks are written as len - p against a size: the subtraction cannot wrap, while p
  // plus a size read from the file might.
  if (len - p < SNAP_REGS_HDR) return -1;
  // Registries.
  const uint8_t* r = pl + p;
  if (snap_tag_magic(r) != SNAP_SECTION_REGS || snap_tag_version(r) != 1 || snap_tag_hdr_size(r) != SNAP_REGS_HDR)
    return -1;
  uint32_t lc = get_u32le(r + 8), sc = get_u32le(r + 12), cc = get_u32le(r + 16), pc = get_u32le(r + 20);
  // The four counts are compared with the caller's capacities before anything is decoded, since
  // the decode below writes that many records into the caller's arrays.
  if (lc > cap_of(out->ledgers, out->ledger_cap) || sc > cap_of(out->sources, out->source_cap) ||
      cc > cap_of(out->currencies, out->currency_cap) || pc > cap_of(out->allow, out->allow_cap))
    return -1;
  uint64_t arrays = snap_regs_body_bytes(lc, sc, cc, pc);
  // The arrays and every fixed section header the version has (REGS included) must fit what is left.
  if (len - p < arrays + snap_version_min_sections(h.version)) return -1;
  const uint8_t* a = r + SNAP_REGS_HDR;
  // The CRC covers the arrays behind the header. It must match before the decode, because the
  // decode writes directly into the caller's buffers.
  if (wal_crc32(a, size_t(arrays)) != get_u32le(r + 24)) return -1;
  snap_regs_decode(a, out->ledgers, lc, out->sources, sc, out->currencies, cc, out->allow, pc);
  out->ledger_count = lc;
  out->source_count = sc;
  out->currency_count = cc;
  out->allow_count = pc;
  // This value has no place in the content record; it is left in the thread's result slots, so it
  // has to be picked up on the same thread, before another read replaces it.
  snap_tls()->enforcement = int(get_u32le(r + 28));
  // Published once the registries are valid. A failure in a later section therefore returns -1
  // with the registry counts, seq and term already set, so callers must go by the result and not
  // by these values.
  out->seq = h.seq;
  out->term = h.term;
  p += SNAP_REGS_HDR + arrays;
  // Cluster configuration and feature mask.
  if (len - p < SNAP_GCLC_HDR) return -1;
  const uint8_t* g = pl + p;
  if (snap_tag_magic(g) != SNAP_SECTION_GCLC) return -1;
  // The slots are filled as soon as the magic matches, ahead of the version and size test, so they
  // can be set even when that test returns -1.
  snap_slots_from_gclc_header(g);
  if (snap_tag_version(g) != 1 || snap_tag_hdr_size(g) != SNAP_GCLC_HDR) return -1;
  uint32_t n = get_u32le(g + 8);
  if (uint64_t(n) > len - p - SNAP_GCLC_HDR) return -1;
  // A body that does not pass ends this read. The streaming read differs here: it records the
  // status in the slots and carries on.
  if (!snap_slots_ccfg_from_body(g + SNAP_GCLC_HDR, n, get_u32le(g + 12))) return -1;
  lay->ccfg_off = p + SNAP_GCLC_HDR;
  lay->ccfg_len = n;
  p += SNAP_GCLC_HDR + n;
  // A version 3 file must end exactly here. Leftover bytes mean the header and the contents
  // disagree, and the read fails.
  if (h.version == 3) return p == len ? 0 : -1;
  // Lanes.
  if (len - p < SNAP_SENL_V1_HDR) return -1;
  const uint8_t* s = pl + p;
  uint16_t sv = snap_tag_version(s), shs = snap_tag_hdr_size(s);
  bool v1 = sv == 1 && shs == SNAP_SENL_V1_HDR;
  // The room check above covers the shorter header alone, so the longer form has to prove its own
  // length before its extra fields are read.
  bool v2 = sv == 2 && shs == SNAP_SENL_V2_HDR && len - p >= SNAP_SENL_V2_HDR;
  if (!v1 && !v2) return -1;
  snap_slots_from_lanes_header(s, shs, sv);
  if (snap_tag_magic(s) != SNAP_SECTION_SENL) return -1;
  uint32_t k = get_u32le(s + 8);
  // Zero lanes is invalid, and the upper limit also protects the later loop that copies one seq
  // per lane into the caller's lanes record.
  if (k < 1 || k > SNAPSHOT_MAX_LANES) return -1;
  if (len - p - shs < 8 * uint64_t(k)) return -1;
  // Covers the array of lane seqs, 8 bytes each; the header fields are outside it.
  if (wal_crc32(s + shs, 8 * size_t(k)) != get_u32le(s + 12)) return -1;
  lay->has_lanes = true;
  lay->lane_count = k;
  lay->global_seq = get_u64le(s + 16);
  lay->seqs_off = p + shs;
  p += shs + 8 * uint64_t(k);
  if (h.version == 4) return p == len ? 0 : -1;
  // Dedup set.
  if (len - p < SNAP_DEDP_HDR) return -1;
  const uint8_t* d = pl + p;
  uint16_t dv = snap_tag_version(d);
  if (snap_tag_magic(d) != SNAP_SECTION_DEDP || (dv != 1 && dv != 2) || snap_tag_hdr_size(d) != SNAP_DEDP_HDR)
    return -1;
  // Version 1 of the section keeps a 32-bit length at offset 8, version 2 a 64-bit length at
  // offset 16. The CRC sits at offset 12 in both.
  uint64_t dl = dv == 1 ? get_u32le(d + 8) : get_u64le(d + 16);
  if (dl > len - p - SNAP_DEDP_HDR) return -1;
  // A version 5 file ends with the dedup body, so the sizes must add up to the payload length.
  // This runs before the CRC, which may have to go over a large body.
  if (h.version == 5 && p + SNAP_DEDP_HDR + dl != len) return -1;
  // An empty body has no bytes to check, so the stored CRC is not consulted for it.
  if (dl != 0 && wal_crc32(d + SNAP_DEDP_HDR, size_t(dl)) != get_u32le(d + 12)) return -1;
  lay->has_dedup = true;
  lay->dedup_version = dv;
  lay->dedup_off = p + SNAP_DEDP_HDR;
  lay->dedup_len = dl;
  p += SNAP_DEDP_HDR + dl;
  if (h.version == 5) return 0;
  // Chain positions.
  if (len - p < SNAP_CHNS_HDR) return -1;
  const uint8_t* c = pl + p;
  if (snap_tag_magic(c) != SNAP_SECTION_CHNS || snap_tag_version(c) != 1 || snap_tag_hdr_size(c) != SNAP_CHNS_HDR)
    return -1;
  uint32_t e = get_u32le(c + 8);
  // At least one entry is required. That lets an entry_count of 0 in the caller's chain record
  // stand for a file without this section.
  if (e < 1 || e > SNAPSHOT_MAX_CHAIN_ENTRIES) return -1;
  uint64_t eb = uint64_t(e) * SnapshotChainEntry::SIZE;
  if (len - p - SNAP_CHNS_HDR < eb) return -1;
  // Version 6 must end behind the entries. Versions 7 and 8 carry further sections there, which
  // this read leaves to the pending, feature and coverage readers.
  if (h.version == 6 && p + SNAP_CHNS_HDR + eb != len) return -1;
  // The mode byte lies in the header at offset 16 but is part of the CRC when it is not 0, so a
  // changed mode fails here just as a changed entry does.
  if (chain_crc_bytes(c + SNAP_CHNS_HDR, e, c[16]) != get_u32le(c + 12)) return -1;
  lay->has_chain = true;
  lay->chain_count = e;
  lay->chain_mode = c[16];
  lay->entries_off = p + SNAP_CHNS_HDR;
  return 0;
}

// The parts of the opened payload the caller takes, by the newest of them: 3 the configuration body, 4 the
// lanes, 5 the dedup body, 6 the chain.
int take_sections(const FullLayout& lay, SnapshotContentBuffers* out, uint32_t takes) {
  // Configuration body (the FEAT record was parsed into the slots by the full read).
  if (lay.ccfg_len != 0) {
    // A null or short buffer is refused only when there is a body to copy. On this return
    // config_len is still the 0 set at the start of the read.
    if (out->config == nullptr || lay.ccfg_len > out->config_cap) return -1;
    memcpy(out->config, lay.payload + lay.ccfg_off, lay.ccfg_len);
  }
  out->config_len = lay.ccfg_len;
  if (takes >= 4) {
    SnapshotLanesInfo* lanes = out->lanes;
    if (lanes == nullptr) return -1;
    if (lay.has_lanes) {
      lanes->lane_count = lay.lane_count;
      lanes->global_seq = lay.global_seq;
      // lane_count was limited to SNAPSHOT_MAX_LANES by the full read, so the loop needs no limit
      // of its own.
      for (uint32_t i = 0; i < lay.lane_count; i++) lanes->lane_seqs[i] = get_u64le(lay.payload + lay.seqs_off + 8 * i);
    } else {
      // A version 3 file has no lanes, so its position is presented as a single lane. With a
      // header seq of 900 the caller gets lane_count 1, global_seq 900 and lane_seqs[0] 900.
      lanes->lane_count = 1;
      lanes->global_seq = lay.header.seq;
      lanes->lane_seqs[0] = lay.header.seq;
    }
  }
  // Without the section dedup_len keeps the 0 set before the read, so to the caller an older file
  // looks like one with an empty dedup set, and the result is still success.
  if (takes >= 5 && lay.has_dedup) {
    // A body longer than 32 bits can express is refused here even if the caller's 64-bit capacity
    // would hold it. A null buffer is accepted when the length is 0.
    if (lay.dedup_len > 0xFFFFFFFFull || lay.dedup_len > out->dedup_cap ||
        (lay.dedup_len != 0 && out->dedup == nullptr))
      return -1;
    if (lay.dedup_len) memcpy(out->dedup, lay.payload + lay.dedup_off, size_t(lay.dedup_len));
    out->dedup_len = lay.dedup_len;
  }
  // For a file older than version 6 the chain record stays zeroed and the call succeeds, even when
  // the caller passed no chain record.
  if (takes >= 6 && lay.has_chain) {
    if (out->chain == nullptr) return -1;
    out->chain->entry_count = lay.chain_count;
    out->chain->mode = lay.chain_mode;
    memcpy(out->chain->entries, lay.payload + lay.entries_off, size_t(lay.chain_count) * SnapshotChainEntry::SIZE);
  }
  return 0;
}

SnapshotContentBuffers buffers_of(const StorageKey* key, AccountRecord* accounts, uint32_t account_cap,
                                  LedgerRecord* ledgers, uint32_t ledger_cap, SourceRecord* sources,
                                  uint32_t source_cap, CurrencyRecord* currencies, uint32_t currency_cap,
                                  SourceAllowPair* allow, uint32_t allow_cap) {
  // Value-initialised, so config, lanes, dedup and chain are null with zero capacities until an
  // entry sets them. Asking for a section without setting its buffer then ends in -1 rather than
  // in a write through an undefined pointer.
  SnapshotContentBuffers b{};
  b.key = key;
  b.accounts = accounts;
  b.account_cap = account_cap;
  b.ledgers = ledgers;
  b.ledger_cap = ledger_cap;
  b.sources = sources;
  b.source_cap = source_cap;
  b.currencies = currencies;
  b.currency_cap = currency_cap;
  b.allow = allow;
  b.allow_cap = allow_cap;
  return b;
}

// The per-version entries hand back what the read found, whatever its result, as the read left it.
void hand_back(const SnapshotContentBuffers& b, uint32_t* out_account_count, uint32_t* out_ledger_count,
               uint32_t* out_source_count, uint32_t* out_currency_count, uint32_t* out_allow_count,
               uint64_t* out_seq, uint64_t* out_term) {
  // Each out pointer may be null on its own; set_out skips those the caller left out.
  set_out(out_account_count, b.account_count);
  set_out(out_ledger_count, b.ledger_count);
  set_out(out_source_count, b.source_count);
  set_out(out_currency_count, b.currency_count);
  set_out(out_allow_count, b.allow_count);
  set_out(out_seq, b.seq);
  set_out(out_term, b.term);
}

}  // namespace

// The value of takes is a threshold: 5 means configuration, lanes and dedup body, and anything
// below 3 means accounts and registries alone. It limits what is copied, not what is checked, so a
// damaged chain fails a read with takes 0 as well.
int snapshot_store_read_content(const char* dir, SnapshotContentBuffers* out, uint32_t takes) {
  if (out == nullptr) return -1;
  out->config_len = 0;
  // Cleared before the read so that a failure leaves zeros and no old positions. A record that
  // takes does not cover is left untouched.
  if (takes >= 4 && out->lanes != nullptr) memset(out->lanes, 0, sizeof(*out->lanes));
  out->dedup_len = 0;
  if (takes >= 6 && out->chain != nullptr) memset(out->chain, 0, sizeof(*out->chain));
  // Keeps the opened payload alive until take_sections has copied from it, and frees it when this
  // function returns.
  FullLayout lay;
  if (full_read_core(dir, out, &lay) != 0) return -1;
  if (takes < 3) return 0;
  return take_sections(lay, out, takes);
}

int snapshot_store_read_full(const char* dir, const StorageKey* key, AccountRecord* accounts, uint32_t account_cap,
                             uint32_t* out_account_count, LedgerRecord* ledgers, uint32_t ledger_cap,
                             uint32_t* out_ledger_count, SourceRecord* sources, uint32_t source_cap,
                             uint32_t* out_source_count, CurrencyRecord* currencies, uint32_t currency_cap,
                             uint32_t* out_currency_count, SourceAllowPair* allow, uint32_t allow_cap,
                             uint32_t* out_allow_count, uint64_t* out_seq, uint64_t* out_term) {
  SnapshotContentBuffers b = buffers_of(key, accounts, account_cap, ledgers, ledger_cap, sources, source_cap,
                                        currencies, currency_cap, allow, allow_cap);
  // With 0 nothing past the registries is copied, which is why the record needs no configuration,
  // lanes or dedup buffers.
  int rc = snapshot_store_read_content(dir, &b, 0);
  hand_back(b, out_account_count, out_ledger_count, out_source_count, out_currency_count, out_allow_count, out_seq,
            out_term);
  return rc;
}

int snapshot_store_read_full_v3(const char* dir, const StorageKey* key, AccountRecord* accounts, uint32_t account_cap,
                                uint32_t* out_account_count, LedgerRecord* ledgers, uint32_t ledger_cap,
                                uint32_t* out_ledger_count, SourceRecord* sources, uint32_t source_cap,
                                uint32_t* out_source_count, CurrencyRecord* currencies, uint32_t currency_cap,
                                uint32_t* out_currency_count, SourceAllowPair* allow, uint32_t allow_cap,
                                uint32_t* out_allow_count, uint8_t* config, uint32_t config_cap,
                                uint32_t* out_config_len, uint64_t* out_seq, uint64_t* out_term) {
  SnapshotContentBuffers b = buffers_of(key, accounts, account_cap, ledgers, ledger_cap, sources, source_cap,
                                        currencies, currency_cap, allow, allow_cap);
  b.config = config;
  b.config_cap = config_cap;
  // If the configuration does not fit its buffer, the result is -1 with a reported length of 0,
  // although the accounts and registry counts were already filled.
  int rc = snapshot_store_read_content(dir, &b, 3);
  hand_back(b, out_account_count, out_ledger_count, out_source_count, out_currency_count, out_allow_count, out_seq,
            out_term);
  set_out(out_config_len, b.config_len);
  return rc;
}

int snapshot_store_read_full_v4(const char* dir, const StorageKey* key, AccountRecord* accounts, uint32_t account_cap,
                                uint32_t* out_account_count, LedgerRecord* ledgers, uint32_t ledger_cap,
                                uint32_t* out_ledger_count, SourceRecord* sources, uint32_t source_cap,
                                uint32_t* out_source_count, CurrencyRecord* currencies, uint32_t currency_cap,
                                uint32_t* out_currency_count, SourceAllowPair* allow, uint32_t allow_cap,
                                uint32_t* out_allow_count, uint8_t* config, uint32_t config_cap,
                                uint32_t* out_config_len, SnapshotLanesInfo* out_lanes, uint64_t* out_seq,
                                uint64_t* out_term) {
  SnapshotContentBuffers b = buffers_of(key, accounts, account_cap, ledgers, ledger_cap, sources, source_cap,
                                        currencies, currency_cap, allow, allow_cap);
  b.config = config;
  b.config_cap = config_cap;
  b.lanes = out_lanes;
  // The number selects the sections to take, not the file version. Version 3 to 8 files are all
  // accepted, and one without lanes yields the single lane built from the header seq. A null
  // out_lanes makes the call fail.
  int rc = snapshot_store_read_content(dir, &b, 4);
  hand_back(b, out_account_count, out_ledger_count, out_source_count, out_currency_count, out_allow_count, out_seq,
            out_term);
  set_out(out_config_len, b.config_len);
  return rc;
}

int snapshot_store_read_full_v5(const char* dir, const StorageKey* key, AccountRecord* accounts, uint32_t account_cap,
                                uint32_t* out_account_count, LedgerRecord* ledgers, uint32_t ledger_cap,
                                uint32_t* out_ledger_count, SourceRecord* sources, uint32_t source_cap,
                                uint32_t* out_source_count, CurrencyRecord* currencies, uint32_t currency_cap,
                                uint32_t* out_currency_count, SourceAllowPair* allow, uint32_t allow_cap,
                                uint32_t* out_allow_count, uint8_t* config, uint32_t config_cap,
                                uint32_t* out_config_len, SnapshotLanesInfo* out_lanes, uint8_t* dedup,
                                uint64_t dedup_cap, uint64_t* out_dedup_len, uint64_t* out_seq, uint64_t* out_term) {
  SnapshotContentBuffers b = buffers_of(key, accounts, account_cap, ledgers, ledger_cap, sources, source_cap,
                                        currencies, currency_cap, allow, allow_cap);
  b.config = config;
  b.config_cap = config_cap;
  b.lanes = out_lanes;
  b.dedup = dedup;
  b.dedup_cap = dedup_cap;
  // The dedup body is copied raw, without the version of its section, which this entry does not
  // report. snapshot_store_locate_dedup_section does report it.
  int rc = snapshot_store_read_content(dir, &b, 5);
  hand_back(b, out_account_count, out_ledger_count, out_source_count, out_currency_count, out_allow_count, out_seq,
            out_term);
  set_out(out_config_len, b.config_len);
  set_out(out_dedup_len, b.dedup_len);
  return rc;
}

int snapshot_store_read_full_v6(const char* dir, const StorageKey* key, AccountRecord* accounts, uint32_t account_cap,
                                uint32_t* out_account_count, LedgerRecord* ledgers, uint32_t ledger_cap,
                                uint32_t* out_ledger_count, SourceRecord* sources, uint32_t source_cap,
                                uint32_t* out_source_count, CurrencyRecord* currencies, uint32_t currency_cap,
                                uint32_t* out_currency_count, SourceAllowPair* allow, uint32_t allow_cap,
                                uint32_t* out_allow_count, uint8_t* config, uint32_t config_cap,
                                uint32_t* out_config_len, SnapshotLanesInfo* out_lanes, uint8_t* dedup,
                                uint64_t dedup_cap, uint64_t* out_dedup_len, SnapshotChainInfo* out_chain,
                                uint64_t* out_seq, uint64_t* out_term) {
  SnapshotContentBuffers b = buffers_of(key, accounts, account_cap, ledgers, ledger_cap, sources, source_cap,
                                        currencies, currency_cap, allow, allow_cap);
  b.config = config;
  b.config_cap = config_cap;
  b.lanes = out_lanes;
  b.dedup = dedup;
  b.dedup_cap = dedup_cap;
  b.chain = out_chain;
  // The chain record is filled directly through out_chain and needs no hand-back; an entry_count
  // of 0 after success means the file had no chain section.
  int rc = snapshot_store_read_content(dir, &b, 6);
  hand_back(b, out_account_count, out_ledger_count, out_source_count, out_currency_count, out_allow_count, out_seq,
            out_term);
  set_out(out_config_len, b.config_len);
  set_out(out_dedup_len, b.dedup_len);
  return rc;
}

namespace {

bool pread_exact(int fd, void* buf, uint64_t len, uint64_t off) {
  // Lets an empty section pass with a null buffer, such as the data pointer of an empty vector.
  if (len == 0) return true;
  ssize_t n = snap_pread_full(fd, buf, size_t(len), off);
  // A failed read and a short one both count as failure. The sign is tested first, because a
  // negative result cast to unsigned would become a huge length.
  return n >= 0 && uint64_t(n) == len;
}

// The streaming read into the record: everything but the dedup body, which is located (file offset and length,
// set on success only) and left on disk.
int read_streaming(const char* dir, SnapshotContentBuffers* out, int* out_fd, uint64_t* out_dedup_offset,
                   uint64_t* out_dedup_len) {
  out->account_count = 0;
  out->ledger_count = 0;
  out->source_count = 0;
  out->currency_count = 0;
  out->allow_count = 0;
  // Cleared here because this path does not go through snapshot_store_read_content.
  if (out->lanes != nullptr) memset(out->lanes, 0, sizeof(*out->lanes));
  if (out->chain != nullptr) memset(out->chain, 0, sizeof(*out->chain));
  out->seq = 0;
  out->term = 0;
  if (dir == nullptr) return -1;
  SnapFd fd(snap_open_current(dir, nullptr, 0));
  if (fd.fd < 0) return -1;
  SnapshotFileHeader h;
  uint64_t size = 0;
  if (snapshot_read_header_fd(fd.fd, &h, &size) != 0) return -1;
  // A sealed file is refused because the caller is to read the dedup body straight from disk,
  // where it would find ciphertext. Versions below 6 are refused because the walk needs the chain
  // section at its end.
  if ((h.flags & SNAPSHOT_FLAG_SEALED) || h.version < 6 || h.version > 8 || snap_unsealed_refused(out->key, &h))
    return -1;
  // Set from the checked header, ahead of the sections, so unlike in the full read a failure in
  // the accounts or registries still hands back seq and term.
  out->seq = h.seq;
  out->term = h.term;
  if (h.account_count > cap_of(out->accounts, out->account_cap)) return -1;
  uint64_t acct_bytes = uint64_t(h.account_count) * SNAPSHOT_ACCOUNT_BYTES;
  // The accounts are read into the caller's array without a second buffer. account_count stays 0
  // until the CRC, where the file has one, has matched, so the count and not the array says
  // whether the records may be used.
  if (!pread_exact(fd.fd, out->accounts, acct_bytes, SNAPSHOT_HEADER_BYTES)) return -1;
  if (h.flags & SNAPSHOT_FLAG_PAYLOAD_CRC) {
    uint32_t actual = wal_crc32(out->accounts, size_t(acct_bytes));
    uint32_t stored = get_u32le(h.tag);
    if (actual != stored) {
      log_account_crc(stored, actual);
      return -1;
    }
  }
  out->account_count = h.account_count;
  // From here on off is a position in the file, header included, unlike the payload offsets of the
  // full read.
  uint64_t off = SNAPSHOT_HEADER_BYTES + acct_bytes;
  // One buffer serves for each section header in turn, so a field needed after the next header
  // read has to be saved in a local first, as the CRCs and lengths below are.
  uint8_t hb[SNAP_SENL_V2_HDR];
  if (!pread_exact(fd.fd, hb, SNAP_REGS_HDR, off) || snap_tag_magic(hb) != SNAP_SECTION_REGS) return -1;
  snap_tls()->enforcement = int(get_u32le(hb + 28));
  uint32_t lc = get_u32le(hb + 8), sc = get_u32le(hb + 12), cc = get_u32le(hb + 16), pc = get_u32le(hb + 20);
  // This has to come before the vector below: its size follows from these counts, and the caller's
  // capacities keep a damaged count from asking for a huge allocation.
  if (lc > cap_of(out->ledgers, out->ledger_cap) || sc > cap_of(out->sources, out->source_cap) ||
      cc > cap_of(out->currencies, out->currency_cap) || pc > cap_of(out->allow, out->allow_cap))
    return -1;
  uint32_t regs_crc = get_u32le(hb + 24);
  off += SNAP_REGS_HDR;
  std::vector<uint8_t> regs(size_t(snap_regs_body_bytes(lc, sc, cc, pc)));
  if (!pread_exact(fd.fd, regs.data(), regs.size(), off)) return -1;
  if (wal_crc32(regs.data(), regs.size()) != regs_crc) return -1;
  snap_regs_decode(regs.data(), out->ledgers, lc, out->sources, sc, out->currencies, cc, out->allow, pc);
  off += regs.size();
  out->ledger_count = lc;
  out->source_count = sc;
  out->currency_count = cc;
  out->allow_count = pc;
  // Configuration: a damaged body only sets its status.
  if (!pread_exact(fd.fd, hb, SNAP_GCLC_HDR, off) || snap_tag_magic(hb) != SNAP_SECTION_GCLC) return -1;
  snap_slots_from_gclc_header(hb);
  uint32_t n = get_u32le(hb + 8);
  uint32_t ccfg_crc = get_u32le(hb + 12);
  off += SNAP_GCLC_HDR;
  // An oversized length is not allocated or read; the status is set to -1 and the walk steps over
  // the body by its stated length.
  if (n > SNAPSHOT_CCFG_MAX) {
    snap_tls()->ccfg_status = -1;
  } else if (n != 0) {
    std::vector<uint8_t> body(n);
    if (!pread_exact(fd.fd, body.data(), n, off)) return -1;
    // The result is dropped on purpose, since the outcome is kept in the slots. A body that cannot
    // be read at all is different and has already returned -1.
    snap_slots_ccfg_from_body(body.data(), n, ccfg_crc);
  }
  off += n;
  // Lanes.
  if (!pread_exact(fd.fd, hb, SNAP_SENL_V1_HDR, off)) return -1;
  uint16_t sv = snap_tag_version(hb), shs = snap_tag_hdr_size(hb);
  if (!((sv == 1 && shs == SNAP_SENL_V1_HDR) || (sv == 2 && shs == SNAP_SENL_V2_HDR))) return -1;
  if (shs == SNAP_SENL_V2_HDR && !pread_exact(fd.fd, hb, SNAP_SENL_V2_HDR, off)) return -1;
  if (snap_tag_magic(hb) != SNAP_SECTION_SENL) return -1;
  uint32_t k = get_u32le(hb + 8);
  // Bounds k before it sizes the read into the fixed array below.
  if (k < 1 || k > SNAPSHOT_MAX_LANES) return -1;
  snap_slots_from_lanes_header(hb, shs, sv);
  uint32_t lanes_crc = get_u32le(hb + 12);
  uint64_t global_seq = get_u64le(hb + 16);
  off += shs;
  uint8_t seqs[8 * SNAPSHOT_MAX_LANES];
  if (!pread_exact(fd.fd, seqs, 8 * uint64_t(k), off) || wal_crc32(seqs, 8 * size_t(k)) != lanes_crc) return -1;
  off += 8 * uint64_t(k);
  // The section was validated either way; a null record just means the caller does not want it.
  if (out->lanes != nullptr) {
    out->lanes->lane_count = k;
    out->lanes->global_seq = global_seq;
    for (uint32_t i = 0; i < k; i++) out->lanes->lane_seqs[i] = get_u64le(seqs + 8 * i);
  }
  // Dedup: located, not read.
  if (!pread_exact(fd.fd, hb, SNAP_DEDP_HDR, off) || snap_tag_magic(hb) != SNAP_SECTION_DEDP) return -1;
  uint16_t dv = snap_tag_version(hb);
  if (dv != 1 && dv != 2) return -1;
  uint64_t dl = dv == 1 ? get_u32le(hb + 8) : get_u64le(hb + 16);
  off += SNAP_DEDP_HDR;
  // Testing dl against size first keeps size - dl from wrapping. With size 1000 and off 700, a dl
  // of 400 fails because 700 is above 600, while 300 reaches exactly the end and passes; the chain
  // header read then fails instead.
  if (dl > size || off > size - dl) return -1;
  uint64_t dedup_off = off;
  off += dl;
  // Chain.
  if (!pread_exact(fd.fd, hb, SNAP_CHNS_HDR, off) || snap_tag_magic(hb) != SNAP_SECTION_CHNS) return -1;
  uint32_t e = get_u32le(hb + 8);
  // Keeps the read inside the fixed entries array below.
  if (e < 1 || e > SNAPSHOT_MAX_CHAIN_ENTRIES) return -1;
  uint8_t mode = hb[16];
  uint32_t chns_crc = get_u32le(hb + 12);
  off += SNAP_CHNS_HDR;
  uint8_t entries[SNAPSHOT_MAX_CHAIN_ENTRIES * SnapshotChainEntry::SIZE];
  if (!pread_exact(fd.fd, entries, uint64_t(e) * SnapshotChainEntry::SIZE, off)) return -1;
  if (chain_crc_bytes(entries, e, mode) != chns_crc) return -1;
  if (out->chain != nullptr) {
    out->chain->entry_count = e;
    out->chain->mode = mode;
    memcpy(out->chain->entries, entries, size_t(e) * SnapshotChainEntry::SIZE);
  }
  // Reached once every check has passed, so a caller never gets a position together with a
  // failure.
  set_out(out_dedup_offset, dedup_off);
  set_out(out_dedup_len, dl);
  // Ownership of the descriptor moves to the caller, who reads the dedup body through it at the
  // given offset and must close it. With out_fd null it stays with the local holder.
  if (out_fd != nullptr) *out_fd = fd.release();
  return 0;
}

}  // namespace

int snapshot_store_read_full_streaming(const char* dir, const StorageKey* key, AccountRecord* accounts,
                                       uint32_t account_cap, uint32_t* out_account_count, LedgerRecord* ledgers,
                                       uint32_t ledger_cap, uint32_t* out_ledger_count, SourceRecord* sources,
                                       uint32_t source_cap, uint32_t* out_source_count, CurrencyRecord* currencies,
                                       uint32_t currency_cap, uint32_t* out_currency_count, SourceAllowPair* allow,
                                       uint32_t allow_cap, uint32_t* out_allow_count, SnapshotLanesInfo* out_lanes,
                                       SnapshotChainInfo* out_chain, int* out_fd, uint64_t* out_dedup_offset,
                                       uint64_t* out_dedup_len, uint64_t* out_seq, uint64_t* out_term) {
  // Preset so that after a failure -1 says there is no descriptor to close.
  set_out(out_fd, -1);
  // The type is spelled out because the literal 0 is an int and would conflict with the pointer
  // when T is deduced.
  set_out<uint64_t>(out_dedup_offset, 0);
  set_out<uint64_t>(out_dedup_len, 0);
  SnapshotContentBuffers b = buffers_of(key, accounts, account_cap, ledgers, ledger_cap, sources, source_cap,
                                        currencies, currency_cap, allow, allow_cap);
  b.lanes = out_lanes;
  b.chain = out_chain;
  // The descriptor and the dedup position bypass the record and are written directly by the read,
  // on success alone; the counts, seq and term go through hand_back whatever the result.
  int rc = read_streaming(dir, &b, out_fd, out_dedup_offset, out_dedup_len);
  hand_back(b, out_account_count, out_ledger_count, out_source_count, out_currency_count, out_allow_count, out_seq,
            out_term);
  return rc;
}
