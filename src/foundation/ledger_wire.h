// The one frame every port speaks: a 24-byte header (little-endian, CRC-guarded) and its payload; the flag bits,
// the size limits, the message identifiers with their names, and what a server does with a header it refuses.
// The client library, the command-line tool and the peer code build and check frames with these same functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t WIRE_MAGIC = 0x4C454447u;  // bytes 0x47 0x44 0x45 0x4C on the wire
constexpr uint8_t WIRE_VERSION = 4;           // the only version this build accepts (window 4..4)
constexpr uint32_t WIRE_HEADER_SIZE = 24;
constexpr uint32_t WIRE_MAX_PAYLOAD = 4194304;  // the largest payload_len any header may announce
constexpr uint32_t CONN_BUF = 212992;           // one request or reply payload on a connection
constexpr uint32_t CONN_REPLY_BUF = CONN_BUF + WIRE_HEADER_SIZE;
constexpr uint32_t WIRE_ERROR_TEXT_MAX = 200;

// Header field offsets.
constexpr uint32_t WIRE_OFF_MAGIC = 0, WIRE_OFF_VERSION = 4, WIRE_OFF_MSG_TYPE = 5, WIRE_OFF_FLAGS = 6,
                   WIRE_OFF_PAYLOAD_LEN = 8, WIRE_OFF_CRC = 12, WIRE_OFF_DEADLINE_MS = 16, WIRE_OFF_RESERVED = 20;

// The header as its fields; wire_header_encode/decode give its exact 24 bytes.
struct WireHeader {
  uint32_t magic;
  uint8_t version;
  uint8_t msg_type;
  uint16_t flags;
  uint32_t payload_len;
  uint32_t crc;
  uint32_t deadline_ms;
  uint32_t reserved;
};

enum WireFrameFlags : uint16_t {
  WIRE_FLAG_CHUNK_LAST = 0x01,     // last frame of a proxied chunk
  WIRE_FLAG_FABRIC = 0x02,         // internal fabric frame; only the fabric port admits it
  WIRE_FLAG_PROXIED = 0x04,        // forwarded by a follower on behalf of a client
  WIRE_FLAG_ROUTE_HINT = 0x08,     // read-routing hint for a request not served locally
  WIRE_FLAG_COMPRESSED = 0x10,     // never supported: the header is refused
  WIRE_FLAG_DEADLINE = 0x20,       // deadline_ms carries the request's remaining budget
  WIRE_FLAG_READ_OVERRIDE = 0x40,  // overrides the configured read-consistency routing
  WIRE_FLAG_SELF_FORWARD = 0x80,   // a follower forwarded the frame on its own, not as part of a chunk
};

enum WireMsgType : uint8_t {
  MSG_CREATE_ACCOUNT = 1,  // 1..5, 13 and 17..19 are retired single-item writes
  MSG_TRANSFER = 2,
  MSG_RESERVE = 3,
  MSG_COMMIT = 4,
  MSG_ROLLBACK = 5,
  MSG_GET_BALANCE = 6,
  MSG_GET_TRANSACTION = 7,
  MSG_GET_HISTORY = 8,
  MSG_PING = 9,
  MSG_APPEND_ENTRIES = 10,
  MSG_INSTALL_SNAPSHOT = 11,
  MSG_CLUSTER_STATUS = 12,
  MSG_TIERED_TRANSFER = 13,
  MSG_LIST_ACCOUNTS = 14,
  MSG_LIST_TRANSFERS = 15,
  MSG_LIST_PENDING = 16,
  MSG_TIERED_RESERVE = 17,
  MSG_TIERED_COMMIT = 18,
  MSG_TIERED_ROLLBACK = 19,
  MSG_LIST_REJECTED = 20,
  MSG_TRANSFER_BATCH = 21,
  MSG_SEARCH_ACCOUNTS = 22,
  MSG_SEARCH_TRANSFERS = 23,
  MSG_RESERVE_BATCH = 24,
  MSG_COMMIT_BATCH = 25,
  MSG_ROLLBACK_BATCH = 26,
  MSG_TIERED_TRANSFER_BATCH = 27,
  MSG_TIERED_RESERVE_BATCH = 28,
  MSG_TIERED_COMMIT_BATCH = 29,
  MSG_TIERED_ROLLBACK_BATCH = 30,
  MSG_UPDATE_ACCOUNT = 31,
  MSG_GET_ACCOUNT_HISTORY = 32,
  MSG_LEDGER_CREATE = 33,
  MSG_LEDGER_LIST = 34,
  MSG_LEDGER_GET = 35,
  MSG_LEDGER_ADD_SOURCE = 36,
  MSG_LEDGER_REMOVE_SOURCE = 37,
  MSG_LEDGER_LIST_SOURCES = 38,
  MSG_LEDGER_SET_EXPIRY = 39,
  MSG_LEDGER_SET_MAX_AMOUNT = 40,
  MSG_LIST_ACCOUNT_BALANCES = 44,
  MSG_SOURCE_CREATE = 48,
  MSG_SOURCE_LIST = 49,
  MSG_SOURCE_GET = 50,
  MSG_SOURCE_SET_ACTIVE = 51,
  MSG_ACCOUNT_SET_ACTIVE = 64,
  MSG_CREATE_ACCOUNT_BATCH = 65,
  MSG_CURRENCY_CREATE = 80,
  MSG_CURRENCY_LIST = 81,
  MSG_CURRENCY_GET = 82,
  MSG_CURRENCY_SET_ACTIVE = 83,
  MSG_REGISTRY_STRICT_MODE = 84,
  MSG_FEATURE_ACTIVATE = 85,
  MSG_EXPORT_LEASE_CLAIM = 87,
  MSG_CLUSTER_RECONFIG = 96,
  MSG_TRANSFER_LEADERSHIP = 97,
  MSG_CLUSTER_PROMOTE_STANDBY = 98,
  MSG_MIGRATION_OFFER = 99,
  MSG_MIGRATION_RANGE_PULL = 100,
  MSG_MIGRATION_START = 101,
  MSG_MIGRATION_RECORD_DIGEST = 102,
  MSG_MIGRATION_RECORD_PAGES = 103,
  MSG_AUTH = 112,
  MSG_VERSION = 113,
  MSG_EXPORT_CURSOR = 114,
  MSG_CHAIN_LOOKUP = 115,
  MSG_CHAIN_REPAIR = 116,
  MSG_EXPORT_BOOTSTRAP = 117,
  MSG_DIGEST_AT_CUT = 118,
  // Replies.
  MSG_REPLY_OK = 0x81,
  MSG_REPLY_ERROR = 0x82,
  MSG_REPLY_APPEND_ENTRIES = 0x8a,
  MSG_REPLY_INSTALL_SNAPSHOT = 0x8b,
  MSG_REPLY_MIGRATION_OFFER = 0x8c,
  MSG_REPLY_MIGRATION_RANGE_PULL = 0x8d,
  MSG_REPLY_CHAIN_LOOKUP = 0x8e,
  MSG_REPLY_CHAIN_REPAIR = 0x8f,
  MSG_REPLY_MIGRATION_RECORD_DIGEST = 0x90,
  MSG_REPLY_MIGRATION_RECORD_PAGES = 0x91,
};

// Whether a request identifier is one of the retired single-item writes (answered 19 "unknown msg_type").
bool wire_msg_type_retired(uint8_t msg_type);

void wire_header_encode(const WireHeader* header, uint8_t out[WIRE_HEADER_SIZE]);
void wire_header_decode(const uint8_t in[WIRE_HEADER_SIZE], WireHeader* header);

// CRC-32 of a frame: the 24 header bytes with the crc field read as zero, then the payload (absent when
// payload_len is 0). The header's own crc field is ignored.
uint32_t wire_crc32(const uint8_t header[WIRE_HEADER_SIZE], const uint8_t* payload, uint32_t payload_len);
// 1 when the header may be accepted: compressed bit clear, magic, version 4, payload_len within WIRE_MAX_PAYLOAD
// (checked in that order); the CRC, the message type and CONN_BUF are the reader's to check.
int wire_hdr_valid(const WireHeader* header);
// The lower-case name of an identifier, "unknown" for one without a name; only the low 8 bits count.
const char* wire_msg_type_name(uint32_t msg_type);

// Logs, rate limited to one line per 10 s process-wide, that a header was refused; peer may be null or empty
// (the socket's peer address is used).
void wire_hdr_reject_warn(int sock, const char* peer, const WireHeader* header);
// Opens the refusal warning's window again (the next refusal logs at once); for tests.
void wire_hdr_reject_warn_window_reset(void);
