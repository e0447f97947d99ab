// Fuzzes the server's frame reader: the input is the byte stream a client sends, written into one end of a socket
// pair and half-closed; server_read_frame reads frames from the other end until it refuses or the stream ends.
// Invariant checked: an accepted frame is exactly the next 24 header bytes and payload of the stream, with a valid
// header within CONN_BUF; a refused one had a reason to be; a foreign version is answered with a well-formed frame.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "engine/ledger_engine.h"
#include "foundation/ledger_wire.h"
#include "harness_support.h"
#include "server/ledger_server.h"
#include "server/ledger_wire_payload.h"
#include "wire_seeds.h"

namespace {

constexpr uint32_t READ_BUDGET_MS = 1000;

uint8_t* g_payload = nullptr;  // one CONN_BUF buffer for the whole run, as a connection has

void fill_transfer(TransferRequest* t, uint32_t n) {
  memset(t, 0, sizeof(*t));
  snprintf(t->txn_id, sizeof t->txn_id, "order-%u", n);
  t->txn_id_len = uint8_t(strlen(t->txn_id));
  t->source_id = 1;
  t->ledger_id = 7;
  t->currency_id = 978;
  t->debit_account_id[0] = uint8_t(n + 1);
  t->credit_account_id[0] = uint8_t(n + 2);
  t->amount = 1000 + n;
}

bool write_seeds(const std::string& dir) {
  uint8_t payload[4096];
  uint32_t len = 0;
  bool ok = fuzz::save_seed(dir, "ping", fuzz::request_frame(MSG_PING, nullptr, 0));

  TransferRequest transfers[3];
  for (uint32_t i = 0; i < 3; i++)
    fill_transfer(&transfers[i], i);
  wire_encode_transfer_batch(transfers, 3, payload, sizeof payload, &len);
  std::string transfer_batch = fuzz::request_frame(MSG_TRANSFER_BATCH, payload, len);
  ok &= len != 0 && fuzz::save_seed(dir, "transfer_batch", transfer_batch);

  TieredTransferRequest tiered{};
  memcpy(tiered.txn_id, "tier-1", 6);
  tiered.txn_id_len = 6;
  tiered.source_id = 1;
  tiered.ledger_id = 7;
  tiered.currency_id = 978;
  tiered.amount = 500;
  tiered.debit_position_account_id[0] = 1;
  tiered.credit_position_account_id[0] = 2;
  tiered.debit_settlement_account_id[0] = 3;
  tiered.credit_settlement_account_id[0] = 4;
  wire_encode_tiered_transfer_batch(&tiered, 1, payload, sizeof payload, &len);
  ok &= len != 0 && fuzz::save_seed(dir, "tiered_batch", fuzz::request_frame(MSG_TIERED_TRANSFER_BATCH, payload, len));

  TransferId ids[2];
  memset(ids, 0x5A, sizeof ids);
  wire_encode_transfer_id_batch(ids, 2, payload, sizeof payload, &len);
  ok &= len != 0 && fuzz::save_seed(dir, "commit_batch", fuzz::request_frame(MSG_COMMIT_BATCH, payload, len));

  AccountCreateRequest account{};
  account.account_id[0] = 9;
  account.ledger = 7;
  account.currency = 978;
  account.flags = 1;
  account.limit_high = 1000000;
  wire_encode_account_batch(&account, 1, payload, sizeof payload, &len);
  ok &= len != 0 && fuzz::save_seed(dir, "account_batch", fuzz::request_frame(MSG_CREATE_ACCOUNT_BATCH, payload, len));

  AccountUpdateRequest update{};
  update.key = AccountKey{9, 0, 7, 978};
  update.new_limit_high = 42;
  update.kind = ACCOUNT_UPDATE_LIMIT_HIGH;
  wire_encode_account_update(&update, payload);
  ok &= fuzz::save_seed(dir, "update_account",
                        fuzz::request_frame(MSG_UPDATE_ACCOUNT, payload, WIRE_ACCOUNT_UPDATE_SIZE));

  wire_account_key_encode(payload, update.key);
  std::string balance = fuzz::request_frame(MSG_GET_BALANCE, payload, WIRE_ACCOUNT_KEY_SIZE);
  ok &= fuzz::save_seed(dir, "get_balance", balance);

  // A pipelined stream, and the headers a reader must refuse.
  ok &= fuzz::save_seed(dir, "stream", fuzz::request_frame(MSG_PING, nullptr, 0) + balance + transfer_batch);
  ok &= fuzz::save_seed(dir, "old_version", fuzz::request_frame(MSG_PING, nullptr, 0, WIRE_VERSION - 1) + balance);
  ok &= fuzz::save_seed(
      dir, "compressed",
      fuzz::request_frame(MSG_GET_BALANCE, payload, WIRE_ACCOUNT_KEY_SIZE, WIRE_VERSION, WIRE_FLAG_COMPRESSED));
  std::string oversized = fuzz::request_frame(MSG_TRANSFER_BATCH, nullptr, 0);
  oversized[WIRE_OFF_PAYLOAD_LEN + 2] = 0x04;  // payload_len 0x40000, past CONN_BUF
  ok &= fuzz::save_seed(dir, "oversized", oversized);
  ok &= fuzz::save_seed(dir, "truncated", transfer_batch.substr(0, transfer_batch.size() - 7));
  return ok;
}

void require(bool condition) {
  if (!condition) abort();
}

bool same_header(const WireHeader& a, const WireHeader& b) {
  uint8_t ra[WIRE_HEADER_SIZE], rb[WIRE_HEADER_SIZE];
  wire_header_encode(&a, ra);
  wire_header_encode(&b, rb);
  return memcmp(ra, rb, WIRE_HEADER_SIZE) == 0;
}

// The refusal a foreign version gets must be one whole error frame in the client's own version.
void check_version_refusal(int client_end, const WireHeader& refused) {
  uint8_t reply[1024];
  ssize_t got = recv(client_end, reply, sizeof reply, MSG_DONTWAIT);
  bool expected = refused.magic == WIRE_MAGIC && refused.version != WIRE_VERSION;
  if (!expected) {
    require(got <= 0);
    return;
  }
  require(got >= ssize_t(WIRE_HEADER_SIZE));
  WireHeader header;
  wire_header_decode(reply, &header);
  require(header.magic == WIRE_MAGIC && header.version == refused.version && header.msg_type == MSG_REPLY_ERROR);
  require(uint64_t(header.payload_len) + WIRE_HEADER_SIZE == uint64_t(got));
  require(header.crc == wire_crc32(reply, reply + WIRE_HEADER_SIZE, header.payload_len));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  g_payload = new uint8_t[CONN_BUF];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The header codec alone: its 24 bytes are all fields, so decode then encode gives them back.
  if (size >= WIRE_HEADER_SIZE) {
    WireHeader header;
    uint8_t again[WIRE_HEADER_SIZE];
    wire_header_decode(data, &header);
    wire_header_encode(&header, again);
    require(memcmp(again, data, WIRE_HEADER_SIZE) == 0);
  }

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  int client_end = ends[0], server_end = ends[1];
  // What the socket buffer holds is the stream; the rest of a very long input is cut.
  size_t written = 0;
  while (written < size) {
    ssize_t w = send(client_end, data + written, size - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w <= 0) break;
    written += size_t(w);
  }
  shutdown(client_end, SHUT_WR);

  size_t at = 0;
  for (;;) {
    WireHeader header{};
    int rc = server_read_frame(server_end, &header, g_payload, READ_BUDGET_MS);
    if (rc == 0) {
      require(at + WIRE_HEADER_SIZE <= written);
      WireHeader expected;
      wire_header_decode(data + at, &expected);
      require(same_header(header, expected));
      require(wire_hdr_valid(&header) == 1 && header.payload_len <= CONN_BUF);
      require(at + WIRE_HEADER_SIZE + header.payload_len <= written);
      require(memcmp(g_payload, data + at + WIRE_HEADER_SIZE, header.payload_len) == 0);
      // The connection loop checks the CRC next; computing it here keeps that path in the run.
      (void)wire_crc32(data + at, g_payload, header.payload_len);
      at += WIRE_HEADER_SIZE + header.payload_len;
      continue;
    }
    require(rc == -1 || rc == -2);
    if (rc == -1) {
      size_t left = written - at;
      if (left >= WIRE_HEADER_SIZE) {
        WireHeader refused;
        wire_header_decode(data + at, &refused);
        bool bad_header = wire_hdr_valid(&refused) == 0;
        require(bad_header || refused.payload_len > CONN_BUF || left < WIRE_HEADER_SIZE + refused.payload_len);
        if (bad_header) check_version_refusal(client_end, refused);
      }
    }
    break;
  }
  close(client_end);
  close(server_end);
  return 0;
}
