// Fuzzes a running client port end to end: one engine in the scratch directory and one server on 127.0.0.1:0,
// both started once for the run; each input is the byte stream of one connection, sent and half-closed, and the
// replies are read until the server closes. This reaches what only a live connection does: the CRC check, the
// message filter and the dispatch of every request kind. Invariant checked: every reply is a whole, valid frame.
// Byte 0 holds the options (bit 0: put back every frame CRC first); the rest is the stream.
// The engine's state grows across inputs (accounts, transfers); it is the point of the run, not a leak.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_wire.h"
#include "harness_support.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"
#include "server/ledger_server.h"
#include "server/ledger_wire_payload.h"
#include "wire_seeds.h"

namespace {

constexpr int REPLY_WAIT_MS = 3000;  // a reply that takes longer ends the input (libFuzzer's -timeout catches hangs)
constexpr int CONNECT_RETRY_MS = 5000;
constexpr int CONNECT_PAUSE_MS = 20;

LedgerEngine* g_engine = nullptr;
LedgerServer* g_server = nullptr;
uint8_t* g_replies = nullptr;
constexpr size_t REPLIES_CAPACITY = 8u << 20;

// Options in byte 0. A mutated frame almost never keeps its CRC right, and the server answers a bad CRC by closing
// the connection, so dispatch and the payload decoders would only see the seeds' payloads. With this bit the harness
// first puts back the CRC of every whole frame in the stream, as the client wrote it; without it the bytes go out
// as they are, so the CRC refusal stays fuzzed too.
constexpr uint8_t OPT_FIX_CRCS = 0x01;

// Stops the server and the engine before the scratch directory under them is removed (atexit runs in reverse).
void stop_all() {
  if (g_server != nullptr) {
    server_stop(g_server);
    server_free(g_server);
    g_server = nullptr;
  }
  if (g_engine != nullptr) {
    ledger_shutdown(g_engine);
    delete g_engine;
    g_engine = nullptr;
  }
}

bool start_all() {
  std::string dir = fuzz::fresh_dir("node");
  NodeConfig c;
  ledger_config_defaults(&c);
  snprintf(c.data_dir, sizeof c.data_dir, "%s", dir.c_str());
  c.max_accounts = 1000;
  c.max_transfers = 10000;
  c.partition_count = 4;
  c.hot_ring_slots = 1024;
  c.arena_growth_quantum = 2u << 20;
  c.max_segments = 64;
  c.wal_lane_count = 1;
  c.wal_segment_bytes = 1 << 20;
  c.wal_segment_count = 8;
  c.pinned_wal_segments = 2;
  c.wal_max_payload_bytes = 64 * 1024;
  c.max_inflight_batches = 256;
  c.wal_group_flush_ns = 0;
  c.replica_count = 0;
  c.server_event_threads = 0;
  snprintf(c.wal_backend, sizeof c.wal_backend, "%s", "sync");
  snprintf(c.dedup_backend, sizeof c.dedup_backend, "%s", "memory");
  g_engine = new LedgerEngine();
  atexit(stop_all);
  char err[1024] = {};
  if (ledger_init(g_engine, &c, err, sizeof err) != 0) {
    fprintf(stderr, "fuzz_server_conn: engine open refused: %s\n", err);
    return false;
  }
  if (ledger_start(g_engine) != 0) return false;
  g_server = server_create_mode_bind(g_engine, "127.0.0.1", 0, SERVER_MODE_CLIENT);
  return g_server != nullptr && server_start(g_server) == 0;
}

// One seed stream in both modes: sent as it is, and with the CRCs put back (the same bytes, as the writers made them).
bool save_stream(const std::string& dir, const std::string& name, const std::string& stream) {
  return fuzz::save_seed(dir, name, std::string(1, '\0') + stream) &&
         fuzz::save_seed(dir, name + "_fix_crcs", std::string(1, char(OPT_FIX_CRCS)) + stream);
}

bool write_seeds(const std::string& dir) {
  uint8_t payload[8192] = {};
  uint32_t len = 0;
  bool ok = save_stream(dir, "ping", fuzz::request_frame(MSG_PING, nullptr, 0));
  ok &= save_stream(dir, "version_status",
                    fuzz::request_frame(MSG_VERSION, nullptr, 0) + fuzz::request_frame(MSG_CLUSTER_STATUS, nullptr, 0));

  AccountCreateRequest accounts[2] = {};
  for (uint32_t i = 0; i < 2; i++) {
    accounts[i].account_id[0] = uint8_t(1 + i);
    accounts[i].ledger = 1;
    accounts[i].currency = 978;
    accounts[i].flags = i == 0 ? 1 : 2;
    accounts[i].limit_low = -1000000;
    accounts[i].limit_high = 1000000;
  }
  wire_encode_account_batch(accounts, 2, payload, sizeof payload, &len);
  std::string create = fuzz::request_frame(MSG_CREATE_ACCOUNT_BATCH, payload, len);

  TransferRequest transfers[2] = {};
  for (uint32_t i = 0; i < 2; i++) {
    snprintf(transfers[i].txn_id, sizeof transfers[i].txn_id, "fuzz-%u", i);
    transfers[i].txn_id_len = uint8_t(strlen(transfers[i].txn_id));
    transfers[i].source_id = 1;
    transfers[i].ledger_id = 1;
    transfers[i].currency_id = 978;
    transfers[i].debit_account_id[0] = 1;
    transfers[i].credit_account_id[0] = 2;
    transfers[i].amount = 10 + i;
  }
  wire_encode_transfer_batch(transfers, 2, payload, sizeof payload, &len);
  std::string transfer = fuzz::request_frame(MSG_TRANSFER_BATCH, payload, len);
  wire_encode_transfer_batch(transfers, 1, payload, sizeof payload, &len);
  std::string reserve = fuzz::request_frame(MSG_RESERVE_BATCH, payload, len);

  AccountKey key{1, 0, 1, 978};
  wire_account_key_encode(payload, key);
  std::string balance = fuzz::request_frame(MSG_GET_BALANCE, payload, WIRE_ACCOUNT_KEY_SIZE);
  uint8_t history[48] = {};
  wire_account_key_encode(history, key);
  put_u32le(history + 40, 10);
  std::string history_frame = fuzz::request_frame(MSG_GET_HISTORY, history, sizeof history);
  ok &= save_stream(dir, "accounts_transfers", create + transfer + reserve + balance + history_frame);

  uint8_t list[8] = {};
  put_u32le(list + 4, 10);
  ok &= save_stream(dir, "list_accounts", fuzz::request_frame(MSG_LIST_ACCOUNTS, list, sizeof list));

  AccountUpdateRequest update{};
  update.key = key;
  update.new_limit_high = 5000;
  update.kind = ACCOUNT_UPDATE_LIMIT_HIGH;
  wire_encode_account_update(&update, payload);
  ok &= save_stream(dir, "update_account", fuzz::request_frame(MSG_UPDATE_ACCOUNT, payload, WIRE_ACCOUNT_UPDATE_SIZE));

  TieredTransferRequest tiered{};
  memcpy(tiered.txn_id, "fuzz-tier", 9);
  tiered.txn_id_len = 9;
  tiered.source_id = 1;
  tiered.ledger_id = 1;
  tiered.currency_id = 978;
  tiered.amount = 5;
  tiered.debit_position_account_id[0] = 1;
  tiered.credit_position_account_id[0] = 2;
  tiered.debit_settlement_account_id[0] = 1;
  tiered.credit_settlement_account_id[0] = 2;
  wire_encode_tiered_transfer_batch(&tiered, 1, payload, sizeof payload, &len);
  ok &= save_stream(dir, "tiered", fuzz::request_frame(MSG_TIERED_TRANSFER_BATCH, payload, len));

  TransferId ids[1];
  memset(ids, 0x33, sizeof ids);
  wire_encode_transfer_id_batch(ids, 1, payload, sizeof payload, &len);
  ok &= save_stream(dir, "commit", fuzz::request_frame(MSG_COMMIT_BATCH, payload, len));
  ok &= save_stream(dir, "get_transaction",
                    fuzz::request_frame(MSG_GET_TRANSACTION, ids[0].bytes, WIRE_TRANSFER_ID_SIZE));
  return ok;
}

void require(bool condition) {
  if (!condition) abort();
}

// A connection to the server. A machine busy with other loopback traffic can run out of local ports for a moment
// (EADDRNOTAVAIL), which says nothing about the server: such failures are retried for up to CONNECT_RETRY_MS.
int connect_local(uint16_t port) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  for (int waited_ms = 0; waited_ms <= CONNECT_RETRY_MS; waited_ms += CONNECT_PAUSE_MS) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int err = errno;
    close(fd);
    if (err != EADDRNOTAVAIL && err != EAGAIN && err != EINTR) return -1;
    usleep(CONNECT_PAUSE_MS * 1000);
  }
  return -1;
}

// Closes without leaving this side in TIME_WAIT when it closes first, so a long run does not use up local ports.
void close_abortive(int fd) {
  struct linger abort_close = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  close(fd);
}

// Every reply the server sent is a whole frame with a valid header and a matching CRC; a refused foreign version
// is answered in that version, so only magic and CRC are checked for it.
void check_replies(const uint8_t* replies, size_t size) {
  size_t at = 0;
  while (size - at >= WIRE_HEADER_SIZE) {
    WireHeader header;
    wire_header_decode(replies + at, &header);
    require(header.magic == WIRE_MAGIC && (header.flags & WIRE_FLAG_COMPRESSED) == 0);
    require(header.payload_len <= size - at - WIRE_HEADER_SIZE);
    require(header.crc == wire_crc32(replies + at, replies + at + WIRE_HEADER_SIZE, header.payload_len));
    at += WIRE_HEADER_SIZE + header.payload_len;
  }
  require(at == size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  if (!start_all()) {
    fprintf(stderr, "fuzz_server_conn: cannot start the engine and server\n");
    abort();
  }
  g_replies = new uint8_t[REPLIES_CAPACITY];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < 1) return 0;
  std::vector<uint8_t> stream(input + 1, input + input_size);
  if ((input[0] & OPT_FIX_CRCS) != 0) fuzz::fix_frame_crcs(stream.data(), stream.size());
  const uint8_t* data = stream.data();
  size_t size = stream.size();
  int fd = connect_local(server_port(g_server));
  require(fd >= 0);
  // The input goes out while replies are read, so that a stream longer than the socket buffers never stalls.
  size_t sent = 0, got = 0;
  bool half_closed = false, clean_end = false;
  for (;;) {
    if (sent == size && !half_closed) {
      shutdown(fd, SHUT_WR);
      half_closed = true;
    }
    struct pollfd p = {fd, short(POLLIN | (half_closed ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, REPLY_WAIT_MS) <= 0) break;
    if ((p.revents & POLLOUT) != 0 && !half_closed) {
      ssize_t w = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        sent += size_t(w);
      } else {
        sent = size;  // the server closed its side: what is left cannot be sent
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (got == REPLIES_CAPACITY) break;
      ssize_t r = recv(fd, g_replies + got, REPLIES_CAPACITY - got, MSG_DONTWAIT);
      if (r == 0) clean_end = true;
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (r > 0) got += size_t(r);
    }
  }
  if (clean_end) {
    close(fd);  // the server closed first: the wait state is on its side
  } else {
    close_abortive(fd);
  }
  // Only a stream the server ended itself is whole; a reset (it closed with input unread) may drop reply bytes.
  if (clean_end) check_replies(g_replies, got);
  return 0;
}
