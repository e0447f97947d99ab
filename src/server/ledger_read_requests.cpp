// Read and status requests: each handler checks its payload, unpacks it into the engine's query record, makes one
// engine read and packs the reply. Invariant: nothing here changes state or caches between requests; every call
// leaves exactly one reply frame, pages never exceed 256 rows and a refusal keeps the connection serving.
// Entry point: server_handle_read_request, routed to by the message dispatch.
#include "server/ledger_read_requests.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <memory>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_account_snapshot.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_wire.h"
#include "query/ledger_query_api.h"
#include "query/ledger_query_state.h"
#include "server/ledger_digest_cut.h"
#include "server/ledger_server_reply.h"
#include "server/ledger_wire_payload.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t PAGE_DEFAULT = 100;  // a limit of 0
constexpr uint32_t PAGE_MAX = 256;      // 4 + 256 x 384 bytes stays well inside one reply
// 50,000,000 ns is 50 ms; the comparison is strict, so a listing that takes exactly 50 ms is not
// logged.
constexpr uint64_t SLOW_LIST_ACCOUNTS_NS = 50000000;
// Six 8-byte words, 6 x 8 = 48, which is exactly what put_balance writes; the two must change
// together.
constexpr uint32_t BALANCE_REPLY_SIZE = 48;  // AccountSnapshot bytes 16..63
// A 16-byte head (ledger, currency, tier, flags and four zero bytes) followed by the 48 bytes of
// put_balance: 16 + 48 = 64.
constexpr uint32_t BALANCE_ROW_SIZE = 64;
// Only bit 0 of the first byte is tested, but a payload of 1 to 3 bytes still gets the plain
// status without the trailer.
constexpr uint32_t READY_FLAG_MIN_PAYLOAD = 4;
constexpr uint32_t VERSION_BLOCK_SIZE = 100;
// Counts characters without the terminator, which is why the text buffer in version is one byte
// larger.
constexpr uint32_t VERSION_REPLY_MAX = 255;
// The line has its own limit besides the reply's: with the 100-character block in front, at most
// 255 - 100 = 155 characters of it can be sent, so a line of 156 to 160 fits its buffer and is
// still left out.
constexpr uint32_t UPGRADE_LINE_MAX = 160;
constexpr uint64_t FEATURE_GATES_MASK = 0x20;
// The id text starts at payload byte 68 and 68 + 36 = 104 is where after_index begins, so a larger
// maximum would run into that cursor field.
constexpr uint32_t TXN_ID_FILTER_MAX = 36;

// Request sizes and offsets.
constexpr uint32_t BALANCE_REQUEST_SIZE = 32, BALANCE_REQUEST_ROUTED_SIZE = 40;
// Key 32 + sequence 8 + limit 4 + index 4 = 48. The routed form carries 8 more bytes, which the
// handler accepts and does not read.
constexpr uint32_t HISTORY_REQUEST_SIZE = 48, HISTORY_REQUEST_ROUTED_SIZE = 56;
constexpr uint32_t TRANSACTION_REQUEST_MIN = 32;
// The names ending in MIN are lower bounds: a longer payload is accepted and its extra bytes are
// ignored. The handlers for the SIZE constants demand an exact length instead.
constexpr uint32_t LIST_ACCOUNTS_REQUEST_MIN = 8;
constexpr uint32_t LIST_REQUEST_MIN = 16;
constexpr uint32_t SEARCH_ACCOUNTS_REQUEST_MIN = 32;
// The last field read is the 4-byte after_index at 104, ending at 108, so the minimum covers every
// fixed offset used by search_transfers.
constexpr uint32_t SEARCH_TRANSFERS_REQUEST_MIN = 112;
constexpr uint32_t ACCOUNT_HISTORY_REQUEST_SIZE = 48;
constexpr uint32_t LIST_BALANCES_REQUEST_SIZE = 32;
constexpr uint32_t DIGEST_CUT_REQUEST_SIZE = 32;
// The handlers read their cursor at payload + 32, directly behind the key, so a key of another
// wire size would shift every later field. The second half keeps the filter's limit equal to the
// length a stored id can have.
static_assert(WIRE_ACCOUNT_KEY_SIZE == 32 && TxnSegmentRecord::TXN_ID_MAX == TXN_ID_FILTER_MAX);
static_assert(4 + PAGE_MAX * sizeof(TxnSegmentRecord) <= CONN_BUF);
// The head is 8 bytes here rather than 4 because account pages carry a total as well as a count.
static_assert(8 + PAGE_MAX * sizeof(AccountRecord) <= CONN_BUF);
static_assert(DIGEST_CUT_RESULT_SIZE <= CONN_BUF);

constexpr const char* SHORT_PAYLOAD = "short payload";
constexpr const char* BAD_LENGTH = "bad payload length";
constexpr const char* KEY_RESERVED = "account key reserved field not zero";
constexpr const char* OOM = "OOM";
constexpr const char* VOUCH_REFUSAL =
    "QUERY_UNAVAILABLE: the install could not vouch for this transfer's local record; it is served once the "
    "full-copy join replaces it (obrictl join-status)";

// The arrays come from calloc, so they must go back through free; the default deleter of
// unique_ptr<T[]> would call delete[] on them.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
template <typename T>
using HeapArray = std::unique_ptr<T[], FreeDeleter>;

// n zero-filled elements; null when they cannot be had.
template <typename T>
HeapArray<T> zeroed(size_t n) {
  // calloc may return null for zero elements, so at least one is requested and null can only mean
  // that memory ran out. No constructor runs, so T has to be a type for which all-zero bytes are a
  // valid start.
  return HeapArray<T>(static_cast<T*>(calloc(std::max<size_t>(n, 1), sizeof(T))));
}

// Never returns 0, so a page buffer sized by it holds at least one row: 0 gives 100, 7 gives 7 and
// 1000 gives 256.
uint32_t page_limit(uint32_t asked) { return asked == 0 ? PAGE_DEFAULT : std::min(asked, PAGE_MAX); }

// For refusals that need no wording of their own: the message text is the status's own string.
uint32_t status_reply(uint8_t* response, LedgerStatus status) {
  return resp_error(response, status, ledger_status_str(status));
}

// True for n = 0 as well. Used both to insist on zero reserved bytes and to recognise an account
// id filter that was left empty.
bool all_zero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The OK reply: the head words, then count rows of row_size bytes.
uint32_t reply_rows(uint8_t* response, std::initializer_list<uint32_t> head, const uint8_t* rows, uint32_t count,
                    uint32_t row_size) {
  // The row product is taken in size_t before it is narrowed for the reply. Two head words and
  // three 64-byte rows give 8 + 192 = 200 bytes.
  size_t size = 4 * head.size() + size_t(count) * row_size;
  // This buffer is freed on return, so the frame has to be complete in response by the time
  // resp_ok_payload comes back.
  HeapArray<uint8_t> reply = zeroed<uint8_t>(size);
  if (!reply) return resp_error(response, ERR_CAPACITY, OOM);
  uint8_t* at = reply.get();
  for (uint32_t word : head) {
    put_u32le(at, word);
    at += 4;
  }
  // With no rows the reply is the head alone, so an empty page is still a well-formed OK frame.
  if (count > 0) memcpy(at, rows, size_t(count) * row_size);
  return resp_ok_payload(response, reply.get(), uint32_t(size));
}

// Bytes 16..63 of the snapshot: the four counters, posted and available.
void put_balance(uint8_t* out, const AccountSnapshot& s) {
  put_u64le(out + 0, s.credits_posted);
  put_u64le(out + 8, s.debits_posted);
  put_u64le(out + 16, s.credits_pending);
  put_u64le(out + 24, s.debits_pending);
  // The cast keeps the bit pattern, so a negative amount travels as two's complement: -1 goes out
  // as eight 0xFF bytes, and a reader must take this word and the next as signed.
  put_u64le(out + 32, uint64_t(s.posted));
  put_u64le(out + 40, uint64_t(s.available));
}

// A page of history records from one engine read; refusals go through the query refusal, which can name an
// install gap at the cursor. ERR_NOT_FOUND is a page (empty or partial) for the lists that say so.
template <typename Read>
uint32_t txn_page(uint8_t* response, LedgerEngine* engine, uint32_t limit, uint64_t after_seq, uint32_t after_index,
                  bool not_found_is_page, Read read) {
  // Sized by limit, which callers must already have passed through page_limit; the read callback
  // is given room for exactly that many records.
  HeapArray<TxnSegmentRecord> out = zeroed<TxnSegmentRecord>(limit);
  if (!out) return resp_error(response, ERR_CAPACITY, OOM);
  uint32_t count = 0;
  // The callback runs here and is not kept, which is why the handlers may capture their locals by
  // reference.
  LedgerStatus st = read(out.get(), &count);
  // When not-found counts as a page, the rows gathered so far are sent with their count. Otherwise
  // it leaves through the refusal like any other failure.
  if (st != OK && !(not_found_is_page && st == ERR_NOT_FOUND)) {
    return resp_query_refusal(response, engine, st, after_seq, int32_t(after_index));
  }
  // The count comes from the engine while the buffer holds limit rows; the clamp keeps the copy in
  // reply_rows inside it.
  count = std::min(count, limit);
  return reply_rows(response, {count}, out.get()->bytes, count, sizeof(TxnSegmentRecord));
}

// ---------------------------------------------------------------------------------------------------------------
// One handler per request; len is the payload length, payload non-null whenever len is non-zero.

uint32_t get_balance(LedgerEngine* engine, uint32_t len, const uint8_t* payload, uint8_t* response) {
  // Both lengths are answered alike: the key is decoded from the front and the routed form's 8
  // extra bytes are not looked at.
  if (len != BALANCE_REQUEST_SIZE && len != BALANCE_REQUEST_ROUTED_SIZE)
    return resp_error(response, ERR_WIRE_PARSE, BAD_LENGTH);
  AccountKey key;
  if (wire_account_key_decode(payload, &key) != 0) return resp_error(response, ERR_WIRE_PARSE, KEY_RESERVED);
  AccountSnapshot snapshot{};
  LedgerStatus st = engine_get_balance(engine, &snapshot, &key);
  if (st != OK) return status_reply(response, st);
  uint8_t reply[BALANCE_REPLY_SIZE];
  put_balance(reply, snapshot);
  return resp_ok_payload(response, reply, sizeof(reply));
}

// Unlike the paged reads, this one needs no heap buffer: the engine fills the reply frame
// directly, and an error reply simply takes the same buffer over.
uint32_t get_transaction(LedgerEngine* engine, uint32_t len, const uint8_t* payload, uint8_t* response) {
  if (len < TRANSACTION_REQUEST_MIN) return resp_error(response, ERR_WIRE_PARSE, SHORT_PAYLOAD);
  TransferId id;
  memcpy(id.bytes, payload, sizeof(id.bytes));
  std::atomic<uint64_t>& refusals = engine->query->read_counters.hidden_refusals;
  // Taken before the read so that a change can be seen after it. ERR_QUERY_UNAVAILABLE alone does
  // not say why: if the counter went from 7 to 8 the reply carries the vouch text, if it stayed at
  // 7 the plain status string.
  uint64_t refusals_before = refusals.load();
  // The record is read straight into the reply's payload.
  auto* record = reinterpret_cast<TxnSegmentRecord*>(response + WIRE_HEADER_SIZE);
  LedgerStatus st = engine_get_transaction(engine, record, &id);
  if (st == ERR_QUERY_UNAVAILABLE && refusals.load() != refusals_before)
    return resp_error(response, ERR_QUERY_UNAVAILABLE, VOUCH_REFUSAL);
  if (st != OK) return status_reply(response, st);
  // The payload already sits behind the header, so only its size and the buffer's capacity are
  // passed on.
  return resp_ok_payload_inplace_cap(response, sizeof(TxnSegmentRecord), CONN_BUF);
}

// The cursor is a pair, sequence plus index within it, so a page can stop between records that
// share a sequence. Both parts also reach the refusal, which uses them to find a gap.
uint32_t get_history(LedgerEngine* engine, uint32_t len, const uint8_t* payload, uint8_t* response) {
  if (len != HISTORY_REQUEST_SIZE && len != HISTORY_REQUEST_ROUTED_SIZE)
    return resp_error(response, ERR_WIRE_PARSE, SHORT_PAYLOAD);
  AccountKey key;
  if (wire_account_key_decode(payload, &key) != 0) return resp_error(response, ERR_WIRE_PARSE, KEY_RESERVED);
  uint64_t after_seq = get_u64le(payload + 32);
  uint32_t limit = page_limit(get_u32le(payload + 40));
  uint32_t after_index = get_u32le(payload + 44);
  return txn_page(response, engine, limit, after_seq, after_index, true, [&](TxnSegmentRecord* out, uint32_t* n) {
    return engine_get_account_history_ex(engine, after_seq, after_index, limit, out, n, &key);
  });
}

// The status about this node, with the readiness trailer when the first payload byte asks for it.
uint32_t cluster_status(LedgerEngine* engine, uint32_t len, const uint8_t* payload, uint8_t* response) {
  ClusterState* cluster = engine->runtime.cluster;
  ClusterStatus status{};
  cluster_get_status_fast(cluster, &status);
  if (cluster_has_peers(cluster) == 0) {
    // A node without peers leads itself; its log positions are known only to the engine.
    status.node_id = engine->config.node_id;
    status.leader_id = engine->config.node_id;
    // Applied is read before the durable position, and the larger of the two becomes the commit
    // index, so commit is never reported below apply: durable 90 with applied 95 gives 95. Without
    // a log, durable counts as 0 and commit equals apply.
    status.apply_index = engine->applied.applied_seq.load();
    uint64_t durable = engine->wal != nullptr ? wal_lane_durable_seq(engine->wal, 0) : 0;
    status.commit_index = std::max(durable, status.apply_index);
  }
  // Sized for the longer form. Both forms begin with the same CLUSTER_STATUS_BYTES, and the
  // trailer is only appended after them.
  uint8_t reply[CLUSTER_STATUS_READY_BYTES] = {};
  cluster_status_encode(status, reply);
  // The length test must come first: a missing payload arrives here with len 0 and a null pointer,
  // and payload[0] may only be read once it has passed.
  if (len < READY_FLAG_MIN_PAYLOAD || (payload[0] & 1) == 0)
    return resp_ok_payload(response, reply, CLUSTER_STATUS_BYTES);
  uint32_t reason = NODE_READY, detail = 0;
  int ready = engine_node_readiness(engine, &reason, &detail);
  cluster_ready_trailer_encode(uint32_t(ready), reason, reply + CLUSTER_STATUS_BYTES, detail);
  return resp_ok_payload(response, reply, CLUSTER_STATUS_READY_BYTES);
}

uint32_t list_accounts(LedgerEngine* engine, uint32_t len, const uint8_t* payload, uint8_t* response) {
  if (len < LIST_ACCOUNTS_REQUEST_MIN) return resp_error(response, ERR_WIRE_PARSE, SHORT_PAYLOAD);
  // This handler reads the account directory itself rather than through an engine query, so it
  // checks for a halted engine on its own and refuses before touching the accounts.
  if (engine_halted(engine) != 0) return status_reply(response, ERR_CORRUPTION);
  uint32_t offset = get_u32le(payload);
  uint32_t limit = page_limit(get_u32le(payload + 4));
  HeapArray<AccountRecord> out = zeroed<AccountRecord>(PAGE_MAX);
  if (!out) return resp_error(response, ERR_CAPACITY, OOM);
  uint64_t total = 0;
  uint64_t start_ns = ledger_mono_ns();
  // The clock readings enclose only this call, so allocation and reply packing do not count
  // towards the slow-list warning.
  uint32_t count = ledger_account_dir_list_page(&engine->accounts, offset, limit, out.get(), PAGE_MAX, &total);
  uint64_t elapsed_ns = ledger_mono_ns() - start_ns;
  // The wire field has 32 bits; a larger total is pinned rather than wrapped, so 5,000,000,000 is
  // reported as 4,294,967,295.
  uint32_t total32 = uint32_t(std::min<uint64_t>(total, UINT32_MAX));
  if (elapsed_ns > SLOW_LIST_ACCOUNTS_NS) {
    ledger_log_message(LOG_LEVEL_WARN, "server", "slow_list_accounts",
                       "[query] slow list_accounts offset=%u limit=%u count=%u total=%u elapsed_ns=%llu\n", offset,
                       limit, count, total32, (unsigned long long)elapsed_ns);
  }
  return reply_rows(response, {total32, count}, out.get()->bytes, count, sizeof(AccountRecord));
}

// 15, 16 and 20: the same request, one engine list each.
uint32_t list_records(LedgerEngine* engine, uint8_t id, uint32_t len, const uint8_t* payload, uint8_t* response) {
  if (len < LIST_REQUEST_MIN) return resp_error(response, ERR_WIRE_PARSE, SHORT_PAYLOAD);
  uint64_t after_seq = get_u64le(payload);
  uint32_t limit = page_limit(get_u32le(payload + 8));
  uint32_t after_index = get_u32le(payload + 12);
  // The last branch takes any id that is not one of the first two, so the caller must route only
  // the three list ids here. The three functions share one signature, which lets a single pointer
  // and callback serve them all.
  auto list = id == MSG_LIST_TRANSFERS ? engine_list_transfers
              : id == MSG_LIST_PENDING ? engine_list_pending_reservations
                                       : engine_list_rejected_transfers;
  return txn_page(response, engine, limit, after_seq, after_index, true, [&](TxnSegmentRecord* out, uint32_t* n) {
    return list(engine, after_seq, after_index, limit, out, n);
  });
}

uint32_t search_accounts(LedgerEngine* engine, uint32_t len, const uint8_t* payload, uint8_t* response) {
  if (len < SEARCH_ACCOUNTS_REQUEST_MIN) return resp_error(response, ERR_WIRE_PARSE, SHORT_PAYLOAD);
  AccountSearchQuery query{};
  query.offset = get_u32le(payload);
  // The limit is normalised before it is stored, so the engine, the buffer and the later clamp all
  // work from the same number. An asked limit of 0 reaches the engine as 100.
  query.limit = page_limit(get_u32le(payload + 4));
  query.ledger = get_u32le(payload + 8);  // -1 (all ones) is any
  query.currency = get_u32le(payload + 12);
  query.tier = get_u16le(payload + 16);
  query.flags_mask = get_u16le(payload + 18);
  query.flags_value = get_u16le(payload + 20);
  query.include_closed = payload[22];
  query.control_only = payload[23];
  query.settlement_only = payload[24];
  HeapArray<AccountRecord> out = zeroed<AccountRecord>(query.limit);
  if (!out) return resp_error(response, ERR_CAPACITY, OOM);
  uint32_t total = 0, count = 0;
  LedgerStatus st = engine_search_accounts(engine, &query, out.get(), &total, &count);
  if (st != OK) return status_reply(response, st);
  count = std::min(count, query.limit);
  // The total goes first and the count second, as in list_accounts, so both account pages can be
  // unpacked the same way.
  return reply_rows(response, {total, count}, out.get()->bytes, count, sizeof(AccountRecord));
}

uint32_t search_transfers(LedgerEngine* engine, uint32_t len, const uint8_t* payload, uint8_t* response) {
  if (len < SEARCH_TRANSFERS_REQUEST_MIN) return resp_error(response, ERR_WIRE_PARSE, SHORT_PAYLOAD);
  TxnSearchQuery query;
  // Cleared first, so the tail of txn_id and any field not set below reach the engine as zero.
  memset(&query, 0, sizeof(query));
  query.after_seq = get_u64le(payload);
  // Sits at 104, behind the id text, and not beside the sequence it belongs to.
  query.after_index = get_u32le(payload + 104);
  query.time_from = get_u64le(payload + 8);
  query.time_to = get_u64le(payload + 16);
  query.limit = page_limit(get_u32le(payload + 24));
  query.ledger_id = get_u32le(payload + 28);
  query.currency = get_u32le(payload + 32);
  query.source_id = get_u32le(payload + 36);
  query.kind = get_u32le(payload + 40);
  memcpy(query.account_id, payload + 48, sizeof(query.account_id));
  query.phase = payload[64];
  query.flags_mask = payload[65];
  query.flags_value = payload[66];
  query.txn_id_len = payload[67];
  // An account id names an account only together with its ledger and currency.
  if (!all_zero(query.account_id, sizeof(query.account_id)) &&
      (query.ledger_id == QUERY_MATCH_ANY_U32 || query.currency == QUERY_MATCH_ANY_U32)) {
    return resp_error(response, ERR_WIRE_PARSE, "account_id filter requires a ledger_id and a currency");
  }
  // Must precede the copy: the length is a byte from the request and could be as high as 255. 36
  // passes and 37 is refused, which also bounds the index of the terminator written below.
  if (query.txn_id_len > TXN_ID_FILTER_MAX) return resp_error(response, ERR_INVALID_TXN_ID, "txn_id too long");
  memcpy(query.txn_id, payload + 68, query.txn_id_len);
  query.txn_id[query.txn_id_len] = 0;
  // Passes false: a search that ends in ERR_NOT_FOUND is answered with a refusal, whereas the
  // history and list requests send a page for it.
  return txn_page(
      response, engine, query.limit, query.after_seq, query.after_index, false,
      [&](TxnSegmentRecord* out, uint32_t* n) { return engine_search_transactions(engine, &query, out, n); });
}

// The cursor here is a single number without an index, and a failure is answered with the plain
// status, so ERR_NOT_FOUND is an error reply and not an empty page.
uint32_t get_account_history(LedgerEngine* engine, uint32_t len, const uint8_t* payload, uint8_t* response) {
  if (len != ACCOUNT_HISTORY_REQUEST_SIZE) return resp_error(response, ERR_WIRE_PARSE, BAD_LENGTH);
  AccountKey key;
  if (wire_account_key_decode(payload, &key) != 0) return resp_error(response, ERR_WIRE_PARSE, KEY_RESERVED);
  uint64_t after = get_u64le(payload + 32);
  uint32_t limit = page_limit(get_u32le(payload + 40));
  HeapArray<AccountHistoryEvent> out = zeroed<AccountHistoryEvent>(limit);
  if (!out) return resp_error(response, ERR_CAPACITY, OOM);
  uint32_t count = 0;
  LedgerStatus st = engine_get_account_metadata_history(engine, after, limit, out.get(), &count, &key);
  if (st != OK) return status_reply(response, st);
  count = std::min(count, limit);
  return reply_rows(response, {count}, out.get()->bytes, count, sizeof(AccountHistoryEvent));
}

uint32_t list_account_balances(LedgerEngine* engine, uint32_t len, const uint8_t* payload, uint8_t* response) {
  if (len != LIST_BALANCES_REQUEST_SIZE) return resp_error(response, ERR_WIRE_PARSE, BAD_LENGTH);
  // Bytes 4 to 15 lie between the leading number and the account id at 16. Refusing non-zero
  // values keeps a client from believing that something it put there was honoured.
  if (!all_zero(payload + 4, 12)) return resp_error(response, ERR_WIRE_PARSE, "reserved field not zero");
  HeapArray<AccountRecord> accounts = zeroed<AccountRecord>(PAGE_MAX);
  // Zero-filled on purpose: bytes 12 to 15 of each row are not written below and must not carry
  // old heap contents to the client.
  HeapArray<uint8_t> rows = zeroed<uint8_t>(size_t(PAGE_MAX) * BALANCE_ROW_SIZE);
  if (!accounts || !rows) return resp_error(response, ERR_CAPACITY, OOM);
  uint32_t count = 0;
  LedgerStatus st =
      engine_list_account_balances(engine, get_u32le(payload), payload + 16, accounts.get(), PAGE_MAX, &count);
  if (st != OK) return status_reply(response, st);
  // Both buffers hold PAGE_MAX rows, so this bound covers the reads from accounts and the writes
  // to rows.
  count = std::min(count, PAGE_MAX);
  for (uint32_t i = 0; i < count; i++) {
    const AccountRecord* a = &accounts[i];
    uint8_t* row = rows.get() + size_t(i) * BALANCE_ROW_SIZE;
    put_u32le(row + 0, acct_get_u32(a, AccountRecord::LEDGER));
    put_u32le(row + 4, acct_get_u32(a, AccountRecord::CURRENCY));
    put_u16le(row + 8, acct_get_u16(a, AccountRecord::TIER));
    put_u16le(row + 10, acct_get_u16(a, AccountRecord::FLAGS));
    AccountSnapshot snapshot;
    // The amounts are computed from the listed record itself, with no second balance query per
    // account, so a row's head and amounts come from the same record.
    put_balance(row + 16, *ledger_account_snapshot(&snapshot, a));
  }
  // The second head word is a constant 0, so the rows start at byte 8.
  return reply_rows(response, {count, 0}, rows.get(), count, BALANCE_ROW_SIZE);
}

// The 100-character block, then the upgrade line when both fit the client's 255 bytes.
uint32_t version(LedgerEngine* engine, uint8_t* response) {
  static_assert(sizeof(__DATE__) == 12 && sizeof(__TIME__) == 9, "build date 11 and time 8 characters");
  char text[VERSION_REPLY_MAX + 1];
  int block = snprintf(text, sizeof(text), "obridbd %s\nbuild: %s %s (%s %s)\ntls: %s\nfeatures: %s\n", "0.0.1-preview",
                       __DATE__, __TIME__, "linux", "x86_64", "openssl", "join_gap_v1");
  // snprintf returns the length it needed, so a value equal to the buffer size already means a cut
  // text. The block must go out whole, and a cut one becomes an error.
  if (block < 0 || uint32_t(block) >= sizeof(text)) return resp_error(response, ERR_CAPACITY, "version text");
  uint32_t ctrl_min = 0, ctrl_max = 0;
  cluster_ctrl_version_range(&ctrl_min, &ctrl_max);
  CapacityRating rating;
  cluster_self_rating(engine->runtime.cluster, &rating);
  uint64_t supported = ledger_features_supported_mask();
  char line[UPGRADE_LINE_MAX + 1];
  int n = snprintf(line, sizeof(line),
                   "upgrade: node=%u wire=%u-%u ctrl=%u-%u supported=0x%llx active=0x%llx gates=0x%llx mem=%u "
                   "rating=%u:%u@%u\n",
                   engine->config.node_id, unsigned(WIRE_VERSION), unsigned(WIRE_VERSION), ctrl_min, ctrl_max,
                   (unsigned long long)supported, (unsigned long long)ledger_features_activated_mask(&engine->features),
                   (unsigned long long)(supported & FEATURE_GATES_MASK), rating.memory_mib, unsigned(rating.state),
                   rating.rated_ops, unsigned(rating.slo_ms));
  // The block's lines are 22, 43, 13 and 22 characters, together 100; the assertion on the date
  // and time lengths keeps that sum steady from build to build.
  uint32_t reply_len = uint32_t(block);
  // The line is added whole or not at all: 155 characters make exactly 255 and are sent, 156 are
  // dropped and the client gets the block alone. The copy overwrites the block's terminator, as
  // the reply goes by length.
  if (n > 0 && uint32_t(n) < sizeof(line) && reply_len + uint32_t(n) <= VERSION_REPLY_MAX) {
    memcpy(text + reply_len, line, size_t(n));
    reply_len += uint32_t(n);
  }
  return resp_ok_payload(response, text, reply_len);
}

uint32_t digest_at_cut(LedgerEngine* engine, uint32_t len, const uint8_t* payload, uint8_t* response) {
  if (len != DIGEST_CUT_REQUEST_SIZE) return resp_error(response, ERR_WIRE_PARSE, "digest-at-cut: bad request size");
  uint64_t seq = get_u64le(payload);
  uint32_t flags = get_u32le(payload + 12);
  // Sequence 0, an option bit outside the mask or a non-zero byte from 20 to 31 is refused here,
  // before the engine does any digest work.
  if (seq == 0 || (flags & ~DIGEST_CUT_OPTIONS_MASK) != 0 || !all_zero(payload + 20, 12)) {
    return resp_error(response, ERR_WIRE_PARSE, "digest-at-cut: seq must be > 0 and reserved fields/flags zero");
  }
  // Starts as zeros, so whatever the engine leaves unwritten is sent as zero bytes.
  HeapArray<uint8_t> result = zeroed<uint8_t>(DIGEST_CUT_RESULT_SIZE);
  if (!result) return resp_error(response, ERR_CAPACITY, OOM);
  // The outcome travels in the result's own status field.
  (void)engine_digest_at_cut_ex(engine, seq, get_u32le(payload + 8), flags, get_u32le(payload + 16), result.get());
  // An OK frame therefore says only that the request was well formed; a client has to read the
  // result's status before it uses the digest.
  return resp_ok_payload(response, result.get(), DIGEST_CUT_RESULT_SIZE);
}

}  // namespace

// Keep this list equal to the switch in server_handle_read_request. An id added only here would be
// claimed and then answered with "unknown msg_type"; one added only there would be reported as not
// handled.
bool server_read_request_handles(uint8_t id) {
  switch (id) {
    case MSG_GET_BALANCE:
    case MSG_GET_TRANSACTION:
    case MSG_GET_HISTORY:
    case MSG_CLUSTER_STATUS:
    case MSG_LIST_ACCOUNTS:
    case MSG_LIST_TRANSFERS:
    case MSG_LIST_PENDING:
    case MSG_LIST_REJECTED:
    case MSG_SEARCH_ACCOUNTS:
    case MSG_SEARCH_TRANSFERS:
    case MSG_GET_ACCOUNT_HISTORY:
    case MSG_LIST_ACCOUNT_BALANCES:
    case MSG_VERSION:
    case MSG_DIGEST_AT_CUT:
      return true;
    default:
      return false;
  }
}

// Each branch returns its handler's frame length directly, so exactly one reply is written to
// response per call. A null engine or header is answered with an error frame before either is
// read.
uint32_t server_handle_read_request(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                    const uint8_t* payload, uint8_t* response) {
  (void)server;
  if (engine == nullptr || header == nullptr) return resp_error(response, ERR_CONFIG, "unknown msg_type");
  // A missing payload reads as an empty one, so every length check below also guards the pointer.
  uint32_t len = payload != nullptr ? header->payload_len : 0;
  switch (header->msg_type) {
    case MSG_GET_BALANCE:
      return get_balance(engine, len, payload, response);
    case MSG_GET_TRANSACTION:
      return get_transaction(engine, len, payload, response);
    case MSG_GET_HISTORY:
      return get_history(engine, len, payload, response);
    case MSG_CLUSTER_STATUS:
      return cluster_status(engine, len, payload, response);
    case MSG_LIST_ACCOUNTS:
      return list_accounts(engine, len, payload, response);
    case MSG_LIST_TRANSFERS:
    case MSG_LIST_PENDING:
    case MSG_LIST_REJECTED:
      // The id goes along because the three lists share one request layout and differ only in the
      // engine function that is called.
      return list_records(engine, header->msg_type, len, payload, response);
    case MSG_SEARCH_ACCOUNTS:
      return search_accounts(engine, len, payload, response);
    case MSG_SEARCH_TRANSFERS:
      return search_transfers(engine, len, payload, response);
    case MSG_GET_ACCOUNT_HISTORY:
      return get_account_history(engine, len, payload, response);
    case MSG_LIST_ACCOUNT_BALANCES:
      return list_account_balances(engine, len, payload, response);
    case MSG_VERSION:
      // Takes no payload, so the request is answered whatever its length.
      return version(engine, response);
    case MSG_DIGEST_AT_CUT:
      return digest_at_cut(engine, len, payload, response);
    default:
      return resp_error(response, ERR_CONFIG, "unknown msg_type");
  }
}
