// The export cursor (a change-data consumer paging committed history out of the retained WAL) and the internal
// lease-owner claim through which followers bind or check pipeline keys on the leader.
// Invariant: a refusal a consumer must act on is an 80-byte page header without rows; a page never records a
// position for a pipeline that was refused, and never serves past the pipeline's replicated serve bound.
// Called by the message dispatch (messages 114 and 87) on the calling ingress thread.
#pragma once

#include <stdint.h>

struct LedgerEngine;
struct WireHeader;

// Request flags of the export cursor.
constexpr uint32_t EXPORT_CURSOR_INCLUDE_METADATA = 0x01;
constexpr uint32_t EXPORT_CURSOR_FULL_TXN = 0x02;
constexpr uint32_t EXPORT_CURSOR_REJECT_REASON = 0x04;
constexpr uint32_t EXPORT_CURSOR_TRANSFER_FILTER = 0x08;
constexpr uint32_t EXPORT_CURSOR_DURABLE_ACK = 0x10;
constexpr uint32_t EXPORT_CURSOR_PARTITION_GROUP = 0x20;
constexpr uint32_t EXPORT_CURSOR_FLAGS_MAX = 63;

// Response flags of a page header.
constexpr uint32_t WIRE_EXPORT_RESP_HAS_MORE = 0x01;
constexpr uint32_t WIRE_EXPORT_RESP_METADATA = 0x02;
constexpr uint32_t WIRE_EXPORT_RESP_LEASE_NOT_DURABLE = 0x04;
constexpr uint32_t WIRE_EXPORT_RESP_HOLD_RELEASED = 0x08;
constexpr uint32_t WIRE_EXPORT_RESP_NO_LEASE = 0x10;

constexpr uint32_t EXPORT_CURSOR_REQUEST_BYTES = 48;  // without an extension
constexpr uint32_t EXPORT_PAGE_HEADER_BYTES = 80;
constexpr uint32_t EXPORT_PAGE_DEFAULT_BYTES = 212992;
constexpr uint32_t EXPORT_PAGE_DEFAULT_ROWS = 256;
constexpr uint32_t EXPORT_PAGE_MAX_ROWS = 8192;
constexpr uint32_t EXPORT_FIXED_ROW_BYTES = 160;
constexpr uint32_t EXPORT_LEASE_CLAIM_BYTES = 32;

// Page header offsets.
constexpr uint32_t EXPORT_PAGE_STATUS = 0;
constexpr uint32_t EXPORT_PAGE_FLAGS = 4;
constexpr uint32_t EXPORT_PAGE_COMMITTED = 8;
constexpr uint32_t EXPORT_PAGE_FIRST_SEQ = 16;
constexpr uint32_t EXPORT_PAGE_POSITION = 24;
constexpr uint32_t EXPORT_PAGE_NEXT_AFTER = 32;
constexpr uint32_t EXPORT_PAGE_WALL_MS = 40;
constexpr uint32_t EXPORT_PAGE_ROWS = 48;
constexpr uint32_t EXPORT_PAGE_ONE = 52;
constexpr uint32_t EXPORT_PAGE_NEXT_INDEX = 56;
constexpr uint32_t EXPORT_PAGE_LANES = 60;
constexpr uint32_t EXPORT_PAGE_LOWEST = 64;
constexpr uint32_t EXPORT_PAGE_GROUP_CODE = 72;
constexpr uint32_t EXPORT_PAGE_GROUP_MEMBERS = 73;
constexpr uint32_t EXPORT_PAGE_GROUP_SEEN = 74;
constexpr uint32_t EXPORT_PAGE_GROUP_GENERATION = 76;

// Group conflict sub-codes 64..75; 74 is raised by the cursor itself (a group member reading a follower).
constexpr uint32_t EXPORT_GROUP_CONFLICT_FIRST = 64;
constexpr uint32_t EXPORT_GROUP_CONFLICT_FOLLOWER_READ = 74;
constexpr uint32_t EXPORT_GROUP_CONFLICT_CODES = 12;

// One engine's cursor counters.
struct ExportCursorCounters {
  uint64_t owner_refusals;
  uint64_t owner_table_overflows;
  uint64_t lease_table_full;  // pages read without a reclaim hold: every lease slot was taken
  uint64_t group_conflicts[EXPORT_GROUP_CONFLICT_CODES];  // by sub-code - 64
  uint64_t follower_bound_stalls;
  uint64_t pages;
  uint64_t page_ns_total;
  uint64_t page_ns_max;  // the largest page time, reset every 60 s
  uint64_t rows;
  uint64_t bytes;
};
void server_export_cursor_counters(const LedgerEngine* engine, ExportCursorCounters* out);
// Test seam: the next group conflict and serve-bound stall are logged whatever the 10 s throttles say.
void server_export_cursor_test_reset_throttles(void);

// Message 114: writes one reply frame into response (CONN_REPLY_BUF bytes, or the connection's large page buffer)
// and returns its length. principal may be null or empty (anonymous).
uint32_t server_handle_export_cursor(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                     uint8_t* response, const char* principal);
// Message 87 (fabric or proxied frames only): the lease-owner check (op 3) or claim (op 2) on the leader.
uint32_t server_handle_export_lease_claim(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                          uint8_t* response);
