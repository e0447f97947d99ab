// Fuzzes the in-memory WAL decoders: one transfer record, the first record of a batched list, the frame visitor by
// batch kind, the metadata frame body, and the segment and frame headers. Byte 0: its low 7 bits pick the decoder
// (and the kind or frame type), bit 7 puts back the CRCs the writer would have written (segment header, metadata
// body) first; the rest is the bytes. What decodes must encode and decode back to the same values.
// Seeds come from the record packer, the expiry record encoder and frames a real WAL wrote and read back.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/ledger_config.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_transfer.h"
#include "harness_support.h"
#include "twophase/ledger_reserve_expiry.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

constexpr int DECODERS = 6;
enum Decoder : int { RECORD = 0, BATCHED_FIRST = 1, VISIT = 2, METADATA = 3, SEGMENT_HEADER = 4, FRAME_HEADER = 5 };
// The visitor's kinds: 0 and -1..-16 from selector / DECODERS, then one ordinary ledger id.
constexpr uint32_t VISIT_KINDS = 18;
constexpr int32_t VISIT_LEDGER_ID = 7;
constexpr int32_t RECORD_FRAME_LEDGER_ID = 5;

// Bit 7 of byte 0. A mutated segment header or metadata body almost never keeps its CRC right, so the checks behind
// the CRC (the version, the flags, the body kind) would only see the seeds' values. With this bit the harness first
// puts back the CRC as the writer computes it; without it the bytes go in unchanged, so the CRC refusal stays fuzzed.
// The other decoders read no CRC and ignore the bit.
constexpr uint8_t OPT_FIX_CRCS = 0x80;
constexpr uint8_t SELECTOR_MASK = 0x7F;
static_assert(VISIT_KINDS * DECODERS <= SELECTOR_MASK + 1, "every visitor kind needs a selector below the option bit");

uint8_t selector_for(int decoder, uint32_t variant) { return uint8_t(decoder + DECODERS * variant); }

int32_t visit_kind(uint8_t selector) {
  uint32_t k = (selector / DECODERS) % VISIT_KINDS;
  return k == VISIT_KINDS - 1 ? VISIT_LEDGER_ID : -int32_t(k);
}

uint8_t metadata_frame_type(uint8_t selector) {
  // Mostly metadata frames; the other types must always be refused.
  switch ((selector / DECODERS) % 4) {
    case 1:
      return WAL_FRAME_TYPE_DATA;
    case 2:
      return WAL_FRAME_TYPE_CONFIG;
    default:
      return WAL_FRAME_TYPE_METADATA;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Seeds.

TransferRequest seed_request(uint8_t txn_len, uint32_t salt) {
  TransferRequest r{};
  for (uint8_t i = 0; i < txn_len && i < 36; i++)
    r.txn_id[i] = char('A' + (salt + i) % 26);
  r.txn_id_len = txn_len;
  r.source_id = 3 + salt;
  r.ledger_id = salt % 2 == 0 ? 0 : 11;
  r.currency_id = 840;
  for (int i = 0; i < 16; i++) {
    r.debit_account_id[i] = uint8_t(0x10 + i + salt);
    r.credit_account_id[i] = uint8_t(0x80 + i + salt);
  }
  r.amount = 1000 + salt;
  r.reservation = 0x0102030405060708ULL + salt;
  r.flags = salt % 3 == 0 ? TRANSFER_FLAG_REJECTION_REASON : 0;
  r.reason = 0x00000021u + salt;
  return r;
}

std::string packed_record(uint8_t txn_len, uint32_t salt, uint8_t phase) {
  TransferRequest r = seed_request(txn_len, salt);
  uint8_t id[32];
  for (int i = 0; i < 32; i++)
    id[i] = uint8_t(salt * 13 + i);
  uint8_t out[LedgerWalRecord::FIXED_BYTES + LedgerWalRecord::TXN_ID_MAX];
  size_t len = 0;
  if (ledger_wal_record_pack(&r, phase, 0x55 + salt, 0x0000018000000000ULL + salt, out, sizeof out, id, &len) != 0)
    return std::string();
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string u16le(size_t v) {
  std::string s(2, '\0');
  s[0] = char(v & 0xff);
  s[1] = char((v >> 8) & 0xff);
  return s;
}

std::string listed(const std::vector<std::string>& elements) {
  std::string out;
  for (const std::string& e : elements)
    out += u16le(e.size()) + e;
  return out;
}

std::string expiry_entry(uint8_t legs, uint32_t salt) {
  ReserveExpiryItem item{};
  for (int i = 0; i < 32; i++)
    item.transfer_id[i] = uint8_t(0x40 + i + salt);
  item.partition = 2;
  item.reserve_seq = 9 + salt;
  item.deadline = 0x0000018000000100ULL;
  item.expiry_time = 0x0000018000000200ULL;
  item.leg_count = legs;
  item.txn_id_len = 4;
  memcpy(item.txn_id, "exp1", 4);
  item.ledger_id = 11;
  item.currency_id = 978;
  item.source_id = 3;
  for (uint32_t l = 0; l < legs; l++) {
    memset(item.legs[l].debit_account, int(0x20 + l), 16);
    memset(item.legs[l].credit_account, int(0x30 + l), 16);
    item.legs[l].amount = 500;
  }
  uint8_t out[ReserveExpireRecord::TWO_LEGS_BYTES];
  size_t len = reserve_expire_record_encode(&item, out, sizeof out);
  return std::string(reinterpret_cast<const char*>(out), len);
}

struct CapturedFrame {
  std::string header;
  std::string payload;
};

// Opens a small single-lane WAL in the scratch directory, writes a data frame, a metadata frame with and without a
// body and a no-op, and reads every frame back through a replay cursor; also returns the first segment header.
bool capture_frames(std::vector<CapturedFrame>* frames, std::string* segment_header) {
  std::string data_dir = fuzz::fresh_dir("seed_wal");
  NodeConfig* config = new NodeConfig();
  ledger_config_defaults(config);
  snprintf(config->data_dir, sizeof(config->data_dir), "%s", data_dir.c_str());
  config->wal_dir[0] = 0;
  config->wal_lane_count = 1;
  config->wal_segment_bytes = 1 << 16;
  config->wal_segment_count = 4;
  config->pinned_wal_segments = 1;
  config->wal_max_payload_bytes = 4096;
  config->max_inflight_batches = 16;
  config->wal_group_flush_ns = 0;
  config->replica_count = 0;
  config->wal_write_timeout_us = 5000000;
  snprintf(config->wal_backend, sizeof(config->wal_backend), "%s", "sync");
  WalSettings settings;
  wal_settings_from_config(config, &settings);
  WalState* wal = wal_state_alloc();
  bool ok = wal != nullptr && wal_open(wal, &settings) == 0;
  if (ok) {
    std::string records = listed({packed_record(8, 1, PHASE_POSTED), packed_record(0, 2, PHASE_PENDING)});
    WalSubmitBatch* b = wal_batch_alloc(wal, uint32_t(records.size()));
    ok = b != nullptr;
    if (ok) {
      b->lane = 0;
      b->frame_type = WAL_FRAME_TYPE_DATA;
      b->ledger_id = TRANSFER_FRAME_KIND_BATCH;
      b->count = 2;
      b->payload_len = uint32_t(records.size());
      memcpy(b->payload, records.data(), records.size());
      ok = wal_submit_and_wait(wal, b) != 0;
      wal_batch_free(wal, b);
    }
    const char body[] = "checkpoint-body";
    ok = ok && wal_metadata_submit_and_wait(wal, 3, 1, body, sizeof body) != 0;
    ok = ok && wal_metadata_submit_and_wait(wal, 4, 1, nullptr, 0) != 0;
    ok = ok && wal_noop_submit_and_wait(wal, 2, 0, 0) != 0;
    WalReplayCursor c;
    replay_cursor_init(wal, &c, 0, 1, 0);
    uint64_t segs = 0, skipped = 0, last_skipped = 0;
    while (replay_cursor_peek(wal, &c, &segs, &skipped, &last_skipped) == 1) {
      CapturedFrame f;
      f.header.assign(reinterpret_cast<const char*>(c.ready_header), WAL_FRAME_HEADER_SIZE);
      f.payload.assign(reinterpret_cast<const char*>(c.payload), c.ready_len);
      frames->push_back(f);
      c.ready = 0;
    }
    replay_cursor_release(&c);
    wal_shutdown(wal);
  }
  if (wal != nullptr) wal_state_free(wal);
  delete config;
  std::string segment = fuzz::read_file(data_dir + "/wal/lane_00/0000000000000001.wal");
  if (segment.size() >= WAL_SEGMENT_HEADER_SIZE) *segment_header = segment.substr(0, WAL_SEGMENT_HEADER_SIZE);
  fuzz::remove_tree(data_dir);
  return ok && frames->size() == 4 && !segment_header->empty();
}

bool save(const std::string& dir, const std::string& name, uint8_t selector, const std::string& bytes) {
  return !bytes.empty() && fuzz::save_seed(dir, name, std::string(1, char(selector)) + bytes);
}

// A seed for a decoder behind a CRC, in both modes (the same bytes; only the option bit differs).
bool save_both(const std::string& dir, const std::string& name, uint8_t selector, const std::string& bytes) {
  return save(dir, name, selector, bytes) && save(dir, name + "_fix_crcs", uint8_t(selector | OPT_FIX_CRCS), bytes);
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  // Records as the packer writes them, and with the shorter tails older logs still hold.
  std::string full = packed_record(12, 0, PHASE_PENDING);
  ok &= save(dir, "record_pending", selector_for(RECORD, 0), full);
  ok &= save(dir, "record_posted_l36", selector_for(RECORD, 0), packed_record(36, 1, PHASE_POSTED));
  ok &= save(dir, "record_l0", selector_for(RECORD, 0), packed_record(0, 4, PHASE_VOIDED));
  size_t txn_end = LedgerWalRecord::TXN_ID + 12;
  ok &= save(dir, "record_status_tail", selector_for(RECORD, 0), full.substr(0, txn_end + 13));
  ok &= save(dir, "record_old_tail", selector_for(RECORD, 0), full.substr(0, txn_end + 9));
  std::string pair = listed({packed_record(5, 1, PHASE_PENDING), packed_record(5, 2, PHASE_PENDING)});
  ok &= save(dir, "batched_first", selector_for(BATCHED_FIRST, 0), pair);
  // The visitor, one seed per kind the engine writes.
  ok &= save(dir, "visit_tiered_pair", selector_for(VISIT, 1), pair);
  ok &= save(dir, "visit_batch", selector_for(VISIT, 2),
             listed({packed_record(3, 5, PHASE_POSTED), packed_record(0, 6, PHASE_POSTED),
                     packed_record(36, 7, PHASE_VOIDED)}));
  std::string group_a = listed({packed_record(2, 8, PHASE_POSTED), packed_record(2, 9, PHASE_POSTED)});
  std::string group_b = listed({packed_record(1, 10, PHASE_PENDING)});
  ok &= save(dir, "visit_groups", selector_for(VISIT, 3), listed({group_a, group_b}));
  ok &= save(dir, "visit_expiry", selector_for(VISIT, 5),
             listed({expiry_entry(0, 1), expiry_entry(1, 2), expiry_entry(2, 3)}));
  ok &= save(dir, "visit_ledger", selector_for(VISIT, VISIT_KINDS - 1), packed_record(9, 11, PHASE_POSTED));
  // Frames a WAL wrote: the data frame's payload for the visitor, metadata bodies, headers.
  std::vector<CapturedFrame> frames;
  std::string segment_header;
  ok &= capture_frames(&frames, &segment_header);
  for (size_t i = 0; i < frames.size(); i++) {
    WalFrameHeader h;
    if (wal_frame_header_decode(reinterpret_cast<const uint8_t*>(frames[i].header.data()), WAL_FRAME_HEADER_SIZE, &h) !=
        0) {
      return false;
    }
    std::string n = std::to_string(i);
    ok &= save(dir, "frame_header_" + n, selector_for(FRAME_HEADER, 0), frames[i].header);
    if (h.frame_type == WAL_FRAME_TYPE_METADATA) {
      ok &= save_both(dir, "metadata_" + n, selector_for(METADATA, 0), frames[i].payload);
    } else if (h.ledger_id == WAL_BATCH_KIND_NOOP) {
      ok &= save(dir, "visit_noop_" + n, selector_for(VISIT, 4), frames[i].payload);
    } else {
      ok &= save(dir, "visit_frame_" + n, selector_for(VISIT, 2), frames[i].payload);
    }
  }
  ok &= save_both(dir, "segment_header", selector_for(SEGMENT_HEADER, 0), segment_header);
  WalSegmentHeader sealed{};
  sealed.version = WAL_FORMAT_VERSION;
  sealed.segment_id = 7;
  sealed.first_seq = 300;
  sealed.flags = WAL_SEGMENT_FLAG_SEALED | WAL_SEGMENT_FLAG_PREV_LAST;
  sealed.prev_last_seq = 298;
  uint8_t sealed_bytes[WAL_SEGMENT_HEADER_SIZE];
  wal_segment_header_encode(&sealed, sealed_bytes);
  ok &= save_both(dir, "segment_header_sealed", selector_for(SEGMENT_HEADER, 0),
                  std::string(reinterpret_cast<const char*>(sealed_bytes), sizeof sealed_bytes));
  return ok;
}

// ---------------------------------------------------------------------------------------------------------
// Oracles.

bool same_values(const LedgerWalDecoded& a, const LedgerWalDecoded& b) {
  return memcmp(a.transfer_id, b.transfer_id, 32) == 0 && memcmp(a.debit_account_id, b.debit_account_id, 16) == 0 &&
         memcmp(a.credit_account_id, b.credit_account_id, 16) == 0 && a.source_id == b.source_id &&
         a.ledger_id == b.ledger_id && a.currency_id == b.currency_id && a.amount == b.amount && a.phase == b.phase &&
         a.txn_id_len == b.txn_id_len && memcmp(a.txn_id, b.txn_id, a.txn_id_len) == 0 && a.flags == b.flags &&
         a.status == b.status && a.hlc_timestamp == b.hlc_timestamp;
}

// A decoded record packed again decodes to the same values (the packer always writes the current layout).
void check_record_round_trip(const LedgerWalDecoded& d, int32_t frame_ledger_id) {
  if (d.txn_id_len > LedgerWalRecord::TXN_ID_MAX || d.txn_id[d.txn_id_len] != 0) abort();
  TransferRequest r{};
  memcpy(r.txn_id, d.txn_id, d.txn_id_len);
  r.txn_id_len = d.txn_id_len;
  r.source_id = d.source_id;
  r.ledger_id = d.ledger_id;
  r.currency_id = d.currency_id;
  memcpy(r.debit_account_id, d.debit_account_id, 16);
  memcpy(r.credit_account_id, d.credit_account_id, 16);
  r.amount = d.amount;
  r.reservation = d.pending_word;
  r.flags = d.flags;
  r.reason = d.reason;
  uint8_t out[LedgerWalRecord::FIXED_BYTES + LedgerWalRecord::TXN_ID_MAX];
  size_t len = 0;
  if (ledger_wal_record_pack(&r, d.phase, d.status, d.hlc_timestamp, out, sizeof out, d.transfer_id, &len) != 0) {
    abort();
  }
  if (len != LedgerWalRecord::FIXED_BYTES + d.txn_id_len) abort();
  LedgerWalDecoded again;
  if (ledger_wal_record_decode(out, len, frame_ledger_id, &again) != OK || !same_values(d, again)) abort();
}

struct VisitCount {
  uint32_t calls = 0;
};

void count_identity(const LedgerWalDecoded* record, uint64_t seq, uint32_t index, void* context) {
  VisitCount* count = static_cast<VisitCount*>(context);
  if (record == nullptr || seq != 42 || index != count->calls || record->index != index) abort();
  if (record->txn_id_len > LedgerWalRecord::TXN_ID_MAX) abort();
  count->calls++;
}

void check_segment_header(const uint8_t* bytes, size_t len) {
  WalSegmentHeader h{};
  int rc = wal_segment_header_decode(bytes, len, &h);
  if (rc == WAL_SEGHDR_VALID) {
    if (len < WAL_SEGMENT_HEADER_SIZE || h.magic != WAL_SEGMENT_MAGIC || h.version != WAL_FORMAT_VERSION) abort();
    uint8_t again[WAL_SEGMENT_HEADER_SIZE];
    wal_segment_header_encode(&h, again);
    WalSegmentHeader back{};
    if (wal_segment_header_decode(again, sizeof again, &back) != WAL_SEGHDR_VALID) abort();
    uint8_t kept = WAL_SEGMENT_FLAG_SEALED | WAL_SEGMENT_FLAG_PREV_LAST;
    bool prev_last = (h.flags & WAL_SEGMENT_FLAG_PREV_LAST) != 0;
    if (back.segment_id != h.segment_id || back.first_seq != h.first_seq || back.flags != (h.flags & kept) ||
        back.prev_last_seq != (prev_last ? h.prev_last_seq : 0)) {
      abort();
    }
  } else if (rc != WAL_SEGHDR_SHORT && rc != WAL_SEGHDR_BAD_MAGIC && rc != WAL_SEGHDR_BAD_CRC &&
             rc != WAL_SEGHDR_OTHER_VERSION) {
    abort();
  } else if ((rc == WAL_SEGHDR_SHORT) != (len < WAL_SEGMENT_HEADER_SIZE)) {
    abort();
  }
}

void check_frame_header(const uint8_t* bytes, size_t len) {
  WalFrameHeader h{};
  if (wal_frame_header_decode(bytes, len, &h) != 0) return;
  if (len < WAL_FRAME_HEADER_SIZE || h.payload_len > WAL_READ_PAYLOAD_MAX) abort();
  uint8_t again[WAL_FRAME_HEADER_SIZE];
  wal_frame_header_encode(&h, again);
  // The two unused words (after the payload length and after the CRC) are written as zero.
  for (size_t i = 0; i < WAL_FRAME_HEADER_SIZE; i++) {
    bool unused = (i >= WAL_FRAME_OFF_PAYLOAD_LEN + 4 && i < WAL_FRAME_OFF_TERM) ||
                  (i >= WAL_FRAME_OFF_CRC + 4 && i < WAL_FRAME_OFF_GLOBAL_SEQ);
    if (again[i] != (unused ? 0 : bytes[i])) abort();
  }
}

// ---------------------------------------------------------------------------------------------------------
// CRC repair (OPT_FIX_CRCS), computed as the writers compute it.

// The segment header's CRC covers its 64 bytes with the crc field zero.
void fix_segment_header_crc(uint8_t* bytes, size_t len) {
  if (len < WAL_SEGMENT_HEADER_SIZE) return;
  fuzz::put_crc_zeroed(bytes, WAL_SEGMENT_HEADER_SIZE, WAL_SEG_OFF_CRC);
}

// The metadata body CRC (at 12) covers the body behind the 16-byte head, and is 0 for an empty body. Only a body
// whose length field matches the payload is resealed: a wrong length is refused before the CRC either way.
void fix_metadata_crc(uint8_t* payload, size_t len) {
  if (len < WAL_METADATA_HEADER_SIZE) return;
  uint32_t body_len = get_u32le(payload + 8);
  if (uint64_t(body_len) + WAL_METADATA_HEADER_SIZE != len) return;
  put_u32le(payload + 12, body_len == 0 ? 0 : wal_crc32(payload + WAL_METADATA_HEADER_SIZE, body_len));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t selector = data[0] & SELECTOR_MASK;
  bool fix_crcs = (data[0] & OPT_FIX_CRCS) != 0;
  // An exact-size copy, so ASan sees any read past the end.
  std::vector<uint8_t> bytes(data + 1, data + size);
  uint8_t* p = bytes.empty() ? nullptr : bytes.data();
  size_t n = bytes.size();
  if (fix_crcs && selector % DECODERS == METADATA) fix_metadata_crc(p, n);
  if (fix_crcs && selector % DECODERS == SEGMENT_HEADER) fix_segment_header_crc(p, n);
  switch (selector % DECODERS) {
    case RECORD: {
      LedgerWalDecoded d;
      if (ledger_wal_record_decode(p, n, RECORD_FRAME_LEDGER_ID, &d) == OK) {
        if (n < LedgerWalRecord::MIN_BYTES) abort();
        check_record_round_trip(d, RECORD_FRAME_LEDGER_ID);
      }
      break;
    }
    case BATCHED_FIRST: {
      LedgerWalDecoded d;
      if (ledger_wal_record_decode_batched_2pc_first(p, n, &d) == OK) check_record_round_trip(d, 0);
      break;
    }
    case VISIT: {
      int32_t kind = visit_kind(selector);
      VisitCount count;
      int rc = wal_frame_visit_terminal_identities(kind, 42, p, n, count_identity, &count);
      if (rc != WAL_VISIT_OK && rc != WAL_VISIT_NOOP && rc != WAL_VISIT_UNSUPPORTED && rc != WAL_VISIT_MALFORMED)
        abort();
      if (rc == WAL_VISIT_OK && kind == VISIT_LEDGER_ID && count.calls != 1) abort();
      if ((rc == WAL_VISIT_NOOP || rc == WAL_VISIT_UNSUPPORTED) && count.calls != 0) abort();
      break;
    }
    case METADATA: {
      WalFrameHeader h{};
      h.magic = WAL_FRAME_MAGIC;
      h.version = WAL_FORMAT_VERSION;
      h.frame_type = metadata_frame_type(selector);
      h.payload_len = uint32_t(n);
      WalMetadataDecoded m;
      if (wal_metadata_decode(&h, p, uint32_t(n), &m) == 0) {
        if (h.frame_type != WAL_FRAME_TYPE_METADATA) abort();
        if (uint64_t(m.body_len) + WAL_METADATA_HEADER_SIZE != n) abort();
        if (m.body_len > 0 && m.body != p + WAL_METADATA_HEADER_SIZE) abort();
        if (m.body_len == 0 && m.body != nullptr) abort();
      }
      break;
    }
    case SEGMENT_HEADER:
      check_segment_header(p, n);
      break;
    default:
      check_frame_header(p, n);
      break;
  }
  return 0;
}
