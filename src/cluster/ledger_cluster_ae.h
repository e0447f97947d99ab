// The AppendEntries wire forms: the 80-byte request head, the 40-byte entry header, the reply (24-byte body, or 80
// with the WAL hash-chain trailer), the reject codes, the entry walk a follower runs over a request's entries, and
// the WAL frame header an entry header rebuilds. Pure codecs: no state, no lock, no log line.
// Invariant: every field is put and got one by one at its offset; a decoder reads nothing past the length it is given.
// Callers: the leader's request builder and pipeline (ledger_cluster_ae.cpp), the follower's fabric handler, the
// fuzzer.
#pragma once

#include <stdint.h>

#include "wal/wal.h"  // WalFrameHeader, rebuilt from each entry

constexpr uint32_t WIRE_APPEND_ENTRIES_SIZE = 80;
constexpr uint32_t WIRE_APPEND_ENTRY_HEADER_SIZE = 40;
constexpr uint32_t WIRE_APPEND_REPLY_BASE = 24;
constexpr uint32_t WIRE_APPEND_REPLY_CHAIN = 80;
// A trailer without the follower's commit position (offsets 24 to 71) is still read.
constexpr uint32_t WIRE_APPEND_REPLY_TRAILER_MIN = 48;
constexpr uint32_t WIRE_APPEND_CHAIN_HASH_BYTES = 32;
constexpr uint32_t APPEND_MAX_ENTRIES = 255;
constexpr uint32_t APPEND_ITEM_COUNT_MAX = 65535;  // an entry's item count saturates here
// The trailer's lane fields are filled for lanes below this (and below the follower's lane count).
constexpr uint32_t APPEND_CHAIN_LANES_MAX = 16;
constexpr uint8_t APPEND_CHAIN_MODE_NONE = 255;  // the trailer's chain mode for a WAL whose mode is 0
// The largest reply body a leader reads (an error reply's status and text fit in it too).
constexpr uint32_t APPEND_REPLY_PAYLOAD_MAX = 204;

// Request flags (byte 76).
constexpr uint8_t APPEND_FLAG_CHAIN_TRAILER = 0x01;  // the sender runs a chain mode other than 0: answer with trailer
constexpr uint8_t APPEND_FLAG_PACKED = 0x02;         // packed entries with authoritative item counts: always set

enum AppendRejectCode : uint8_t {
  APPEND_ACCEPTED = 0,
  APPEND_REJECT_STALE_TERM = 1,
  APPEND_REJECT_GAP = 2,
  APPEND_REJECT_TERM_MISMATCH = 3,
  APPEND_REJECT_STEP_DOWN = 4,
  APPEND_REJECT_LOCAL_ERROR = 5,
  APPEND_REJECT_LANE_COUNT = 6,
  APPEND_REJECT_SEGMENT_CAPACITY = 7,
  APPEND_REJECT_DISK_LOW = 8,
};

// The request head, after the 24-byte WireHeader. Reserved bytes are written as zero and ignored on read.
struct WireAppendEntries {
  static constexpr uint32_t OFF_TERM = 0, OFF_PREV_SEQ = 8, OFF_PREV_TERM = 16, OFF_LEADER_COMMIT = 24,
                            OFF_FIRST_SEQ = 32, OFF_LEADER_ID = 48, OFF_ENTRY_COUNT = 67, OFF_ENTRY_BYTES = 68,
                            OFF_LANE = 72, OFF_LANE_COUNT = 74, OFF_FLAGS = 76, OFF_KEY_FORMAT = 77;
  uint64_t term;
  uint64_t prev_seq;
  uint64_t prev_term;
  uint64_t leader_commit;  // global batch seq units
  uint64_t first_seq;
  uint32_t leader_id;
  uint8_t entry_count;   // 1..255
  uint32_t entry_bytes;  // the entries that follow, their headers included
  uint16_t lane;
  uint16_t lane_count;
  uint8_t flags;
  uint8_t key_format;  // IdentityKeyFormat: 2 sha3, 1 iso20022
};

// One entry's header; the frame payload of payload_len bytes follows it.
struct WireAppendEntryHeader {
  static constexpr uint32_t OFF_SEQ = 0, OFF_GLOBAL_SEQ = 8, OFF_TERM = 16, OFF_LEDGER_OR_KIND = 24,
                            OFF_PAYLOAD_LEN = 28, OFF_FRAME_LANE = 32, OFF_FRAME_TYPE = 34, OFF_ITEM_COUNT = 36;
  uint64_t seq;
  uint64_t global_seq;  // must be non-zero
  uint64_t term;
  uint32_t ledger_or_kind;
  uint32_t payload_len;
  uint16_t frame_lane;
  uint8_t frame_type;  // WalFrameType
  uint16_t item_count;
};

// The reply body (message type 0x8A). The trailer fields are meaningful when has_trailer is set.
struct WireAppendEntriesReply {
  static constexpr uint32_t OFF_TERM = 0, OFF_MATCH_SEQ = 8, OFF_SUCCESS = 16, OFF_CODE = 17, OFF_MAX_PAYLOAD = 20,
                            OFF_CHAIN_HEAD_PRESENT = 24, OFF_CHAIN_MODE = 25, OFF_CHAIN_HEAD_SEQ = 32,
                            OFF_CHAIN_HEAD_HASH = 40, OFF_FOLLOWER_COMMIT = 72;
  uint64_t term;
  uint64_t match_seq;
  uint8_t success;
  uint8_t code;  // AppendRejectCode
  uint32_t max_payload;
  uint8_t has_trailer;          // decode: the body carried at least the 48 trailer bytes
  uint8_t has_follower_commit;  // decode: the body carried all 80 bytes
  uint8_t chain_head_present;
  uint8_t chain_mode;  // the follower's WAL chain mode, APPEND_CHAIN_MODE_NONE for mode 0
  uint64_t chain_head_seq;
  uint8_t chain_head_hash[WIRE_APPEND_CHAIN_HASH_BYTES];
  uint64_t follower_commit;
};

static_assert(WireAppendEntries::OFF_KEY_FORMAT + 1 + 2 == WIRE_APPEND_ENTRIES_SIZE);
static_assert(WireAppendEntryHeader::OFF_ITEM_COUNT + 2 + 2 == WIRE_APPEND_ENTRY_HEADER_SIZE);
static_assert(WireAppendEntriesReply::OFF_MAX_PAYLOAD + 4 == WIRE_APPEND_REPLY_BASE);
static_assert(WireAppendEntriesReply::OFF_FOLLOWER_COMMIT == WIRE_APPEND_REPLY_BASE + WIRE_APPEND_REPLY_TRAILER_MIN);
static_assert(WireAppendEntriesReply::OFF_FOLLOWER_COMMIT + 8 == WIRE_APPEND_REPLY_CHAIN);

void cluster_ae_request_encode(const WireAppendEntries* request, uint8_t out[WIRE_APPEND_ENTRIES_SIZE]);
void cluster_ae_request_decode(const uint8_t in[WIRE_APPEND_ENTRIES_SIZE], WireAppendEntries* out);
void cluster_ae_entry_encode(const WireAppendEntryHeader* entry, uint8_t out[WIRE_APPEND_ENTRY_HEADER_SIZE]);
void cluster_ae_entry_decode(const uint8_t in[WIRE_APPEND_ENTRY_HEADER_SIZE], WireAppendEntryHeader* out);
// The entry header a WAL frame travels under: global_seq falls back to the lane seq for a frame without one, and
// the item count saturates at 65,535.
void cluster_ae_entry_from_frame(const WalFrameHeader* frame, WireAppendEntryHeader* out);
// The frame header a follower appends: magic, version 4 and the entry's fields; the CRC is the WAL's to compute.
void cluster_ae_entry_frame_header(const WireAppendEntryHeader* entry, WalFrameHeader* out);

// Writes the body (24 bytes, or 80 with chain_form) and returns its length; has_* fields are ignored.
uint32_t cluster_ae_reply_encode(const WireAppendEntriesReply* reply, int chain_form,
                                 uint8_t out[WIRE_APPEND_REPLY_CHAIN]);
// 0 with out filled from a body of len bytes (trailer read from 72 bytes on, the commit from 80), -1 when it is
// shorter than 24 bytes (out zeroed).
int cluster_ae_reply_decode(const uint8_t* body, uint32_t len, WireAppendEntriesReply* out);

// The walk over a request's entries: each needs its 40 header bytes and its payload inside entry_bytes and a
// non-zero global seq. Frames, payload pointers (into entries) and lengths are written for every entry that passed.
struct AppendEntryWalk {
  uint32_t parsed;              // entries that passed, in order
  uint8_t parse_ok;             // 0 when the walk stopped at a bad entry
  uint8_t missing_global_seq;   // the bad entry carried global seq 0 (a retired wire form)
  uint64_t missing_seq;         // that entry's seq
  uint64_t transfers;           // sum of the passed entries' item counts
  uint8_t data_with_transfers;  // some passed entry is a data frame with a non-zero item count
};
// 0 when exactly entry_count entries (at most 255) passed, else -1; out tells how far it got.
int cluster_ae_entry_walk(const uint8_t* entries, uint32_t entry_bytes, uint32_t entry_count,
                          WalFrameHeader frames[APPEND_MAX_ENTRIES], const uint8_t* payloads[APPEND_MAX_ENTRIES],
                          uint32_t lengths[APPEND_MAX_ENTRIES], AppendEntryWalk* out);
