// Fuzzes the client library reading a node's reply: a scripted node on 127.0.0.1 (one thread for the whole run)
// answers each request of a connection with the input bytes verbatim, header included, then closes (after the first
// answer unless those bytes are exactly one whole frame). Byte 0: its low 7 bits pick the typed request, bit 7 puts
// back the CRC of every whole frame in the reply first; the client connects, makes that one call through the public
// API and closes. Invariant checked: a call that succeeds reports no more rows than the caller has room for and
// NUL-terminated texts. Framing, CRC and every record decoder are reached this way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/kavrin_client.h"
#include "cluster/ledger_cluster_status.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_wire.h"
#include "harness_support.h"
#include "server/ledger_server_reply.h"
#include "server/ledger_wire_payload.h"
#include "store/acct_store.h"
#include "store/ledger_segment.h"
#include "wire_seeds.h"

namespace {

constexpr int32_t CLIENT_TIMEOUT_MS = 1000;
constexpr int CONNECT_RETRY_MS = 5000;
constexpr int CONNECT_PAUSE_MS = 20;
constexpr int NODE_IO_TIMEOUT_MS = 2000;      // bounds every wait of the scripted node
constexpr uint32_t LIST_CAP = 4;              // rows the harness offers to list calls
constexpr uint32_t NODE_REQUESTS_MAX = 1000;  // answers on one connection; a client still asking after that is stuck

// Byte 0. A mutated reply almost never keeps its frame CRC right, and the client refuses it before any record
// decoder runs, so those would only see the seeds' payloads. With this bit the harness first puts back the CRC of
// every whole frame, as the server wrote it; without it the bytes go out as they are, so the CRC check stays fuzzed.
constexpr uint8_t SELECTOR_FIX_CRCS = 0x80;
constexpr uint8_t SELECTOR_REQUEST_MASK = 0x7F;

// The node answers with the bytes the current input set; the request it reads is discarded.
struct ScriptedNode {
  int listen_fd = -1;
  uint16_t port = 0;
  std::mutex reply_lock;
  std::vector<uint8_t> reply;
  std::thread thread;
};
ScriptedNode* g_node = nullptr;

bool wait_readable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

bool read_exact(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (!wait_readable(fd, NODE_IO_TIMEOUT_MS)) return false;
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// Reads one request frame (its payload is skipped in chunks) and answers it; false when no request came.
bool serve_one(int fd, const std::vector<uint8_t>& reply) {
  uint8_t header[WIRE_HEADER_SIZE];
  if (!read_exact(fd, header, sizeof header)) return false;
  WireHeader h;
  wire_header_decode(header, &h);
  uint8_t chunk[4096];
  for (uint32_t left = h.payload_len; left > 0;) {
    uint32_t n = left < sizeof chunk ? left : uint32_t(sizeof chunk);
    if (!read_exact(fd, chunk, n)) return false;
    left -= n;
  }
  size_t sent = 0;
  while (sent < reply.size()) {
    ssize_t w = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += size_t(w);
  }
  return true;
}

// Whether the reply is exactly one whole frame by its length field: then the client has nothing left to wait for
// and the node may answer its next request (a paged read) with the same bytes; any other reply ends the stream.
bool one_whole_frame(const std::vector<uint8_t>& reply) {
  if (reply.size() < WIRE_HEADER_SIZE) return false;
  WireHeader h;
  wire_header_decode(reply.data(), &h);
  return uint64_t(h.payload_len) + WIRE_HEADER_SIZE == reply.size();
}

void node_run() {
  for (;;) {
    int fd = accept4(g_node->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    struct timeval tv = {NODE_IO_TIMEOUT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> reply;
    {
      std::lock_guard<std::mutex> guard(g_node->reply_lock);
      reply = g_node->reply;
    }
    bool again = one_whole_frame(reply);
    for (uint32_t i = 0; i < NODE_REQUESTS_MAX; i++) {
      if (!serve_one(fd, reply) || !again) break;
    }
    // The end of the reply, then whatever else the client sends is drained until it closes (closing with unread
    // bytes would reset the connection under the reply); no TIME_WAIT is left behind.
    shutdown(fd, SHUT_WR);
    uint8_t sink[4096];
    while (wait_readable(fd, NODE_IO_TIMEOUT_MS) && recv(fd, sink, sizeof sink, 0) > 0) {
    }
    struct linger no_linger = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    close(fd);
  }
}

bool start_node() {
  g_node = new ScriptedNode;
  g_node->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g_node->listen_fd < 0) return false;
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(g_node->listen_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (listen(g_node->listen_fd, 16) != 0) return false;
  socklen_t alen = sizeof addr;
  getsockname(g_node->listen_fd, reinterpret_cast<struct sockaddr*>(&addr), &alen);
  g_node->port = ntohs(addr.sin_port);
  g_node->thread = std::thread(node_run);
  g_node->thread.detach();  // lives as long as the process
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// The typed requests. Arguments are valid, so that each call reaches the wire.

enum Request : int {
  PING,
  VERSION,
  BALANCE,
  LIST_ACCOUNTS,
  TRANSFER_BATCH,
  TIERED_BATCH,
  LIST_LEDGERS,
  CLUSTER_STATUS,
  CLUSTER_READINESS,
  HISTORY,
  LIST_PENDING,
  LIST_REJECTED,
  GET_TRANSACTION,
  COMMIT_BATCH,
  CREATE_ACCOUNT,
  LIST_BALANCES,
  ACCOUNT_HISTORY,
  SEARCH,
  LEDGER_SOURCES,
  GET_CURRENCY,
  PROMOTE_STANDBY,
  TRANSFERS_EXTENDED,
  WRAPPED_TRANSACTIONS,
  ACTIVATE_FEATURE,
  AUTHENTICATE,
  REQUESTS
};

void require(bool condition) {
  if (!condition) abort();
}

KavrinAccountKey test_key() {
  KavrinAccountKey key;
  key.ledger = 7;
  key.currency = 978;
  key.account_id = kavrin_u128(0, 42);
  return key;
}

KavrinTransfer test_transfer(uint32_t n) {
  KavrinTransfer t;
  memset(&t, 0, sizeof t);
  t.source_id = 1;
  t.ledger_id = 7;
  t.currency = 978;
  t.debit_account_id = kavrin_u128(0, 1);
  t.credit_account_id = kavrin_u128(0, 2);
  t.amount = 100 + n;
  snprintf(t.txn_id, sizeof t.txn_id, "pay-%u", n);
  return t;
}

KavrinTieredTransfer test_tiered(uint32_t n) {
  KavrinTieredTransfer t;
  memset(&t, 0, sizeof t);
  t.source_id = 1;
  t.ledger_id = 7;
  t.currency = 978;
  t.amount = 10 + n;
  snprintf(t.txn_id, sizeof t.txn_id, "tier-%u", n);
  t.debit_position = kavrin_u128(0, 1);
  t.credit_position = kavrin_u128(0, 2);
  t.debit_settlement = kavrin_u128(0, 3);
  t.credit_settlement = kavrin_u128(0, 4);
  return t;
}

// The call, and what a success promises about its outputs.
int make_call(KavrinClientHandle* handle, int request) {
  uint32_t count = 0;
  switch (request) {
    case PING:
      return kavrin_ping(handle);
    case VERSION: {
      char text[64];
      memset(text, 'x', sizeof text);
      int rc = kavrin_get_version(handle, text, sizeof text);
      if (rc == 0) require(memchr(text, 0, sizeof text) != nullptr);
      return rc;
    }
    case BALANCE: {
      KavrinBalance balance;
      return kavrin_get_balance(handle, &balance, test_key());
    }
    case LIST_ACCOUNTS: {
      KavrinAccountRecord records[LIST_CAP];
      uint32_t total = 0;
      int rc = kavrin_list_accounts(handle, 0, LIST_CAP, &total, records, &count);
      if (rc == 0) require(count <= LIST_CAP);
      return rc;
    }
    case TRANSFER_BATCH: {
      KavrinTransfer transfers[2] = {test_transfer(0), test_transfer(1)};
      KavrinTransferResult results[2];
      return kavrin_transfer_batch(handle, transfers, 2, 0, results);
    }
    case TIERED_BATCH: {
      KavrinTieredTransfer tiered[2] = {test_tiered(0), test_tiered(1)};
      KavrinTieredResult results[2];
      return kavrin_tiered_transfer_batch(handle, tiered, 2, results);
    }
    case LIST_LEDGERS: {
      uint8_t out[LIST_CAP * KAVRIN_LEDGER_RECORD_BYTES];
      int rc = kavrin_list_ledgers(handle, out, LIST_CAP, &count);
      if (rc == 0) require(count <= LIST_CAP);
      return rc;
    }
    case CLUSTER_STATUS: {
      KavrinClusterStatus status;
      return kavrin_get_cluster_status(handle, &status);
    }
    case CLUSTER_READINESS: {
      KavrinClusterStatus status;
      uint32_t ready = 0, reason = 0;
      int rc = kavrin_get_cluster_readiness(handle, &status, &ready, &reason);
      require(rc == 0 || rc == 1 || rc == -1);
      return rc < 0 ? -1 : 0;
    }
    case HISTORY: {
      KavrinTxnRecord records[LIST_CAP];
      int rc = kavrin_get_history(handle, 0, LIST_CAP, records, &count, test_key());
      if (rc == 0) require(count <= LIST_CAP);
      return rc;
    }
    case LIST_PENDING: {
      KavrinTxnRecord records[LIST_CAP];
      int rc = kavrin_list_pending(handle, 0, LIST_CAP, records, &count);
      if (rc == 0) require(count <= LIST_CAP);
      return rc;
    }
    case LIST_REJECTED: {
      // A limit of 0 asks for the server's default page.
      std::vector<KavrinTxnRecord> records(KAVRIN_LIST_LIMIT_DEFAULT);
      int rc = kavrin_list_rejected(handle, 0, 0, records.data(), &count);
      if (rc == 0) require(count <= KAVRIN_LIST_LIMIT_DEFAULT);
      return rc;
    }
    case GET_TRANSACTION: {
      uint8_t id[KAVRIN_TRANSFER_ID_BYTES];
      memset(id, 0x11, sizeof id);
      KavrinTxnRecord record;
      int rc = kavrin_get_transaction(handle, id, &record);
      if (rc == 0) require(record.txn_id_len <= KAVRIN_TXN_ID_MAX && memchr(record.txn_id, 0, KAVRIN_TXN_ID_BYTES));
      return rc;
    }
    case COMMIT_BATCH: {
      uint8_t ids[3 * KAVRIN_TRANSFER_ID_BYTES];
      memset(ids, 0x22, sizeof ids);
      KavrinTransferResult results[3];
      return kavrin_commit_batch(handle, ids, 3, results);
    }
    case CREATE_ACCOUNT: {
      KavrinAccount account;
      memset(&account, 0, sizeof account);
      account.account_id = kavrin_u128(0, 42);
      account.ledger = 7;
      account.currency = 978;
      account.flags = 1;
      return kavrin_create_account(handle, &account);
    }
    case LIST_BALANCES: {
      KavrinBalanceRow rows[LIST_CAP];
      int rc = kavrin_list_account_balances(handle, 7, 0, 42, rows, LIST_CAP, &count);
      if (rc == 0) require(count <= LIST_CAP);
      return rc;
    }
    case ACCOUNT_HISTORY: {
      KavrinAccountHistoryEvent events[LIST_CAP];
      int rc = kavrin_get_account_history(handle, 0, LIST_CAP, events, &count, test_key());
      if (rc == 0) require(count <= LIST_CAP);
      return rc;
    }
    case SEARCH: {
      KavrinTxnSearch search;
      kavrin_txn_search_defaults(&search);
      search.limit = LIST_CAP;
      KavrinTxnRecord records[LIST_CAP];
      int rc = kavrin_search_transactions(handle, &search, records, &count);
      if (rc == 0) require(count <= LIST_CAP);
      return rc;
    }
    case LEDGER_SOURCES: {
      uint32_t sources[LIST_CAP];
      int rc = kavrin_ledger_list_sources(handle, 7, sources, LIST_CAP, &count);
      if (rc == 0) require(count <= LIST_CAP);
      return rc;
    }
    case GET_CURRENCY: {
      uint8_t record[KAVRIN_CURRENCY_RECORD_BYTES];
      return kavrin_get_currency(handle, 978, record);
    }
    case PROMOTE_STANDBY: {
      uint32_t first = 0;
      return kavrin_cluster_promote_standby(handle, "east", &first);
    }
    case TRANSFERS_EXTENDED: {
      KavrinTxnRecord* rows = nullptr;
      int rc = kavrin_list_transfers_extended(handle, 10, LIST_CAP, 1, &rows, &count);
      if (rc == 0) require(count <= 10 && (count == 0) == (rows == nullptr));
      kavrin_free_txn_records(rows);
      return rc;
    }
    case WRAPPED_TRANSACTIONS: {
      KavrinWrappedTransaction* groups = nullptr;
      int rc = kavrin_list_wrapped_transactions(handle, 10, LIST_CAP, 0, &groups, &count);
      if (rc == 0) require(count <= 10);
      kavrin_free_wrapped_transactions(groups, count);
      return rc;
    }
    case ACTIVATE_FEATURE:
      return kavrin_activate_feature(handle, 1);
    default:
      return kavrin_client_authenticate(handle, KAVRIN_AUTH_API_KEY, "fuzz-api-key");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Seeds: whole reply frames as the server builds them (its reply builders and payload encoders).

std::string ok_frame(const uint8_t* payload, uint32_t len) {
  std::vector<uint8_t> frame(CONN_REPLY_BUF);
  uint32_t n = resp_ok_payload(frame.data(), payload, len);
  return std::string(reinterpret_cast<const char*>(frame.data()), n);
}

std::string error_frame(uint32_t status, const char* text) {
  std::vector<uint8_t> frame(CONN_REPLY_BUF);
  uint32_t n = resp_error(frame.data(), status, text);
  return std::string(reinterpret_cast<const char*>(frame.data()), n);
}

// A stored transaction record with its CRC, as history reads return them.
void txn_record(uint8_t* out, uint32_t n) {
  TxnSegmentRecord record{};
  uint8_t* r = record.bytes;
  memset(r + TxnSegmentRecord::TRANSFER_ID, int(0x60 + n), 32);
  r[TxnSegmentRecord::DEBIT_ACCOUNT_ID] = 1;
  r[TxnSegmentRecord::CREDIT_ACCOUNT_ID] = 2;
  put_u64le(r + TxnSegmentRecord::BATCH_SEQ, 10 + n / 2);
  put_u64le(r + TxnSegmentRecord::TIMESTAMP, 1700000000000ull + n);
  put_u64le(r + TxnSegmentRecord::AMOUNT, 100 + n);
  put_u32le(r + TxnSegmentRecord::LEDGER, 7);
  put_u32le(r + TxnSegmentRecord::SOURCE_ID, 1);
  r[TxnSegmentRecord::PHASE] = uint8_t(n % 2 == 0 ? TransferPhase::POSTED : TransferPhase::PENDING);
  char txn[16];
  int len = snprintf(txn, sizeof txn, "pay-%u", n / 2);
  memcpy(r + TxnSegmentRecord::TXN_ID, txn, size_t(len));
  r[TxnSegmentRecord::TXN_ID_LEN] = uint8_t(len);
  put_u32le(r + TxnSegmentRecord::CURRENCY, 978);
  put_u32le(r + TxnSegmentRecord::ITEM_INDEX, n % 2);
  put_u32le(r + TxnSegmentRecord::CRC, txn_record_crc32(&record));
  memcpy(out, record.bytes, TxnSegmentRecord::SIZE);
}

std::string txn_page(uint32_t rows) {
  std::vector<uint8_t> payload(4 + rows * TxnSegmentRecord::SIZE);
  put_u32le(payload.data(), rows);
  for (uint32_t i = 0; i < rows; i++)
    txn_record(payload.data() + 4 + i * TxnSegmentRecord::SIZE, i);
  return ok_frame(payload.data(), uint32_t(payload.size()));
}

std::string with_selector(int request, const std::string& frame) { return std::string(1, char(request)) + frame; }

bool write_seeds(const std::string& dir) {
  bool ok = true;
  // Each reply in both modes: as sent, and with the CRCs put back (the same bytes, as the server's builders made them).
  auto seed = [&](const char* name, int request, const std::string& frame) {
    ok &= fuzz::save_seed(dir, name, with_selector(request, frame));
    ok &= fuzz::save_seed(dir, std::string(name) + "_fix_crcs", with_selector(request | SELECTOR_FIX_CRCS, frame));
  };
  uint8_t payload[8192] = {};
  uint32_t len = 0;
  seed("ping", PING, ok_frame(nullptr, 0));
  seed("ping_error", PING, error_frame(ERR_WRONG_MODE, "not the leader: ask node 2"));
  const char version[] = "obridbd 0.0.1-preview\nbuild: Jan  1 2026 00:00:00 (linux x86_64)\ntls: openssl\n";
  seed("version", VERSION, ok_frame(reinterpret_cast<const uint8_t*>(version), sizeof version - 1));

  for (uint32_t i = 0; i < 6; i++)
    put_u64le(payload + 8 * i, 1000 * (i + 1));
  seed("balance", BALANCE, ok_frame(payload, 48));

  memset(payload, 0, sizeof payload);
  put_u32le(payload, 9);  // total
  put_u32le(payload + 4, 2);
  for (uint32_t i = 0; i < 2; i++) {
    AccountRecord record{};
    acct_put_u64(&record, AccountRecord::ID, 42 + i);
    acct_put_u32(&record, AccountRecord::LEDGER, 7);
    acct_put_u32(&record, AccountRecord::CURRENCY, 978);
    acct_put_u16(&record, AccountRecord::FLAGS, 1);
    acct_put_u64(&record, AccountRecord::CREDITS_POSTED, 500);
    acct_put_u64(&record, AccountRecord::LIMIT_HIGH, 100000);
    record.bytes[AccountRecord::HAS_VALUE] = uint8_t(i);
    acct_put_u64(&record, AccountRecord::VALUE, i * 3);
    memcpy(payload + 8 + i * AccountRecord::SIZE, record.bytes, AccountRecord::SIZE);
  }
  seed("list_accounts", LIST_ACCOUNTS, ok_frame(payload, 8 + 2 * AccountRecord::SIZE));

  TransferResult results[3] = {};
  uint32_t statuses[3] = {OK, OK_DUPLICATE, ERR_LIMIT};
  for (uint32_t i = 0; i < 3; i++) {
    memset(results[i].identity, int(0x70 + i), 32);
    results[i].phase = uint32_t(TransferPhase::POSTED);
    results[i].seq = 50 + i;
    results[i].credit.posted = 100;
    results[i].frame_index = i;
  }
  wire_encode_transfer_batch_resp(results, statuses, 2, payload, sizeof payload, &len);
  seed("transfer_batch", TRANSFER_BATCH, ok_frame(payload, len));
  wire_encode_transfer_batch_resp(results, statuses, 3, payload, sizeof payload, &len);
  seed("commit_batch", COMMIT_BATCH, ok_frame(payload, len));

  TieredTransferResult tiered[2] = {};
  for (uint32_t i = 0; i < 2; i++) {
    memset(tiered[i].identity, int(0x50 + i), 32);
    tiered[i].phase = uint32_t(TransferPhase::POSTED);
    tiered[i].seq = 60;
    tiered[i].frame_index = i;
  }
  wire_encode_tiered_transfer_batch_resp(tiered, statuses, 2, payload, sizeof payload, &len);
  seed("tiered_batch", TIERED_BATCH, ok_frame(payload, len));

  memset(payload, 0, sizeof payload);
  put_u32le(payload, 2);
  for (uint32_t i = 0; i < 2; i++)
    put_u32le(payload + 4 + i * KAVRIN_LEDGER_RECORD_BYTES, 7 + i);
  seed("list_ledgers", LIST_LEDGERS, ok_frame(payload, 4 + 2 * KAVRIN_LEDGER_RECORD_BYTES));

  ClusterStatus status{3, 1, 1, 2, 900, 899, 4, 12, 0};
  uint8_t status_bytes[CLUSTER_STATUS_READY_BYTES];
  cluster_status_encode(status, status_bytes);
  seed("cluster_status", CLUSTER_STATUS, ok_frame(status_bytes, CLUSTER_STATUS_BYTES));
  cluster_ready_trailer_encode(0, NODE_READY_NO_LEADER, status_bytes + CLUSTER_STATUS_BYTES);
  seed("cluster_readiness", CLUSTER_READINESS, ok_frame(status_bytes, CLUSTER_STATUS_READY_BYTES));

  seed("history", HISTORY, txn_page(3));
  seed("list_pending", LIST_PENDING, txn_page(2));
  seed("list_rejected", LIST_REJECTED, txn_page(1));
  seed("search", SEARCH, txn_page(4));
  seed("transfers_extended", TRANSFERS_EXTENDED, txn_page(4));
  seed("wrapped_transactions", WRAPPED_TRANSACTIONS, txn_page(4));
  txn_record(payload, 0);
  seed("get_transaction", GET_TRANSACTION, ok_frame(payload, TxnSegmentRecord::SIZE));
  seed("get_transaction_missing", GET_TRANSACTION, error_frame(ERR_NOT_FOUND, ledger_status_str(ERR_NOT_FOUND)));

  wire_encode_account_batch_resp(statuses, 1, payload, sizeof payload, &len);
  seed("create_account", CREATE_ACCOUNT, ok_frame(payload, len));

  memset(payload, 0, sizeof payload);
  put_u32le(payload, 2);
  for (uint32_t i = 0; i < 2; i++) {
    uint8_t* row = payload + 8 + i * 64;
    put_u32le(row, 7);
    put_u32le(row + 4, 978 + i);
    put_u16le(row + 8, uint16_t(i + 1));
    put_u64le(row + 16, 300);
  }
  seed("list_balances", LIST_BALANCES, ok_frame(payload, 8 + 2 * 64));

  memset(payload, 0, sizeof payload);
  put_u32le(payload, 2);
  for (uint32_t i = 0; i < 2; i++) {
    uint8_t* event = payload + 4 + i * AccountHistoryEvent::SIZE;
    put_u64le(event + AccountHistoryEvent::TIMESTAMP, 5 + i);
    put_u32le(event + AccountHistoryEvent::LEDGER, 7);
    put_u32le(event + AccountHistoryEvent::CURRENCY, 978);
    event[AccountHistoryEvent::ID] = 42;
    put_u64le(event + AccountHistoryEvent::NEW_LIMIT_HIGH, 900);
    event[AccountHistoryEvent::KIND] = uint8_t(ACCOUNT_HISTORY_CREATE + i);
  }
  seed("account_history", ACCOUNT_HISTORY, ok_frame(payload, 4 + 2 * AccountHistoryEvent::SIZE));

  memset(payload, 0, sizeof payload);
  put_u32le(payload, 3);
  for (uint32_t i = 0; i < 3; i++)
    put_u32le(payload + 4 + 4 * i, 1 + i);
  seed("ledger_sources", LEDGER_SOURCES, ok_frame(payload, 16));

  memset(payload, 0, sizeof payload);
  put_u32le(payload, 978);
  payload[8] = 2;
  seed("get_currency", GET_CURRENCY, ok_frame(payload, KAVRIN_CURRENCY_RECORD_BYTES));
  put_u32le(payload, 2);
  seed("promote_standby", PROMOTE_STANDBY, ok_frame(payload, 4));
  seed("activate_feature", ACTIVATE_FEATURE, ok_frame(nullptr, 0));
  seed("activate_feature_refused", ACTIVATE_FEATURE, error_frame(ERR_CONFIG, "feature 1 is already active"));
  seed("authenticate", AUTHENTICATE, ok_frame(nullptr, 0));
  seed("authenticate_refused", AUTHENTICATE, error_frame(ERR_PERMISSION, "invalid api key"));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  if (!start_node()) {
    fprintf(stderr, "fuzz_client_reply: cannot listen on 127.0.0.1\n");
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  {
    std::lock_guard<std::mutex> guard(g_node->reply_lock);
    g_node->reply.assign(data + 1, data + size);
    if ((data[0] & SELECTOR_FIX_CRCS) != 0) fuzz::fix_frame_crcs(g_node->reply.data(), g_node->reply.size());
  }
  KavrinClientHandle handle;
  kavrin_client_init(&handle);
  KavrinClientOptions options;
  kavrin_client_options_defaults(&options);
  options.host = "127.0.0.1";
  options.port = g_node->port;
  options.connect_timeout_ms = CLIENT_TIMEOUT_MS;
  options.read_timeout_ms = CLIENT_TIMEOUT_MS;
  options.write_timeout_ms = CLIENT_TIMEOUT_MS;
  options.auth_allow_insecure = 1;  // the credential only ever goes to the scripted node
  // The node is always listening; a machine busy with other loopback traffic may run out of local ports for a
  // moment, which says nothing about the client, so a failed connect is retried for a while before it counts.
  int connect_ms = 0;
  while (kavrin_client_connect(&handle, &options) != 0) {
    if (connect_ms >= CONNECT_RETRY_MS) abort();
    usleep(CONNECT_PAUSE_MS * 1000);
    connect_ms += CONNECT_PAUSE_MS;
  }
  int rc = make_call(&handle, (data[0] & SELECTOR_REQUEST_MASK) % REQUESTS);
  if (rc != 0) {
    const char* error = kavrin_client_last_error(&handle);
    require(strnlen(error, KAVRIN_CLIENT_ERROR_BYTES) < KAVRIN_CLIENT_ERROR_BYTES);
  }
  kavrin_client_close(&handle);
  return 0;
}
