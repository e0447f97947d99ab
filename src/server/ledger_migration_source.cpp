// Source side of warm joins and full-copy syncs: requests 99..103, the server's pull cache and the engine's record
// pages' bucket.
// Invariant: one frame per request; a refusal the joiner acts on is OK-shaped with a status, a malformed request
// is an error reply (bad ranges and modes of 102/103 included, so a joiner never retries one); the pull cache
// holds at most one range and is never held across a collection from the log.
// Callers: dispatch, on the thread-per-connection ingress (the event-loop ingress hands 102/103 to its worker).
#include "server/ledger_migration_source.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "engine/ledger_engine.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "server/ledger_event_loop.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"
#include "store/ledger_segment.h"
#include "wal/wal.h"

namespace {

// Test seam: set only by tests, read on every request.
std::atomic<const MigSourceTestHooks*> g_hooks{nullptr};

// The acquire load pairs with the release store in server_migration_test_set_hooks, so a thread
// that sees the new table pointer also sees the fields filled in before it was installed.
const MigSourceTestHooks* hooks() { return g_hooks.load(std::memory_order_acquire); }

// The neighbour service to call: the test's stand-in while one is installed, else the real one.
template <class F>
F svc(F MigSourceTestHooks::*field, F real) {
  // The pointer is loaded once, so the null test and the call see the same table even if a test
  // swaps it meanwhile. A field left null falls back to the real service on its own, so a test may
  // replace just one.
  const MigSourceTestHooks* h = hooks();
  return h != nullptr && h->*field != nullptr ? h->*field : real;
}

// The caller must hold the cache mutex. The old first and last stay behind, which is harmless
// because readers test valid before them. Calling it on an empty cache is fine, since free accepts
// null.
void pull_cache_empty_locked(ServerMigratePullCache* cache) {
  free(cache->buffer);
  cache->buffer = nullptr;
  cache->size = 0;
  cache->valid = 0;
}

// Seals a reply of the given type over the payload already behind the header.
uint32_t seal_typed(uint8_t* resp, uint8_t type, uint32_t payload_len) {
  // The header is encoded twice because the checksum covers it too: first with crc still zero, so
  // that wire_crc32 runs over header and payload in that state, then again with the result filled
  // in. The payload must already be in place.
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, type, 0, payload_len, 0, 0, 0};
  wire_header_encode(&h, resp);
  h.crc = wire_crc32(resp, resp + WIRE_HEADER_SIZE, payload_len);
  wire_header_encode(&h, resp);
  return WIRE_HEADER_SIZE + payload_len;
}

uint64_t node_id_of(const LedgerEngine* engine) { return engine != nullptr ? engine->config.node_id : 0; }

// Yields 1 when the engine is configured with use_iso20022_ref_size, otherwise 2; a null engine
// also yields 2.
uint8_t key_format_of(const LedgerEngine* engine) {
  return engine != nullptr && engine->config.use_iso20022_ref_size ? 1 : 2;  // IdentityKeyFormat
}

// The floor stays 0 when there is no engine. The position read alongside it is not used here.
uint64_t history_floor_of(LedgerEngine* engine) {
  uint64_t floor = 0, position = 0;
  if (engine != nullptr) segment_dir_floor_read(engine->segments, &floor, &position);
  return floor;
}

// ------------------------------------------------------------------------------------------------------------
// Migration offer (99).

uint32_t handle_offer(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload, uint8_t* response) {
  // Scans this node's own WAL into windows, compares them with the joiner's and replies with the
  // ranges of the plan. The two heap blocks are released by hand, so each early return has to free
  // whatever is allocated by then.
  MigOfferHeader offer = {};
  uint32_t offer_count = 0;
  // The joiner's windows and this node's, one allocation.
  MigWindow* offer_windows = static_cast<MigWindow*>(malloc(sizeof(MigWindow) * MIG_WIRE_MAX_SEGMENTS * 2));
  if (offer_windows == nullptr) return resp_error(response, ERR_CAPACITY, "migrate: alloc source manifest");
  if (svc(&MigSourceTestHooks::offer_decode, &mig_wire_offer_decode)(payload, header->payload_len, &offer,
                                                                     offer_windows, &offer_count) != 0) {
    free(offer_windows);
    return resp_error(response, ERR_CORRUPTION, "migrate: malformed offer");
  }
  // The first MIG_WIRE_MAX_SEGMENTS entries belong to the joiner and the second half to this node.
  // Freeing offer_windows therefore releases both, and own must not be used after that.
  MigWindow* own = offer_windows + MIG_WIRE_MAX_SEGMENTS;
  uint64_t scan_base = svc(&MigSourceTestHooks::loaded_log_position, &engine_loaded_log_position)(engine);
  MigManifestState scan = {};
  int own_count = svc(&MigSourceTestHooks::scan_manifest, &mig_scan_wal_manifest_live)(
      engine != nullptr ? engine->wal : nullptr, scan_base, MIG_WINDOW_FRAMES, own, MIG_WIRE_MAX_SEGMENTS, &scan);
  if (own_count < 0) {
    free(offer_windows);
    return resp_error(response, ERR_CONFIG, "migrate: source manifest scan failed");
  }
  // An overflowing scan still returns a usable count, so it has to be caught separately from the
  // negative result above; otherwise the plan would be built from only part of the log.
  if (scan.overflow != 0) {
    free(offer_windows);
    ledger_log_message(LOG_LEVEL_ERROR, "migrate", "migrate_source_manifest_overflow",
                       "[migrate] the retained WAL spans more than %u manifest windows of %u frames; refusing the "
                       "offer rather than plan against a truncated manifest (use a snapshot install)\n",
                       MIG_WIRE_MAX_SEGMENTS, MIG_WINDOW_FRAMES);
    return resp_error(response, ERR_CAPACITY, "migrate: source manifest exceeds MIG_WIRE_MAX_SEGMENTS windows");
  }
  SeqRange* ranges = static_cast<SeqRange*>(malloc(sizeof(SeqRange) * MIG_PLAN_MAX_RANGES));
  if (ranges == nullptr) {
    free(offer_windows);
    return resp_error(response, ERR_CAPACITY, "migrate: alloc plan ranges");
  }
  // With no windows of its own the node passes 0 as its first sequence, which also avoids reading
  // own[0] when the scan filled nothing in.
  uint64_t own_first = own_count > 0 ? own[0].first_seq : 0;
  MigPlanHeader plan = {};
  int range_count = svc(&MigSourceTestHooks::build_plan, &mig_build_plan)(
      uint32_t(node_id_of(engine)), MIG_WINDOW_FRAMES, scan_base, own_first, &offer, offer_windows, offer_count, own,
      uint32_t(own_count), &plan, ranges, MIG_PLAN_MAX_RANGES);
  // The plan and its ranges live in their own storage by now, so the windows can go before the
  // result is checked, which covers the failing and the succeeding path at once.
  free(offer_windows);
  if (range_count < 0) {
    free(ranges);
    return resp_error(response, ERR_CONFIG, "migrate: plan build failed");
  }
  // The plan is encoded straight behind the space kept for the frame header, so seal_typed only
  // has to add the header and checksum without moving the payload.
  int len = svc(&MigSourceTestHooks::plan_encode, &mig_wire_plan_encode)(
      response + WIRE_HEADER_SIZE, MIG_PLAN_REPLY_MAX_BYTES, &plan, ranges, uint32_t(range_count));
  free(ranges);
  if (len < 0) return resp_error(response, ERR_CAPACITY, "migrate: plan does not fit response");
  if (uint32_t(len) > CONN_BUF) return resp_error(response, ERR_CAPACITY, "response too large");
  return seal_typed(response, MSG_REPLY_MIGRATION_OFFER, uint32_t(len));
}

// ------------------------------------------------------------------------------------------------------------
// Range pull (100).

uint32_t range_reply(uint8_t* response, LedgerEngine* engine, uint32_t status, const MigRangeRequest& request,
                     uint64_t total, const uint8_t* chunk, uint32_t chunk_len, uint8_t last_chunk) {
  // The request's lo, hi and offset are echoed back beside this node's id and the status. Refusals
  // use the same shape with a total of 0, no chunk and last_chunk set to 1.
  MigRangeReplyHeader reply{
      uint32_t(node_id_of(engine)), status, request.lo, request.hi, request.offset, total, chunk_len, last_chunk};
  int len = mig_wire_range_reply_encode(response + WIRE_HEADER_SIZE, MIG_RANGE_REPLY_HEADER_BYTES + MIG_RANGE_CHUNK_MAX,
                                        &reply, chunk);
  if (len < 0) return resp_error(response, ERR_CAPACITY, "response too large");
  return seal_typed(response, MSG_REPLY_MIGRATION_RANGE_PULL, uint32_t(len));
}

uint32_t handle_range_pull(LedgerServer* server, LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                           uint8_t* response) {
  if (server == nullptr) return resp_error(response, ERR_CONFIG, "migrate: a pull needs the server's pull cache");
  MigRangeRequest request = {};
  // A result of -1 means a short payload and is reported as a parse error; other non-zero results
  // are reported as corruption.
  int decoded = mig_wire_range_request_decode(payload, header->payload_len, &request);
  if (decoded == -1) return resp_error(response, ERR_WIRE_PARSE, "migrate: short pull");
  if (decoded != 0) return resp_error(response, ERR_CORRUPTION, "migrate: bad pull header");
  uint64_t first = request.lo, last = request.hi, offset = request.offset;
  // Sequence 0 is not a valid start here, and a range of one frame (first equal to last) is
  // accepted.
  if (first == 0 || first > last) return resp_error(response, ERR_CONFIG, "migrate: bad pull range");

  ServerMigratePullCache& cache = server->migrate_pull_cache;
  // Apart from the collection step, the lock is held until the function returns. The reply is
  // encoded from cache.buffer, and another pull or a clear could free that buffer if the lock were
  // dropped earlier.
  std::unique_lock<std::mutex> lock(cache.mutex);
  if (!(cache.valid && cache.first == first && cache.last == last)) {
    // Collected without the mutex: two pulls of one range may both collect, and the second keeps the first's.
    lock.unlock();
    WalState* wal = engine != nullptr ? engine->wal : nullptr;
    uint8_t* buffer = nullptr;
    uint64_t size = 0;
    int rc = svc(&MigSourceTestHooks::collect_range, &mig_collect_range_frames)(
        wal, first, last, MIG_RANGE_COLLECT_MAX_BYTES, &buffer, &size);
    // These two results are answers the joiner can act on, so they go out as a range reply with a
    // status. Other non-zero results become an error reply below.
    if (rc == -2 || rc == -3) {
      free(buffer);
      ledger_log_message(
          LOG_LEVEL_WARN, "migrate", "migrate_pull_range_refused",
          "[migrate] refusing PULL [%llu..%llu]: %s (retained floor %llu, reclaimed through %llu); "
          "the joiner must re-plan or snapshot-install\n",
          static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
          rc == -2 ? "the range head is no longer retained" : "a gseq in the range cannot be accounted for",
          static_cast<unsigned long long>(wal != nullptr ? wal_oldest_retained_seq(wal, 0) : 0),
          static_cast<unsigned long long>(wal != nullptr ? wal_reclaimed_through(wal, 0) : 0));
      return range_reply(response, engine, rc == -2 ? MIG_PULL_NOT_RETAINED : MIG_PULL_UNACCOUNTED, request, 0, nullptr,
                         0, 1);
    }
    if (rc != 0) {
      free(buffer);
      return resp_error(response, ERR_CAPACITY, "migrate: collect range failed or range too large");
    }
    lock.lock();
    // The cache has to be tested again because it may have changed while the mutex was free. If
    // another pull stored the same range, this copy is discarded; otherwise it replaces whatever
    // is there. Either way the cache holds the requested range, with the lock held, from here on.
    if (cache.valid && cache.first == first && cache.last == last) {
      free(buffer);
    } else {
      pull_cache_empty_locked(&cache);
      // Ownership of the collected buffer passes to the cache, which frees it in
      // pull_cache_empty_locked.
      cache.buffer = buffer;
      cache.size = size;
      cache.first = first;
      cache.last = last;
      cache.valid = 1;
    }
  }
  // An offset equal to the size is allowed and gives an empty final chunk. Refusing larger ones
  // keeps the subtraction below from wrapping around.
  if (offset > cache.size) return resp_error(response, ERR_CONFIG, "migrate: pull offset past end");
  uint64_t left = cache.size - offset;
  // For a range two and a half times MIG_RANGE_CHUNK_MAX, pulls at offsets 0, one and two chunk
  // sizes return a full, a full and a half chunk, and the third alone sets done.
  uint32_t chunk_len = left < MIG_RANGE_CHUNK_MAX ? uint32_t(left) : MIG_RANGE_CHUNK_MAX;
  uint8_t done = offset + chunk_len == cache.size ? 1 : 0;
  uint32_t n = range_reply(response, engine, MIG_PULL_CHUNK, request, cache.size,
                           chunk_len > 0 ? cache.buffer + offset : nullptr, chunk_len, done);
  // Sending the last chunk releases the memory, and this must come after the reply has been
  // encoded from it. A joiner that asks for the last chunk again causes a fresh collection.
  if (done) pull_cache_empty_locked(&cache);
  return n;
}

// ------------------------------------------------------------------------------------------------------------
// Migration start (101).

uint32_t handle_start(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload, uint8_t* response) {
  // One flags byte and at least one address byte are required, so address_len below is never zero.
  // A payload of 15 bytes carries an address of 14.
  if (header->payload_len < 2) return resp_error(response, ERR_WIRE_PARSE, "migrate-start: need flags + address");
  uint8_t flags = payload[0];
  uint32_t address_len = header->payload_len - 1;
  // The clamp leaves room for the terminator: at the maximum length the zero byte lands in the
  // last element of address.
  if (address_len > MIG_START_ADDRESS_MAX) address_len = MIG_START_ADDRESS_MAX;
  char address[MIG_START_ADDRESS_MAX + 1];
  memcpy(address, payload + 1, address_len);
  address[address_len] = '\0';
  // Bit 0x01 asks for a cold join and 0x02 for applying what is fetched; 0x04, tested below,
  // selects the asynchronous call. With flags 0x06, apply is set, cold is not, and the reply does
  // not wait for the join's result.
  int cold = (flags & 0x01) != 0, apply = (flags & 0x02) != 0;
  uint8_t out[MIG_START_REPLY_BYTES] = {};
  if ((flags & 0x04) != 0) {
    int rc = svc(&MigSourceTestHooks::join_async, &ledger_migrate_join_async)(engine, address, cold, apply,
                                                                              MIG_JOIN_TIMEOUT_MS);
    // A failed start is folded to -1, whatever the code was. Bytes 16 to 23 carry the current
    // loaded log position, and the rest stays zero, as no join result exists yet.
    put_u32le(out, uint32_t(rc == 0 ? 0 : -1));
    put_u64le(out + 16, svc(&MigSourceTestHooks::loaded_log_position, &engine_loaded_log_position)(engine));
    return resp_ok_payload(response, out, sizeof(out));
  }
  MigJoinResult result = {};
  // This form runs the join inside the request, so the reply carries its outcome. The result
  // fields are written even when rc is non-zero, and byte 16 holds the join's target here.
  int rc = svc(&MigSourceTestHooks::join_from_source, &ledger_migrate_join_from_source)(engine, address, cold, apply,
                                                                                        MIG_JOIN_TIMEOUT_MS, &result);
  put_u32le(out, uint32_t(rc));
  put_u32le(out + 4, result.plan_status);
  put_u32le(out + 8, result.diverged != 0 ? 1 : 0);
  put_u32le(out + 12, result.caught_up != 0 ? 1 : 0);
  put_u64le(out + 16, result.target);
  put_u64le(out + 24, result.verified_coverage);
  put_u64le(out + 32, result.frames_applied);
  put_u32le(out + 40, result.ranges_done);
  return resp_ok_payload(response, out, sizeof(out));
}

// ------------------------------------------------------------------------------------------------------------
// Record digest (102) and record pages (103).

// A range or kind no source can serve is malformed, not a failed read: it must not look retryable.
bool mig_rec_range_malformed(uint64_t lo, uint64_t hi, uint32_t kind) { return hi == 0 || hi < lo || kind > 1; }

constexpr uint64_t MIG_REC_REQUESTER_LOG_EVERY_MS = 60000;

// A fabric connection that mutual TLS authenticated speaks only for the node its certificate proved (or, for nodes
// sharing a host, for one of those its certificate names); without mutual TLS the membership test stands alone.
bool mig_rec_requester_proven(LedgerEngine* engine, uint64_t requester) {
  const ConnIoContext* io = conn_io_context();
  // Without a connection context or a mutual TLS peer there is no certificate to compare with, so
  // the decision is left to the membership check in mig_rec_admit.
  if (io == nullptr || io->mtls_peer == 0) return true;
  if (io->mtls_peer_node_id != 0) return requester == io->mtls_peer_node_id;
  // The range test must come before the cast: a requester of 0x100000001 would otherwise be
  // narrowed to 1 and be looked up as node 1.
  return requester <= UINT32_MAX &&
         cluster_fabric_peer_cert_names(engine->runtime.cluster, io->sock, uint32_t(requester)) == 1;
}

void mig_rec_requester_refused(LedgerEngine* engine, const char* what, uint64_t requester) {
  // Refusals are counted before the rate limit is applied, so the total in the next logged message
  // includes those that were not logged.
  uint64_t refused = engine->migrate_rec_requester_refused.fetch_add(1) + 1;
  uint64_t now = ledger_now_ms(), last = engine->migrate_rec_requester_logged_ms.load();
  // A last value of 0 means nothing was logged yet, so the first refusal is reported at once.
  // After a message at 1000000 ms, one at 1059999 stays silent and one at 1060000 is logged.
  if (last != 0 && now - last < MIG_REC_REQUESTER_LOG_EVERY_MS) return;
  // When several threads pass the interval test together, the exchange succeeds for one of them
  // and the others return without logging.
  if (!engine->migrate_rec_requester_logged_ms.compare_exchange_strong(last, now)) return;
  const ConnIoContext* io = conn_io_context();
  ledger_log_message(LOG_LEVEL_WARN, "migrate", "migrate_rec_requester_mismatch",
                     "[migrate] refused a record %s request naming node %llu from a fabric peer whose certificate "
                     "proves node %u (0: one of several sharing its host); %llu refused so far\n",
                     what, static_cast<unsigned long long>(requester), io != nullptr ? io->mtls_peer_node_id : 0,
                     static_cast<unsigned long long>(refused));
}

// The request status before any history is read: 16, 19 or 0.
int32_t mig_rec_admit(LedgerEngine* engine, uint64_t requester, const char* what) {
  // The null test comes first because the later checks and the record handlers dereference the
  // engine once this returns 0.
  if (engine == nullptr || !ledger_features_is_active(&engine->features, FEATURE_JOIN_FULL_SYNC))
    return ERR_INVARIANT_VIOLATED;
  if (!mig_rec_requester_proven(engine, requester)) {
    mig_rec_requester_refused(engine, what, requester);
    return ERR_CONFIG;
  }
  // A non-member gets the same status as an unproven requester, but without the log line and the
  // count. Anything other than 1 from the membership call is a refusal.
  if (svc(&MigSourceTestHooks::peer_is_member, &cluster_peer_is_member)(engine->runtime.cluster, requester) != 1)
    return ERR_CONFIG;
  return 0;
}

uint32_t mig_rec_budget_ms(uint32_t requested_ms) {
  // Zero asks for the default. The cap below applies to the default as well, so an event thread
  // never gets more than its own limit.
  uint32_t budget = requested_ms == 0 ? MIG_REC_BUDGET_DEFAULT_MS : requested_ms;
  // An event thread serves every other connection it holds: it walks history only briefly.
  uint32_t cap = g_on_event_thread ? MIG_REC_BUDGET_EVENT_THREAD_MS : MIG_REC_BUDGET_MAX_MS;
  return budget > cap ? cap : budget;
}

// What both replies carry besides their results: this node, the status with its retry-after, the range, the floor.
template <class Reply>
void fill_rec_reply_head(Reply* reply, LedgerEngine* engine, uint64_t lo, uint64_t hi, int32_t status) {
  // The caller's results (rows, digest, count, more, cursor) are left alone, so this can run after
  // they are set. The retry hint is derived from the status and must be given the final one.
  reply->key_format = key_format_of(engine);
  reply->source_node_id = node_id_of(engine);
  reply->status = uint32_t(status);
  reply->retry_after_ms = mig_rec_retry_hint_ms(status);
  reply->lo = lo;
  reply->hi = hi;
  reply->history_floor = history_floor_of(engine);
}

uint32_t handle_record_digest(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                              uint8_t* response) {
  MigRecDigestRequest r = {};
  int decoded = mig_wire_rec_digest_request_decode(payload, header->payload_len, &r);
  if (decoded == -1) return resp_error(response, ERR_WIRE_PARSE, "migrate-rec: bad digest request size");
  if (decoded != 0) return resp_error(response, ERR_WIRE_PARSE, "migrate-rec: bad digest request header");
  // Unlike the range pull, lo may be 0 here: 0 to 5 passes, while 0 to 0 and 6 to 5 are malformed.
  if (mig_rec_range_malformed(r.lo, r.hi, r.kind))
    return resp_error(response, ERR_WIRE_PARSE,
                      "migrate-rec: bad digest range or mode (need 0 < last, first <= last, mode 0 or 1)");

  MigRecDigestReply reply = {};
  int32_t status = mig_rec_admit(engine, r.requester, "digest");
  if (status == 0) {
    uint32_t budget = mig_rec_budget_ms(r.budget_ms);
    uint8_t digest[MIG_REC_DIGEST_BYTES] = {};
    status = r.kind == MIG_REC_KIND_ACCOUNT
                 ? svc(&MigSourceTestHooks::account_digest, &engine_account_history_digest)(engine, r.lo, r.hi, budget,
                                                                                            digest, &reply.rows)
                 : svc(&MigSourceTestHooks::history_digest, &engine_history_partition_digest)(
                       engine, r.lo, r.hi, budget, digest, &reply.rows);
    // Only a finished walk vouches for its digest.
    if (status == 0) reply.digest = ledger_digest128_get(digest);
  }
  // Refused requests and failed walks take this path too and are sealed as ordinary digest
  // replies; the joiner has to read the status field before it uses the digest, which is then
  // zero.
  fill_rec_reply_head(&reply, engine, r.lo, r.hi, status);
  int len = mig_wire_rec_digest_reply_encode(response + WIRE_HEADER_SIZE, MIG_REC_DIGEST_REPLY_BYTES, &reply);
  return seal_typed(response, MSG_REPLY_MIGRATION_RECORD_DIGEST, uint32_t(len));
}

// The 0x91 reply: the header with rows (already at the reply's row offset) or, with a non-zero status, none.
uint32_t record_pages_reply(uint8_t* response, MigRecPageReplyHeader* h, LedgerEngine* engine,
                            const MigRecPageRequest& r, int32_t status) {
  fill_rec_reply_head(h, engine, r.lo, r.hi, status);
  uint8_t* p = response + WIRE_HEADER_SIZE;
  int len = mig_wire_rec_page_reply_encode(p, CONN_BUF, r.kind, h, p + MIG_REC_PAGE_HEADER_BYTES);
  if (len < 0) return resp_error(response, ERR_CAPACITY, "response too large");
  return seal_typed(response, MSG_REPLY_MIGRATION_RECORD_PAGES, uint32_t(len));
}

uint32_t handle_record_pages(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                             uint8_t* response) {
  MigRecPageRequest r = {};
  int decoded = mig_wire_rec_page_request_decode(payload, header->payload_len, &r);
  if (decoded == -1) return resp_error(response, ERR_WIRE_PARSE, "migrate-rec: bad pull size");
  if (decoded != 0) return resp_error(response, ERR_WIRE_PARSE, "migrate-rec: bad pull header");
  if (mig_rec_range_malformed(r.lo, r.hi, r.kind))
    return resp_error(response, ERR_WIRE_PARSE,
                      "migrate-rec: bad pull range or mode (need 0 < last, first <= last, mode 0 or 1)");
  // Zero or an oversized page_size both mean the maximum. The buffers, the rate charge and the
  // overrun check below rely on this bounded value.
  uint32_t limit = r.page_size == 0 || r.page_size > MIG_REC_PAGE_LIMIT_MAX ? MIG_REC_PAGE_LIMIT_MAX : r.page_size;
  // This points into the local request, and null means the page starts at the beginning of the
  // range.
  const uint8_t* resume = r.has_cursor != 0 ? r.cursor : nullptr;
  uint32_t row_bytes = mig_rec_row_bytes(r.kind);

  MigRecPageReplyHeader h = {};
  int32_t status = mig_rec_admit(engine, r.requester, "page");
  uint32_t rate = engine != nullptr ? engine->config.join_sync_source_mib_per_s : 0;
  if (status == 0 && rate != 0) {
    // The request is sized for a full page because the real row count is not known yet, rounded
    // up: 1025 bytes count as 2 KiB. The rate is converted to the same unit, so 8 MiB per second
    // becomes 8192 KiB. A configured rate of 0 skips the bucket.
    uint32_t kib = uint32_t((uint64_t(limit) * row_bytes + 1023) / 1024);
    if (svc(&MigSourceTestHooks::bucket_admit_room, &rc_bucket_admit_room)(
            &engine->migrate_record_tat, ledger_mono_ns(), kib, 0, double(rate) * 1024.0) != 1)
      status = ERR_CORRUPTION;  // 17: the page rate is exhausted; the joiner waits the hint
  }
  if (status != 0) return record_pages_reply(response, &h, engine, r, status);

  uint32_t position_bytes = r.kind == MIG_REC_KIND_ACCOUNT ? MIG_ACCOUNT_POSITION_BYTES : MIG_PAGE_POSITION_BYTES;
  uint32_t item_bytes = r.kind == MIG_REC_KIND_ACCOUNT ? MIG_ACCOUNT_EVENT_BYTES : MIG_TXN_ROW_BYTES;
  // The page functions fill items and positions as two separate arrays, so both are sized for
  // limit entries and merged into the reply rows afterwards.
  uint8_t* items = static_cast<uint8_t*>(malloc(size_t(limit) * item_bytes));
  uint8_t* positions = static_cast<uint8_t*>(malloc(size_t(limit) * position_bytes));
  if (items == nullptr || positions == nullptr) {
    free(items);
    free(positions);
    return resp_error(response, ERR_CAPACITY, "migrate-rec: out of memory");
  }
  uint32_t budget = mig_rec_budget_ms(r.budget_ms);
  uint32_t count = 0;
  uint8_t more = 0;
  uint64_t next = 0;
  int rc;
  if (r.kind == MIG_REC_KIND_ACCOUNT) {
    uint64_t resume_seq = 0, resume_word = 0;
    uint32_t resume_index = 0;
    // The account cursor holds the sequence at byte 0, the index at 8 and a further word at 80.
    // The reply below writes the same offsets, so a joiner can hand the cursor back unchanged.
    if (resume != nullptr) {
      resume_seq = get_u64le(resume);
      resume_index = get_u32le(resume + 8);
      resume_word = get_u64le(resume + 80);  // request byte 128
    }
    rc = svc(&MigSourceTestHooks::account_page, &engine_account_history_page)(
        engine, r.lo, r.hi, budget, resume != nullptr ? &resume_seq : nullptr,
        resume != nullptr ? &resume_index : nullptr, resume != nullptr ? &resume_word : nullptr, limit, items,
        positions, &count, &more, &next);
  } else {
    rc = svc(&MigSourceTestHooks::history_page, &engine_history_partition_page)(
        engine, r.lo, r.hi, resume, limit, budget, reinterpret_cast<TxnSegmentRecord*>(items), positions, &count, &more,
        nullptr);
  }
  if (rc == 0 && count > limit) rc = 6;  // a page function that overran its buffers is not trusted
  if (rc != 0) {
    // The page function's status goes to byte 16 as well as 64: the joiner waits, splits or moves on by byte 16,
    // and a failed page must never read as an admitted, empty one.
    free(items);
    free(positions);
    // The reply's cursor starts at byte 64, so this writes the status there; fill_rec_reply_head
    // writes it at byte 16. Count and more are still zero.
    put_u32le(h.cursor, uint32_t(rc));
    return record_pages_reply(response, &h, engine, r, rc);
  }
  // The size is computed in 64 bits and checked before the first row is copied, since the copy
  // loop has no bound of its own beyond count.
  if (MIG_REC_PAGE_HEADER_BYTES + uint64_t(count) * row_bytes > CONN_BUF) {
    free(items);
    free(positions);
    return resp_error(response, ERR_CAPACITY, "response too large");
  }
  uint8_t* rows = response + WIRE_HEADER_SIZE + MIG_REC_PAGE_HEADER_BYTES;
  for (uint32_t i = 0; i < count; i++) {
    uint8_t* row = rows + size_t(i) * row_bytes;
    // An account row is the event followed directly by its position; a history row is the record
    // alone, and its position travels only in the cursor for the last row.
    memcpy(row, items + size_t(i) * item_bytes, item_bytes);
    if (r.kind == MIG_REC_KIND_ACCOUNT)
      memcpy(row + item_bytes, positions + size_t(i) * position_bytes, position_bytes);
  }
  h.count = count;
  h.more = more != 0 ? 1 : 0;
  // An empty page leaves the cursor all zero, since there is no last row to take a position from.
  // With 3 rows, the position at index 2 is used.
  if (count > 0) {
    const uint8_t* last_position = positions + size_t(count - 1) * position_bytes;
    if (r.kind == MIG_REC_KIND_ACCOUNT) {
      put_u64le(h.cursor, get_u64le(last_position));
      put_u32le(h.cursor + 8, get_u32le(last_position + 8));
      put_u64le(h.cursor + 80, next);  // reply byte 144
    } else {
      memcpy(h.cursor, last_position, MIG_PAGE_POSITION_BYTES);
    }
  }
  free(items);
  free(positions);
  return record_pages_reply(response, &h, engine, r, 0);
}

}  // namespace

// The test is a plain range, so it depends on the five message ids being consecutive, 99 through
// 103. An id added inside the range also needs a case in the switch below.
bool server_migration_request_handles(uint8_t id) {
  return id >= MSG_MIGRATION_OFFER && id <= MSG_MIGRATION_RECORD_PAGES;
}

uint32_t server_handle_migration_request(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                         const uint8_t* payload, uint8_t* response) {
  static const uint8_t EMPTY[1] = {0};
  if (payload == nullptr) payload = EMPTY;  // every handler checks the length before it reads
  switch (header->msg_type) {
    case MSG_MIGRATION_OFFER:
      return handle_offer(engine, header, payload, response);
    case MSG_MIGRATION_RANGE_PULL:
      return handle_range_pull(server, engine, header, payload, response);
    case MSG_MIGRATION_START:
      return handle_start(engine, header, payload, response);
    case MSG_MIGRATION_RECORD_DIGEST:
      return handle_record_digest(engine, header, payload, response);
    case MSG_MIGRATION_RECORD_PAGES:
      return handle_record_pages(engine, header, payload, response);
    default:
      return resp_error(response, ERR_CONFIG, "unknown msg_type");
  }
}

// Returns 1 and fills the non-null outputs when a range is cached. On 0 the outputs are not
// written, so the caller must not read them.
int server_migrate_pull_cache_peek(LedgerServer* server, uint64_t* first, uint64_t* last, uint64_t* size) {
  if (server == nullptr) return 0;
  ServerMigratePullCache& cache = server->migrate_pull_cache;
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!cache.valid) return 0;
  if (first != nullptr) *first = cache.first;
  if (last != nullptr) *last = cache.last;
  if (size != nullptr) *size = cache.size;
  return 1;
}

void server_migrate_pull_cache_clear(LedgerServer* server) {
  if (server == nullptr) return;
  std::lock_guard<std::mutex> lock(server->migrate_pull_cache.mutex);
  pull_cache_empty_locked(&server->migrate_pull_cache);
}

// Only the pointer is stored, so the table must outlive its installation and the requests still
// using it. Passing null restores the real services.
void server_migration_test_set_hooks(const MigSourceTestHooks* h) { g_hooks.store(h, std::memory_order_release); }
