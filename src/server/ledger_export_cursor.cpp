// Export cursor pages (message 114) and the lease-owner claim (message 87): validation, owner binding, page
// admission for leases and partition groups, then one page replayed from the retained WAL.
// Invariant: every refusal before the replay leaves lease, pin and credit untouched; a page is bounded by its row
// limit, its byte limit and the reply buffer, and never serves past the pipeline's serve bound.
// Called by dispatch() on the ingress thread that read the request.
#include "server/ledger_export_cursor.h"

#include <string.h>

#include <algorithm>
#include <atomic>

#include "apply/ledger_apply_metadata.h"
#include "apply/ledger_record_replay.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_engine_watermark.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_wire.h"
#include "query/ledger_history_retention.h"
#include "server/ledger_export_pages.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"
#include "wal/wal.h"

namespace {

constexpr const char* COMPONENT = "export";
constexpr const char* OWNER_REFUSED_TEXT = "export cursor: this lease key is bound to another principal";
// Each of the two log clocks below has its own ten-second window, so a burst of group conflicts
// does not silence a follower-bound line.
constexpr uint64_t THROTTLE_MS = 10000;
constexpr uint64_t MAX_PAGE_RESET_NS = 60ULL * 1000000000ULL;
constexpr uint32_t PRINCIPAL_LOG_BYTES = 516;
// Both words hold the version in the low 16 bits and the operation in the next 16, so 0x30001 is 3
// << 16 | 1. They are compared as whole 64-bit values, so a request with any higher bit set
// matches neither.
constexpr uint64_t CLAIM_CHECK_WORD = 0x30001;  // version 1, operation 3
constexpr uint64_t CLAIM_BIND_WORD = 0x20001;   // version 1, operation 2
constexpr uint16_t OWNER_OP_CLAIM = 2, OWNER_OP_CHECK = 3;

// Conflict counters are indexed by code minus EXPORT_GROUP_CONFLICT_FIRST on both sides, and the
// copy loop in server_export_cursor_counters runs to the server's count. The build stops here if
// the engine's count drifts from it.
static_assert(EXPORT_GROUP_CONFLICT_CODES == ENGINE_EXPORT_GROUP_CONFLICT_CODES);

// Per process: they throttle lines of the process log, whichever engine's cursor writes them.
std::atomic<uint64_t> g_conflict_log_ms{0};
std::atomic<uint64_t> g_follower_bound_log_ms{0};

// True when a line may be logged now: first time, the clock moved back, or window_ms since the last one.
bool throttle_pass(std::atomic<uint64_t>* last_ms, uint64_t now_ms, uint64_t window_ms) {
  // With a window of 10,000 and a last line at 5,000, a call at 12,000 is held back (7,000
  // elapsed) and one at 15,000 passes.
  uint64_t last = last_ms->load();
  if (last != 0 && now_ms >= last && now_ms - last < window_ms) return false;
  // Threads that read the same last value race on this exchange and one wins, so a burst yields
  // one line. Zero is reserved for "never logged", which is why a clock reading of 0 is stored as
  // 1.
  return last_ms->compare_exchange_strong(last, now_ms == 0 ? 1 : now_ms);
}

// Adds one page's replay time to the running total and keeps a recent maximum. The maximum belongs
// to a window of at least 60 seconds that is restarted by the first page to finish after it ran
// out, so an idle cursor keeps showing its old maximum.
void note_page_time(EngineExportCursorCounters* counters, uint64_t elapsed_ns, uint64_t now_ns) {
  counters->page_ns_total.fetch_add(elapsed_ns);
  uint64_t reset = counters->page_ns_max_reset_ns.load();
  // The exchange on the reset time picks one thread to zero the maximum. It happens before this
  // page's own time is applied, so the page that opens a window is counted in it.
  if (now_ns - reset >= MAX_PAGE_RESET_NS && counters->page_ns_max_reset_ns.compare_exchange_strong(reset, now_ns))
    counters->page_ns_max.store(0);
  uint64_t max = counters->page_ns_max.load();
  // A failed exchange reloads max, so the loop ends either when this value is stored or when
  // another thread has stored one at least as large.
  while (elapsed_ns > max && !counters->page_ns_max.compare_exchange_weak(max, elapsed_ns)) {
  }
}

const char* group_conflict_reason(uint32_t code) {
  // The order of the texts is the order of the codes, starting at EXPORT_GROUP_CONFLICT_FIRST. If
  // the count grows without a text being added, the new slot is a null pointer that reaches a %s
  // in the log call.
  static const char* const REASONS[EXPORT_GROUP_CONFLICT_CODES] = {
      "another key holds this index",
      "key belongs to another group",
      "key holds another index",
      "key is a group key",
      "group key is a member key",
      "unpartitioned page under a live group's key",
      "a group member paged without the group trailer",
      "not the leader: retry the leader",
      "partition count differs from the group's (stale worker?)",
      "group bound to another principal",
      "group mode with follower reads: members must page the leader",
      "no room for a new group or member: forget a dead one",
  };
  if (code < EXPORT_GROUP_CONFLICT_FIRST || code >= EXPORT_GROUP_CONFLICT_FIRST + EXPORT_GROUP_CONFLICT_CODES)
    return "unknown";
  return REASONS[code - EXPORT_GROUP_CONFLICT_FIRST];
}

// Null and empty principals both count as anonymous, the same test bind_owner uses. The result may
// point into out, so the caller's buffer has to live until the line is logged.
const char* principal_for_log(char* out, size_t size, const char* principal) {
  if (principal == nullptr || principal[0] == 0) return "(anonymous)";
  return ledger_log_escape_untrusted(out, size, principal);
}

// The parsed request and the page under construction.
struct CursorRequest {
  // The pair after and after_index is the resume position: a sequence and an item within it.
  // Trailer fields stay zero when their flag is absent.
  uint64_t after, min_committed, key, acked, group_key;
  uint32_t after_index, row_limit, byte_limit, flags, part_index, part_count, ack_marker, group_version, plan_epoch;
  // Points into the request payload rather than owning a copy, so it is valid only as long as that
  // buffer; the handler copies the bytes into the page context before the replay.
  const uint8_t* filter_id;
  bool follower_read;
};

// A view onto the reply buffer: header fields are edited in place while the request moves through
// admission and replay, so a late refusal still carries the flags and positions set earlier.
struct Page {
  uint8_t* response;
  uint8_t* header;  // the 80-byte page header, just after the wire header
  uint32_t capacity;
  void set_flag(uint32_t flag) { put_u32le(header + EXPORT_PAGE_FLAGS, get_u32le(header + EXPORT_PAGE_FLAGS) | flag); }
  // Finishes a reply without rows. The outcome sits in the page header's status field inside an
  // otherwise ordinary OK reply, so a client has to look at both the wire status and this one.
  uint32_t header_only(uint32_t status) {
    put_u32le(header + EXPORT_PAGE_STATUS, status);
    put_u32le(header + EXPORT_PAGE_ROWS, 0);
    return resp_ok_payload_inplace_cap(response, EXPORT_PAGE_HEADER_BYTES, EXPORT_PAGE_DEFAULT_BYTES);
  }
  // The first sequence still obtainable is one past point, so point 500 gives 501. A header that
  // already says 800 keeps 800, because the value may only move up.
  void raise_lowest(uint64_t point) {
    uint64_t lowest = point + 1;
    if (get_u64le(header + EXPORT_PAGE_LOWEST) < lowest) put_u64le(header + EXPORT_PAGE_LOWEST, lowest);
  }
};

uint32_t bad(uint8_t* response, const char* text) { return resp_error(response, ERR_WIRE_PARSE, text); }

// Ownership refusals are plain error replies without a page header; anything already written into
// the page is given up.
uint32_t owner_refused(LedgerEngine* engine, uint8_t* response) {
  engine->export_cursor.owner_refusals.fetch_add(1);
  return resp_error(response, ERR_PERMISSION, OWNER_REFUSED_TEXT);
}

// Steps 1-8 of validation: null when the request is well formed, else the refusal text.
const char* parse_request(const WireHeader* header, const uint8_t* payload, uint32_t length, CursorRequest* r) {
  // The flags that decide the exact length lie in the fixed part, so this minimum has to hold
  // before they can be read. The exact comparison follows once they are known.
  if (length < EXPORT_CURSOR_REQUEST_BYTES) return "export cursor: bad payload size";
  // Later code relies on the zeros: a null filter_id means no filter, and a zero key skips
  // binding, admission and tracking.
  memset(r, 0, sizeof(*r));
  r->after = get_u64le(payload);
  r->min_committed = get_u64le(payload + 8);
  r->after_index = get_u32le(payload + 16);
  r->row_limit = get_u32le(payload + 20);
  r->byte_limit = get_u32le(payload + 24);
  r->flags = get_u32le(payload + 28);
  r->key = get_u64le(payload + 32);
  r->part_index = get_u32le(payload + 40);
  r->part_count = get_u32le(payload + 44);
  if (r->flags > EXPORT_CURSOR_FLAGS_MAX) return "export cursor: unsupported flags";
  bool filter = (r->flags & EXPORT_CURSOR_TRANSFER_FILTER) != 0;
  bool ack = (r->flags & EXPORT_CURSOR_DURABLE_ACK) != 0;
  bool group = (r->flags & EXPORT_CURSOR_PARTITION_GROUP) != 0;
  bool metadata = (r->flags & EXPORT_CURSOR_INCLUDE_METADATA) != 0;
  if (filter && ack) return "export cursor: DURABLE_ACK with TRANSFER_FILTER";
  if (filter && group) return "export cursor: PARTITION_GROUP with TRANSFER_FILTER";
  // Optional trailers follow the fixed part in a set order. The durable ack sits at offset 48, and
  // the group trailer at 64 behind an ack or at 48 without one, so a request with both is 32 bytes
  // longer than the fixed part. The filter also starts at 48, which works because it was refused
  // above together with either of the others.
  uint32_t expected = EXPORT_CURSOR_REQUEST_BYTES + (ack ? 16 : 0) + (group ? 16 : 0) + (filter ? 32 : 0);
  if (length != expected) return "export cursor: bad payload size";
  if (ack) {
    r->acked = get_u64le(payload + 48);
    r->ack_marker = get_u32le(payload + 56);
  }
  if (group) {
    const uint8_t* g = payload + (ack ? 64 : 48);
    r->group_key = get_u64le(g);
    r->group_version = get_u32le(g + 8);
    r->plan_epoch = get_u32le(g + 12);
    if (r->key == 0) return "export cursor: PARTITION_GROUP requires a lease key";
    // A group may have a single partition, so a count of 1 is valid here, while a count of 0,
    // which means "unpartitioned" on a plain page, is not.
    if (r->part_count < 1 || r->part_count > 32 || r->part_index >= r->part_count)
      return "export cursor: PARTITION_GROUP needs 1 <= partition_count <= 32 and partition_index < partition_count";
    if (r->group_version != 1) return "export cursor: unsupported partition group version";
    if (r->group_key == 0 || r->group_key == r->key)
      return "export cursor: group key must be non-zero and differ from the lease key";
    // Recorded for group requests alone; admit_page turns it into a conflict before the group's
    // membership is touched.
    r->follower_read = (header->flags & WIRE_FLAG_ROUTE_HINT) != 0;
  }
  if (ack && r->key == 0) return "export cursor: DURABLE_ACK requires a lease key";
  if (!metadata && (r->flags & EXPORT_CURSOR_FULL_TXN) != 0)
    return "export cursor: FULL_TXN requires INCLUDE_METADATA (the enriched row does not fit the fixed-width body)";
  if (!metadata && (r->flags & EXPORT_CURSOR_REJECT_REASON) != 0)
    return "export cursor: REJECT_REASON requires INCLUDE_METADATA (the trailer does not fit the fixed-width body)";
  if (filter) {
    if (!metadata) return "export cursor: TRANSFER_FILTER requires INCLUDE_METADATA";
    // With the key forced to zero, the handler passes over bind_owner and admit_page and never
    // marks the page as tracked, so a filtered read leaves no trace in lease or retention state.
    if (r->key != 0)
      return "export cursor: TRANSFER_FILTER with a lease key (a filtered reader must not move a reclaim hold)";
    if (r->part_count != 0) return "export cursor: TRANSFER_FILTER with a partition selector";
    r->filter_id = payload + 48;
  }
  if (r->part_count != 0 && r->part_index >= r->part_count) return "export cursor: partition_index out of range";
  if (r->part_count == 0 && r->part_index != 0) return "export cursor: partition_index set without a count";
  return nullptr;
}

bool is_leader(LedgerEngine* engine) { return cluster_is_leader_or_standalone(engine->runtime.cluster) != 0; }

// Step 10's lease-owner binding. 0 continue (*unbound set when the page must be read without a hold), else the
// reply already written.
uint32_t bind_owner(LedgerEngine* engine, const CursorRequest& r, const char* principal, uint8_t* response,
                    bool* unbound) {
  const NodeConfig& c = engine->config;
  // An anonymous caller gets tag 0, which can never make mine true, so it is refused on any key
  // with a live binding in the local table.
  bool anonymous = principal == nullptr || principal[0] == 0;
  uint64_t tag = anonymous ? 0 : export_lease_owner_tag(history_retention_owner_hash(principal));
  uint64_t ttl = engine_export_lease_owner_ttl_ms(c.export_lease_ttl_ms);
  uint64_t now = engine_export_lease_owner_wall_ms();
  uint64_t owner = 0, stamp = 0;
  bool bound = ledger_features_elo_lookup(&engine->features, r.key, &owner, &stamp);
  // A binding counts as live for two TTLs from its stamp, and its owner starts renewing after half
  // of one. With a TTL of 60,000 and a stamp of 1,000,000, pages write nothing before 1,030,000,
  // and from 1,120,000 on the key is open to another principal.
  bool expired = bound && now >= stamp + 2 * ttl;
  bool mine = bound && tag != 0 && owner == tag;
  bool refused = false;
  // A live foreign binding in the local table is enough to refuse; the leader is not asked.
  if (bound && !mine && !expired) {
    refused = true;
  } else if (mine && now < stamp + ttl / 2) {
    return 0;  // a fresh binding: nothing to write
  } else if (tag != 0) {
    // The leader claims directly and a follower sends the claim to the leader. This branch covers
    // a first binding, a lapsed one and the renewal of the caller's own.
    LedgerStatus st = is_leader(engine)
                          ? engine_export_lease_owner_claim(engine, r.key, tag, c.export_lease_ttl_ms, nullptr)
                          : server_export_lease_owner_proxy_op(engine, OWNER_OP_CLAIM, r.key, tag, nullptr);
    if (st == ERR_PERMISSION) {
      refused = true;
    } else if (st != OK && !mine) {
      if (st != ERR_CAPACITY)
        return resp_error(response, ERR_QUORUM_TIMEOUT,
                          "export cursor: binding this lease key needs the leader; retry");
      engine->export_cursor.owner_table_overflows.fetch_add(1);
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "lease_owner_table_full",
                         "[export-lease] the cluster's lease-key binding table is full of live bindings (%u); "
                         "pipeline 0x%016llx reads unbound and WITHOUT a reclaim hold, and the response carries "
                         "WIRE_EXPORT_RESP_NO_LEASE",
                         64u, (unsigned long long)r.key);
      *unbound = true;
    }
  } else if (!is_leader(engine)) {
    // Anonymous and unbound (or lapsed) here: only the leader's table can tell whether another principal owns it.
    uint8_t answered = 0;
    // An anonymous reader on the leader does not get here, since the lookup above already read the
    // leader's own table. On a follower, a failed check ends in a retry reply rather than in a
    // guess that the key is free.
    LedgerStatus st = server_export_lease_owner_proxy_op(engine, OWNER_OP_CHECK, r.key, 0, &answered);
    if (st == ERR_PERMISSION) {
      refused = true;
    } else if (st != OK) {
      return resp_error(response, ERR_QUORUM_TIMEOUT, "export cursor: checking this lease key needs the leader; retry");
    }
  }
  // The refusals found locally, by a claim and by a check all meet here, so they share one log
  // line, one counter and one reply.
  if (!refused) return 0;
  char escaped[PRINCIPAL_LOG_BYTES];
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "export_lease_key_owner_refused",
                     "[export-lease] pipeline 0x%016llx is bound to another principal; the request from %s is "
                     "refused (lease and hold untouched). The binding ends when the lease lapses "
                     "(export_lease_ttl_ms)",
                     (unsigned long long)r.key, principal_for_log(escaped, sizeof(escaped), principal));
  return owner_refused(engine, response);
}

uint32_t group_conflict(LedgerEngine* engine, Page* page, uint32_t code, uint64_t key) {
  // The range test guards the array index; a code outside it is still logged and answered, just
  // not counted.
  if (code >= EXPORT_GROUP_CONFLICT_FIRST && code < EXPORT_GROUP_CONFLICT_FIRST + EXPORT_GROUP_CONFLICT_CODES)
    engine->export_cursor.group_conflicts[code - EXPORT_GROUP_CONFLICT_FIRST].fetch_add(1);
  // One clock serves all pipelines and codes, so during the window a second pipeline's conflict
  // shows up in the counters but not in the log.
  if (throttle_pass(&g_conflict_log_ms, ledger_now_ms(), THROTTLE_MS)) {
    ledger_log_message(code == 71 ? LOG_LEVEL_INFO : LOG_LEVEL_WARN, COMPONENT, "history_export_group_conflict",
                       "[export] page for export pipeline 0x%016llx refused with ERR_EXPORT_GROUP_CONFLICT, sub-code "
                       "%u (%s): nothing was served or recorded. Runbooks §12b",
                       (unsigned long long)key, code, group_conflict_reason(code));
  }
  // admit_page has already stored the code for a conflict found by group admission; for the
  // follower-read and plain-page conflicts this is where the client's sub-code gets into the
  // header.
  page->header[EXPORT_PAGE_GROUP_CODE] = uint8_t(code);
  return page->header_only(ERR_EXPORT_GROUP_CONFLICT);
}

// Step 11 with a lease key: 0 admits (the page goes on), else the reply already written.
uint32_t admit_page(LedgerEngine* engine, const CursorRequest& r, const char* principal, bool leases, bool unbound,
                    uint64_t committed, Page* page) {
  uint64_t point = 0;
  // Runs before group admission and lease renewal, so a cursor whose range is gone neither joins a
  // group nor refreshes a hold. The raised lowest sequence tells the client where it could resume.
  if (history_retention_tombstone_refuses(engine, r.key, r.after, &point) == 1) {
    page->raise_lowest(point);
    return page->header_only(ERR_EXPORT_RANGE_RECLAIMED);
  }
  bool group = (r.flags & EXPORT_CURSOR_PARTITION_GROUP) != 0;
  if (group && r.follower_read) return group_conflict(engine, page, EXPORT_GROUP_CONFLICT_FOLLOWER_READ, r.key);
  if (group) {
    uint32_t code = 0, seen = 0, generation = 0, members = 0;
    // Negative means the group belongs to another principal, positive a conflict described by
    // code, and zero admits the member.
    int rc = history_retention_group_admit(engine, r.key, r.group_key, r.part_index, r.part_count, r.plan_epoch,
                                           r.after, principal, &code, &seen, &generation, &members);
    // The group figures are stored before rc is tested, so a conflict reply also carries the
    // members, seen count and generation.
    page->header[EXPORT_PAGE_GROUP_CODE] = uint8_t(code);
    page->header[EXPORT_PAGE_GROUP_MEMBERS] = uint8_t(members);
    put_u16le(page->header + EXPORT_PAGE_GROUP_SEEN, uint16_t(seen));
    put_u32le(page->header + EXPORT_PAGE_GROUP_GENERATION, generation);
    if (rc < 0) return owner_refused(engine, page->response);
    if (rc > 0) return group_conflict(engine, page, code, r.key);
  } else {
    uint32_t code = 0;
    // A plain page must not slip in under a key that a partition group uses, so this check runs
    // even while leases are not ready, unlike the owner check after it.
    if (history_retention_group_check_plain(engine, r.key, int(r.part_count), &code) == 1)
      return group_conflict(engine, page, code, r.key);
    if (leases && history_retention_owner_check(engine, r.key, principal) != 0)
      return owner_refused(engine, page->response);
  }
  if (leases && !unbound) {
    // The recorded position is clamped, not the request: r.after stays as asked. With 700
    // committed, a request after 900 that acks 800 is recorded with position 700 and then ack 700.
    // A hold taken at 900 would lie beyond rows this node has not committed yet.
    uint64_t position = r.after;
    if (position > committed) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "export_cursor_after_beyond_commit",
                         "[export] pipeline 0x%016llx asked for rows after seq %llu but this node has committed "
                         "through %llu; its lease and history-retention position are recorded at %llu",
                         (unsigned long long)r.key, (unsigned long long)r.after, (unsigned long long)committed,
                         (unsigned long long)committed);
      position = committed;
    }
    bool ack = (r.flags & EXPORT_CURSOR_DURABLE_ACK) != 0;
    uint64_t acked = r.acked;
    if (ack && acked > position) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "export_ack_beyond_cursor",
                         "[export] pipeline 0x%016llx acked seq %llu durable but fetches after %llu: an ack ahead of "
                         "the cursor is malformed; its WAL hold is recorded at %llu",
                         (unsigned long long)r.key, (unsigned long long)acked, (unsigned long long)r.after,
                         (unsigned long long)position);
      acked = position;
    }
    int renewed =
        export_lease_renew_ex(&engine->export_leases, r.key, position, ack ? 1 : 0, ack ? acked : 0, ledger_now_ms());
    // The renewal can itself report the range as reclaimed although the tombstone check passed a
    // moment ago; the answer is the same, with the point looked up afresh.
    if (renewed == -3) {
      page->raise_lowest(history_retention_tombstone_point(engine, r.key));
      return page->header_only(ERR_EXPORT_RANGE_RECLAIMED);
    }
    bool not_durable = renewed == -2;
    // A full lease table does not refuse the page. The reader is served without a hold and told so
    // by the flag, since its rows may be reclaimed before it returns.
    if (renewed == -1) {
      engine->export_cursor.lease_table_full.fetch_add(1);
      page->set_flag(WIRE_EXPORT_RESP_NO_LEASE);
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "lease_table_full",
                         "[export-lease] no free slot for pipeline 0x%016llx (max %d); it reads WITHOUT a reclaim "
                         "hold, and the response carries WIRE_EXPORT_RESP_NO_LEASE",
                         (unsigned long long)r.key, int(EXPORT_LEASE_SLOTS));
    }
    // The order of the operands matters: the ack is noted whenever the request carries one,
    // whatever the renewal returned. Testing renewed first would drop acks for pipelines without a
    // slot. The renewed == 0 part only limits the flag, because -2 has set it already and -1 left
    // no lease that could fail to be durable.
    if (ack && history_retention_note_durable_ack(engine, r.key, acked, int(r.ack_marker), int(r.part_count)) == -1 &&
        renewed == 0) {
      not_durable = true;
    }
    if (not_durable) {
      page->set_flag(WIRE_EXPORT_RESP_LEASE_NOT_DURABLE);
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "lease_not_durable",
                         "[export-lease] hold for pipeline 0x%016llx is in memory only (persist failed); it will NOT "
                         "survive a restart of this node. The response carries WIRE_EXPORT_RESP_LEASE_NOT_DURABLE so "
                         "the consumer can react",
                         (unsigned long long)r.key);
    }
  }
  // Reported for any keyed page that was admitted, including one read unbound or while leases are
  // not ready.
  if (history_retention_group_hold_released(engine, r.key) != 0) page->set_flag(WIRE_EXPORT_RESP_HOLD_RELEASED);
  return 0;
}

}  // namespace

void server_export_cursor_counters(const LedgerEngine* engine, ExportCursorCounters* out) {
  if (out == nullptr) return;
  // Cleared before the engine test, so a caller without an engine reads zeros rather than stale
  // memory.
  memset(out, 0, sizeof(*out));
  if (engine == nullptr) return;
  // The figures are loaded one at a time while pages may be running, so they can belong to
  // slightly different moments; rows divided by pages is approximate.
  const EngineExportCursorCounters& c = engine->export_cursor;
  out->owner_refusals = c.owner_refusals.load();
  out->owner_table_overflows = c.owner_table_overflows.load();
  out->lease_table_full = c.lease_table_full.load();
  for (uint32_t i = 0; i < EXPORT_GROUP_CONFLICT_CODES; i++)
    out->group_conflicts[i] = c.group_conflicts[i].load();
  out->follower_bound_stalls = c.follower_bound_stalls.load();
  out->pages = c.pages.load();
  out->page_ns_total = c.page_ns_total.load();
  out->page_ns_max = c.page_ns_max.load();
  out->rows = c.rows.load();
  out->bytes = c.bytes.load();
}

void server_export_cursor_test_reset_throttles(void) {
  // Zero reads as "never logged" in throttle_pass, so the next line of each kind passes at once.
  g_conflict_log_ms.store(0);
  g_follower_bound_log_ms.store(0);
}

// Returns the length of the finished reply. Malformed requests and ownership refusals become wire
// errors; reclaimed ranges, group conflicts and pages that cannot be served yet come back as a
// page header with a status.
uint32_t server_handle_export_cursor(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                     uint8_t* response, const char* principal) {
  uint32_t length = header != nullptr ? header->payload_len : 0;
  if (engine == nullptr || payload == nullptr || length == 0) return bad(response, "export cursor: empty request");
  CursorRequest r;
  if (const char* why = parse_request(header, payload, length, &r)) return bad(response, why);
  bool metadata = (r.flags & EXPORT_CURSOR_INCLUDE_METADATA) != 0;
  bool group = (r.flags & EXPORT_CURSOR_PARTITION_GROUP) != 0;

  // Step 9: the page's size. The connection may have given this request a buffer larger than the ordinary one.
  ConnIoContext* io = conn_io_context();
  uint32_t capacity = std::max(EXPORT_PAGE_DEFAULT_BYTES, io != nullptr ? io->export_page_cap : 0u);
  uint32_t byte_limit = r.byte_limit == 0 ? EXPORT_PAGE_DEFAULT_BYTES : std::min(r.byte_limit, capacity);
  if (byte_limit < EXPORT_PAGE_HEADER_BYTES) return bad(response, "export cursor: max_bytes too small");
  // The header counts against the client's byte limit, so the rows get what remains.
  uint32_t body_budget = byte_limit - EXPORT_PAGE_HEADER_BYTES;
  uint32_t rows = r.row_limit == 0 ? EXPORT_PAGE_DEFAULT_ROWS : std::min(r.row_limit, EXPORT_PAGE_MAX_ROWS);
  // Fixed rows take 160 bytes each: a limit of 4,080 less the 80-byte header leaves 4,000, hence
  // at most 25 rows. A limit of 200 leaves 120 and no row at all, which ends further down in an
  // empty OK page.
  if (!metadata) rows = std::min(rows, body_budget / EXPORT_FIXED_ROW_BYTES);

  // Read once and used for the header, the lease clamp and the replay bound, so a page never
  // contains rows past the commit position it reports.
  uint64_t committed = engine_export_committed_global_seq(engine);
  uint32_t lanes = engine->wal != nullptr ? std::max(wal_lane_count(engine->wal), 1u) : 1u;
  Page page{response, response + WIRE_HEADER_SIZE, capacity};
  memset(page.header, 0, EXPORT_PAGE_HEADER_BYTES);
  put_u64le(page.header + EXPORT_PAGE_COMMITTED, committed);
  put_u64le(page.header + EXPORT_PAGE_POSITION, r.after);
  // The next position starts out as the requested one. Each early return below therefore leaves
  // the client's cursor where it was, and only a finished replay moves it.
  put_u64le(page.header + EXPORT_PAGE_NEXT_AFTER, r.after);
  put_u32le(page.header + EXPORT_PAGE_NEXT_INDEX, r.after_index);
  put_u64le(page.header + EXPORT_PAGE_WALL_MS, ledger_wall_now_ms());
  put_u32le(page.header + EXPORT_PAGE_ONE, 1);
  put_u32le(page.header + EXPORT_PAGE_LANES, lanes);
  // Lane 0's floor describes the whole log only when there is a single lane. Otherwise the field
  // stays 0, which the range check below takes as "no floor known".
  if (lanes == 1 && engine->wal != nullptr)
    put_u64le(page.header + EXPORT_PAGE_LOWEST, wal_oldest_retained_seq(engine->wal, 0));

  // Steps 10 and 11: ownership, leases and group admission.
  bool leases = engine->export_leases_ready.load() != 0;
  bool unbound = false;
  if (r.key != 0) {
    // Comes before bind_owner, so a principal that fails this check never issues a claim for the
    // key.
    if (leases && history_retention_owner_check_ex(engine, r.key, principal, 0) != 0)
      return owner_refused(engine, response);
    // With history retention on, or with no lease TTL, no lease-owner binding is made and the
    // retention owner checks alone decide.
    if (leases && engine->config.history_retention_hours == 0 && engine->config.export_lease_ttl_ms != 0) {
      // Any non-zero value is a finished reply and must be returned as it is; writing to the page
      // after it would damage the reply.
      if (uint32_t reply = bind_owner(engine, r, principal, response, &unbound)) return reply;
      if (unbound) page.set_flag(WIRE_EXPORT_RESP_NO_LEASE);
    }
    if (uint32_t reply = admit_page(engine, r, principal, leases, unbound, committed, &page)) return reply;
  }

  // Step 12: serving.
  if (committed < r.min_committed) return page.header_only(ERR_QUERY_UNAVAILABLE);
  uint64_t lowest = get_u64le(page.header + EXPORT_PAGE_LOWEST);
  // The first frame wanted is after + 1. With a floor of 100, a cursor at 99 is served and one at
  // 98 is refused, because frame 99 is gone.
  if (lowest != 0 && r.after + 1 < lowest) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "range_reclaimed",
                       "[export] cursor resume position %llu predates the WAL reclaim floor %llu — frames %llu..%llu "
                       "are gone from the live log; reseed at the floor (accepting the gap) or re-bootstrap",
                       (unsigned long long)r.after, (unsigned long long)lowest, (unsigned long long)(r.after + 1),
                       (unsigned long long)(lowest - 1));
    return page.header_only(ERR_EXPORT_RANGE_RECLAIMED);
  }
  uint64_t history_floor = history_retention_purge_horizon(engine);
  // Applies to FULL_TXN pages alone. With a floor of 500, a cursor at 499 is refused and one at
  // 500 goes on.
  if ((r.flags & EXPORT_CURSOR_FULL_TXN) != 0 && history_floor != 0 && history_floor > r.after) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "full_txn_history_purged",
                       "[export] FULL_TXN cursor resume position %llu is below the replicated history floor %llu: "
                       "those committed records were purged cluster-wide; reseed above the floor or re-bootstrap",
                       (unsigned long long)r.after, (unsigned long long)history_floor);
    return page.header_only(ERR_HISTORY_PURGED);
  }
  if (rows == 0) return page.header_only(OK);
  // A keyed reader that selects partitions without a group is left out: it is not held to the
  // serve limit and does not move the served mark.
  bool tracked = r.key != 0 && leases && (group || r.part_count == 0);
  uint64_t upper = committed;
  if (tracked) {
    // Zero means nothing may be served now, a positive value is the last sequence allowed, and a
    // negative one sets no limit. With a bound of 800 and 1,000 committed, a cursor at 700 replays
    // up to 800, while one at 800 gets an empty page.
    int64_t bound = history_retention_serve_limit(engine, r.key);
    if (bound == 0) return page.header_only(OK);
    if (bound > 0 && r.after < uint64_t(bound)) {
      upper = std::min(uint64_t(bound), committed);
    } else if (bound > 0) {
      // Counted as a stall only on a follower that holds committed rows beyond the bound;
      // elsewhere the reader simply gets an empty page.
      if (!is_leader(engine) && uint64_t(bound) < committed) {
        engine->export_cursor.follower_bound_stalls.fetch_add(1);
        if (throttle_pass(&g_follower_bound_log_ms, ledger_now_ms(), THROTTLE_MS)) {
          ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "export_follower_serve_bound",
                             "[export] pipeline 0x%016llx is reading a FOLLOWER and has reached the replicated serve "
                             "bound %llu (committed %llu): it is served nothing more here until it reads from the "
                             "leader, which renews the bound. Point the exporter at the leader (leader-following "
                             "discovery)",
                             (unsigned long long)r.key, (unsigned long long)bound, (unsigned long long)committed);
        }
      }
      if (metadata) page.set_flag(WIRE_EXPORT_RESP_METADATA);
      return page.header_only(OK);
    }
  }

  // The row area is the body budget in both forms: the fixed form holds at most body budget / 160 rows anyway, and
  // the page builder refuses any row beyond the area it is given.
  ExportPageCtx ctx;
  // The context points straight into the reply buffer, so rows are encoded in place behind the
  // page header. It has to be released by the matching free below, and there is no return in
  // between.
  server_export_page_ctx_init(&ctx, page.header + EXPORT_PAGE_HEADER_BYTES, body_budget, rows, metadata ? 1 : 0);
  ctx.history_records = (r.flags & EXPORT_CURSOR_FULL_TXN) != 0 ? 1 : 0;
  ctx.extended = (r.flags & EXPORT_CURSOR_REJECT_REASON) != 0 ? 1 : 0;
  ctx.engine = engine;
  ctx.part_index = r.part_index;
  ctx.part_count = r.part_count;
  if (r.filter_id != nullptr) {
    ctx.id_filter = 1;
    memcpy(ctx.filter_id, r.filter_id, sizeof(ctx.filter_id));
  }
  ReplayPageCursor cursor{};
  cursor.resume_seq = r.after;
  cursor.bound_seq = upper;
  cursor.resume_item_index = r.after_index;
  cursor.limit = rows;
  cursor.frame_callback = metadata ? server_export_cursor_frame_cb : nullptr;
  cursor.frame_callback_data = &ctx;
  // A count of 0 or 1 selects everything, so the replay gets a selector only from two partitions
  // on.
  if (r.part_count > 1) {
    cursor.partition_count = r.part_count;
    cursor.partition_index = r.part_index;
  }
  ReplayPageResult report{};
  uint64_t t0 = ledger_mono_ns();
  // A bound of 0 would read as "no bound": with nothing committed there is nothing to replay.
  if (upper != 0) engine_replay_records_page(engine, &cursor, server_export_cursor_encode_cb, &ctx, &report);
  uint64_t t1 = ledger_mono_ns();
  // Counts pages that reached the replay step, empty ones included; refusals and early empty
  // replies above are not in these figures.
  engine->export_cursor.pages.fetch_add(1);
  engine->export_cursor.rows.fetch_add(ctx.row_count);
  engine->export_cursor.bytes.fetch_add(ctx.used_bytes);
  note_page_time(&engine->export_cursor, t1 - t0, t1);
  // Row count, stop state and last position are read from the context after this call, so the free
  // must leave those fields intact.
  server_export_page_ctx_free(&ctx);

  if (metadata) page.set_flag(WIRE_EXPORT_RESP_METADATA);
  if (report.reclaimed_seq != 0) {
    // The floor is read again because reclaim may have advanced during the replay. With a cursor
    // at 100 and a floor that moved from 90 to 150, an empty page becomes EXPORT_RANGE_RECLAIMED
    // with lowest 150. Had rows been collected first, they would be returned with HAS_MORE and the
    // client would come back for the rest.
    uint64_t floor = lanes == 1 && engine->wal != nullptr ? wal_oldest_retained_seq(engine->wal, 0) : 0;
    bool reclaimed = lanes == 1 && ctx.row_count == 0 && r.after + 1 < floor;
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "export_frame_unreadable",
                       "[export] frame %llu is in the written WAL but could not be read (cursor %llu, retained floor "
                       "now %llu, %u row(s) served); %s\n",
                       (unsigned long long)report.reclaimed_seq, (unsigned long long)r.after, (unsigned long long)floor,
                       ctx.row_count, reclaimed ? "answering EXPORT_RANGE_RECLAIMED" : "page held (HAS_MORE)");
    if (reclaimed) {
      put_u64le(page.header + EXPORT_PAGE_LOWEST, floor);
      return page.header_only(ERR_EXPORT_RANGE_RECLAIMED);
    }
    page.set_flag(WIRE_EXPORT_RESP_HAS_MORE);
  }
  put_u32le(page.header + EXPORT_PAGE_ROWS, ctx.row_count);
  // A committed record is not readable yet. Rows gathered so far are still sent; without any, the
  // next position stays put so that the client asks for the same record again.
  if (ctx.missing) {
    page.set_flag(WIRE_EXPORT_RESP_HAS_MORE);
    if (ctx.row_count == 0) {
      ledger_log_message(LOG_LEVEL_DEBUG, COMPONENT, "txn_record_pending",
                         "[export] committed record for gseq %llu not yet in the query tier; page held "
                         "(query_emit_interval_us drives this)",
                         (unsigned long long)ctx.first_missing_gseq);
    }
  }
  if (report.more || ctx.stopped) page.set_flag(WIRE_EXPORT_RESP_HAS_MORE);
  if (ctx.row_count != 0) {
    put_u64le(page.header + EXPORT_PAGE_FIRST_SEQ, report.first_seq);
    // When the builder refused a row, the replay's own position may already include it. Resuming
    // from the last accepted row keeps the refused one from being skipped.
    if (ctx.stopped) {
      put_u64le(page.header + EXPORT_PAGE_POSITION, ctx.last_gseq);
      put_u64le(page.header + EXPORT_PAGE_NEXT_AFTER, ctx.last_gseq);
      put_u32le(page.header + EXPORT_PAGE_NEXT_INDEX, ctx.last_index);
    } else {
      put_u64le(page.header + EXPORT_PAGE_POSITION, report.position_seq);
      put_u64le(page.header + EXPORT_PAGE_NEXT_AFTER, report.position_seq_copy);
      put_u32le(page.header + EXPORT_PAGE_NEXT_INDEX, report.position_item_index);
    }
  } else if (!ctx.missing && !ctx.stopped) {
    // An empty page still moves past what it scanned (frames of other partitions, filtered transfers).
    bool beyond =
        report.position_seq > r.after || (report.position_seq == r.after && report.position_item_index > r.after_index);
    if (beyond) {
      put_u64le(page.header + EXPORT_PAGE_NEXT_AFTER, report.position_seq);
      put_u32le(page.header + EXPORT_PAGE_NEXT_INDEX, report.position_item_index);
    }
  } else if (metadata && ctx.stopped && !ctx.missing) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "row_exceeds_page",
                       "[export] row at gseq %llu needs %u body bytes but the page holds %u — cursor cannot advance "
                       "past it",
                       (unsigned long long)ctx.stop_gseq, ctx.needed_bytes, body_budget);
    return page.header_only(ERR_WIRE_PARSE);
  }
  if (tracked) {
    // Read back from the header so that it reflects whichever branch above set it. The cap matters
    // when the client asked beyond the commit position: its unchanged next position must not be
    // noted as served.
    uint64_t next = get_u64le(page.header + EXPORT_PAGE_NEXT_AFTER);
    history_retention_note_served(engine, r.key, std::min(next, committed));
  }
  uint32_t body = metadata ? ctx.used_bytes : ctx.row_count * EXPORT_FIXED_ROW_BYTES;
  // Uses the connection's real capacity, since a page with rows may be larger than the default
  // size that header_only assumes.
  return resp_ok_payload_inplace_cap(response, EXPORT_PAGE_HEADER_BYTES + body, page.capacity);
}

// Answers two operations on the lease-key binding table: a check, which asks whether anyone holds
// a live binding, and a bind, which claims the key for a tag. An empty OK reply means "free" to
// the first and "bound" to the second.
uint32_t server_handle_export_lease_claim(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                          uint8_t* response) {
  constexpr const char* MALFORMED = "export lease-owner: malformed claim";
  constexpr const char* BOUND = "export lease key is bound to another principal";
  if (header == nullptr || (header->flags & (WIRE_FLAG_FABRIC | WIRE_FLAG_PROXIED)) == 0)
    return resp_error(response, ERR_PERMISSION, "export lease-owner claims are internal (fabric) only");
  if (header->payload_len != EXPORT_LEASE_CLAIM_BYTES || payload == nullptr)
    return bad(response, "export lease-owner: bad payload size");
  if (engine == nullptr) return resp_error(response, ERR_CONFIG, "unknown msg_type");
  uint64_t word = get_u64le(payload);
  uint64_t key = get_u64le(payload + 8);
  uint64_t tag = get_u64le(payload + 16);
  uint64_t ttl = get_u64le(payload + 24);
  if (word == CLAIM_CHECK_WORD) {
    // A check speaks for an anonymous reader, so it must carry no tag; the TTL field is ignored.
    if (key == 0 || tag != 0) return bad(response, MALFORMED);
    // A node that is not a ready leader could hold an outdated table and call a bound key free, so
    // it asks for a retry instead.
    if (!engine_leader_admission_ready(engine))
      return resp_error(response, ERR_QUORUM_TIMEOUT, "export lease-owner check: not a ready leader");
    uint64_t owner = 0, stamp = 0;
    uint64_t owner_ttl = engine_export_lease_owner_ttl_ms(engine->config.export_lease_ttl_ms);
    if (ledger_features_elo_lookup(&engine->features, key, &owner, &stamp) &&
        engine_export_lease_owner_wall_ms() < stamp + 2 * owner_ttl) {
      return resp_error(response, ERR_PERMISSION, BOUND);
    }
    return resp_ok_payload(response, nullptr, 0);
  }
  if (word == CLAIM_BIND_WORD) {
    if (key == 0 || tag == 0) return bad(response, MALFORMED);
    // Saturates instead of truncating: a TTL of 4,294,967,296 becomes 4,294,967,295, where a plain
    // cast would turn it into 0.
    uint32_t requested = uint32_t(std::min<uint64_t>(ttl, UINT32_MAX));
    LedgerStatus st = engine_export_lease_owner_claim(engine, key, tag, requested, nullptr);
    if (st == ERR_PERMISSION) return resp_error(response, ERR_PERMISSION, BOUND);
    // The engine's status is passed on unchanged, because bind_owner tells a full table
    // (ERR_CAPACITY) apart from other failed claims.
    if (st != OK) return resp_error(response, st, ledger_status_str(st));
    return resp_ok_payload(response, nullptr, 0);
  }
  return bad(response, MALFORMED);
}
