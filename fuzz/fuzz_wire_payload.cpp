// Fuzzes the request and reply payload decoders of the client protocol: the four batch containers, the account
// update and account key records, and the three batch replies. Byte 0 picks the decoder, a small capacity and
// whether statuses are kept; the rest is the payload.
// Invariant checked: a refusal leaves the count 0; an accepted payload holds its whole container, and its decoded
// items, encoded again by the program's encoder and decoded once more, come back identical.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "harness_support.h"
#include "server/ledger_wire_payload.h"

namespace {

// This is the radix of the selector byte: the remainder picks the decoder and the quotient carries
// the two options. It must match the number of Decoder values, and changing it gives selectors
// from 9 up another meaning.
constexpr int DECODERS = 9;
constexpr uint32_t SMALL_CAPACITY = 3;  // below most counts: the capacity check is in the run too

// The values are the remainders of the selector and the first byte of the seeds, so renumbering
// them redirects stored inputs. ACCOUNT_RESP has no case label of its own: the default branch of
// the switch takes it.
enum Decoder : int {
  TRANSFER_BATCH = 0,
  TIERED_BATCH = 1,
  TRANSFER_ID_BATCH = 2,
  ACCOUNT_BATCH = 3,
  ACCOUNT_UPDATE = 4,
  ACCOUNT_KEY = 5,
  TRANSFER_RESP = 6,
  TIERED_RESP = 7,
  ACCOUNT_RESP = 8,
};

// Output arrays, allocated once for the whole run (the decoders write into caller arrays).
struct Outputs {
  // In these pairs index 0 takes the decode of the fuzz input and index 1 the decode of its
  // re-encoding, so the two can be compared.
  TransferRequest* transfers[2];
  TieredTransferRequest* tiered[2];
  TransferId* ids[2];
  AccountCreateRequest* accounts[2];
  TransferResult* results[2];
  TieredTransferResult* tiered_results[2];
  // Not such a pair: index 0 holds the statuses of the transfer and tiered replies, index 1 those
  // of the account reply.
  uint32_t* statuses[2];
  // Shared by the batch and reply round trips; the transfer id case still reads it after
  // check_batch returns.
  uint8_t* encoded;
};
// The arrays are not cleared between inputs, so entries past the current count can be left over
// from earlier ones. Checks must stay within count.
Outputs g_out;

constexpr uint32_t ENCODED_CAPACITY = WIRE_TIERED_BATCH_MAX_BYTES;  // the largest container of all
// Up to WIRE_BATCH_MAX items are re-encoded into one buffer of this size, so a transfer batch or
// tiered reply that outgrows the tiered batch has to stop the build here.
static_assert(ENCODED_CAPACITY >= WIRE_TRANSFER_BATCH_MAX_BYTES && ENCODED_CAPACITY >= WIRE_TIERED_RESP_MAX_BYTES);

// Unlike assert, this stays active under NDEBUG, and the fuzzer reports the abort as a crash.
void require(bool condition) {
  if (!condition) abort();
}

// Puts the selector in front of the payload, where LLVMFuzzerTestOneInput reads it. Callers add
// DECODERS to ask for the small capacity, or 2 * DECODERS to drop the statuses.
std::string tagged(int decoder, const uint8_t* bytes, uint32_t len) {
  return std::string(1, char(decoder)) + std::string(reinterpret_cast<const char*>(bytes), len);
}

void fill_transfer(TransferRequest* t, uint32_t n) {
  memset(t, 0, sizeof(*t));
  snprintf(t->txn_id, sizeof t->txn_id, "invoice-%u", n);
  t->txn_id_len = uint8_t(strlen(t->txn_id));
  t->source_id = 2;
  t->ledger_id = 7;
  t->currency_id = 840;
  t->debit_account_id[0] = uint8_t(n + 1);
  t->credit_account_id[15] = uint8_t(n + 2);
  t->amount = 250 * (n + 1);
  // Only item 1 carries a rejection reason, so a three-item seed has records with and without one.
  t->flags = n == 1 ? TRANSFER_FLAG_REJECTION_REASON : 0;
  t->reason = n == 1 ? 12 : 0;
}

void fill_result(TransferResult* r, uint32_t n) {
  memset(r, 0, sizeof(*r));
  memset(r->identity, int(0x30 + n), sizeof r->identity);
  r->phase = uint32_t(TransferPhase::POSTED);
  r->status = n;
  r->seq = 100 + n;
  r->timestamp = 1700000000000ull + n;
  r->debit.posted = -250;
  r->debit.available = -250;
  r->credit.posted = 250;
  r->credit.available = 250;
  r->frame_index = n;
}

// Every seed is built in the same buffer, so it must be saved before the next encode overwrites
// it. The batch encoders report their size through len, and 0 counts as a failure. A failed seed
// makes the result false, but the later ones are still tried.
bool write_seeds(const std::string& dir) {
  uint8_t* out = new uint8_t[ENCODED_CAPACITY];
  uint32_t len = 0;
  bool ok = true;

  TransferRequest transfers[3];
  for (uint32_t i = 0; i < 3; i++)
    fill_transfer(&transfers[i], i);
  wire_encode_transfer_batch(transfers, 3, out, ENCODED_CAPACITY, &len);
  ok &= len != 0 && fuzz::save_seed(dir, "transfer_batch", tagged(TRANSFER_BATCH, out, len));
  // The same batch with a capacity below its count.
  ok &= fuzz::save_seed(dir, "transfer_batch_small", tagged(TRANSFER_BATCH + DECODERS, out, len));

  TieredTransferRequest tiered[2] = {};
  for (uint32_t i = 0; i < 2; i++) {
    snprintf(tiered[i].txn_id, sizeof tiered[i].txn_id, "settle-%u", i);
    tiered[i].txn_id_len = uint8_t(strlen(tiered[i].txn_id));
    tiered[i].flags = i == 0 ? 0 : TRANSFER_FLAG_TIERED;
    tiered[i].source_id = 2;
    tiered[i].ledger_id = 7;
    tiered[i].currency_id = 840;
    tiered[i].amount = 75;
    tiered[i].debit_position_account_id[0] = 1;
    tiered[i].credit_position_account_id[0] = 2;
    tiered[i].debit_settlement_account_id[0] = 3;
    tiered[i].credit_settlement_account_id[0] = 4;
  }
  wire_encode_tiered_transfer_batch(tiered, 2, out, ENCODED_CAPACITY, &len);
  ok &= len != 0 && fuzz::save_seed(dir, "tiered_batch", tagged(TIERED_BATCH, out, len));

  TransferId ids[4];
  for (uint32_t i = 0; i < 4; i++)
    memset(ids[i].bytes, int(0xA0 + i), sizeof ids[i].bytes);
  wire_encode_transfer_id_batch(ids, 4, out, ENCODED_CAPACITY, &len);
  ok &= len != 0 && fuzz::save_seed(dir, "transfer_id_batch", tagged(TRANSFER_ID_BATCH, out, len));

  AccountCreateRequest accounts[2] = {};
  for (uint32_t i = 0; i < 2; i++) {
    accounts[i].account_id[0] = uint8_t(10 + i);
    accounts[i].ledger = 7;
    accounts[i].currency = 840;
    accounts[i].tier = uint16_t(i + 1);
    accounts[i].flags = 2;
    accounts[i].limit_low = -1000;
    accounts[i].limit_high = 1000;
    // The flag is 0 for the first account and 1 for the second while value is 77 in both, so the
    // seed covers both settings.
    accounts[i].has_value = uint8_t(i);
    accounts[i].value = 77;
  }
  wire_encode_account_batch(accounts, 2, out, ENCODED_CAPACITY, &len);
  ok &= len != 0 && fuzz::save_seed(dir, "account_batch", tagged(ACCOUNT_BATCH, out, len));

  AccountUpdateRequest update{};
  update.key = AccountKey{10, 0, 7, 840};
  update.new_limit_low = -5000;
  update.kind = ACCOUNT_UPDATE_LIMIT_LOW;
  wire_encode_account_update(&update, out);
  ok &= fuzz::save_seed(dir, "account_update", tagged(ACCOUNT_UPDATE, out, WIRE_ACCOUNT_UPDATE_SIZE));
  wire_account_key_encode(out, update.key);
  ok &= fuzz::save_seed(dir, "account_key", tagged(ACCOUNT_KEY, out, WIRE_ACCOUNT_KEY_SIZE));

  TransferResult results[3];
  uint32_t statuses[3] = {0, 1, 22};
  for (uint32_t i = 0; i < 3; i++)
    fill_result(&results[i], i);
  wire_encode_transfer_batch_resp(results, statuses, 3, out, ENCODED_CAPACITY, &len);
  ok &= len != 0 && fuzz::save_seed(dir, "transfer_resp", tagged(TRANSFER_RESP, out, len));
  // Without a status array (the decoder keeps only the records).
  ok &= fuzz::save_seed(dir, "transfer_resp_nostatus", tagged(TRANSFER_RESP + 2 * DECODERS, out, len));

  TieredTransferResult tiered_results[2] = {};
  for (uint32_t i = 0; i < 2; i++) {
    memset(tiered_results[i].identity, int(0x40 + i), sizeof tiered_results[i].identity);
    tiered_results[i].phase = uint32_t(TransferPhase::PENDING);
    tiered_results[i].status = i;
    tiered_results[i].seq = 900 + i;
    tiered_results[i].debit_position.posted = -75;
    tiered_results[i].credit_settlement.available = 75;
    tiered_results[i].frame_index = i;
  }
  wire_encode_tiered_transfer_batch_resp(tiered_results, nullptr, 2, out, ENCODED_CAPACITY, &len);
  ok &= len != 0 && fuzz::save_seed(dir, "tiered_resp", tagged(TIERED_RESP, out, len));

  wire_encode_account_batch_resp(statuses, 3, out, ENCODED_CAPACITY, &len);
  ok &= len != 0 && fuzz::save_seed(dir, "account_resp", tagged(ACCOUNT_RESP, out, len));
  delete[] out;
  return ok;
}

// A batch decoder's contract, then decode(encode(items)) == items with the program's encoder.
template <typename Item>
void check_batch(int rc, uint32_t count, uint32_t capacity, uint32_t length, uint32_t item_size, Item* items,
                 Item* again, void (*encode)(const Item*, uint32_t, uint8_t*, uint32_t, uint32_t*),
                 int (*decode)(const uint8_t*, uint32_t, Item*, uint32_t, uint32_t*)) {
  // The caller sets count to 0 before decoding, so this catches a decoder that stores a count and
  // then refuses the payload. Nothing is encoded on this path, which leaves g_out.encoded with
  // older bytes.
  if (rc != 0) {
    require(rc == -1 && count == 0);
    return;
  }
  // An empty batch must be refused, not accepted with count 0. These bounds also keep the array
  // accesses and the 32-bit size below in range.
  require(count >= 1 && count <= capacity && count <= WIRE_BATCH_MAX);
  // The 64-bit product cannot wrap. The test is >= because bytes after the last item do not make
  // an accepted payload invalid here.
  require(uint64_t(length) >= WIRE_BATCH_COUNT_SIZE + uint64_t(count) * item_size);
  uint32_t encoded_len = 0;
  encode(items, count, g_out.encoded, ENCODED_CAPACITY, &encoded_len);
  // The encoder, unlike the input, may not add anything: its output is exactly the count field and
  // the items.
  require(encoded_len == WIRE_BATCH_COUNT_SIZE + count * item_size);
  uint32_t count_again = 0;
  // The capacity passed here is the count itself, so a decoder that refuses an exact fit fails.
  require(decode(g_out.encoded, encoded_len, again, count, &count_again) == 0 && count_again == count);
  // The comparison takes in whole structs, padding included. The decoder therefore has to set
  // every byte of an item, since the two arrays may hold different leftovers from earlier inputs.
  require(memcmp(items, again, sizeof(Item) * count) == 0);
}

// The reply version of check_batch: each item has a 4-byte status besides its record, and the
// caller may pass null for statuses to decode the records only.
template <typename Result>
void check_resp(int rc, uint32_t count, uint32_t capacity, uint32_t length, uint32_t record_size, Result* results,
                Result* again, uint32_t* statuses,
                void (*encode)(const Result*, const uint32_t*, uint32_t, uint8_t*, uint32_t, uint32_t*),
                int (*decode)(const uint8_t*, uint32_t, Result*, uint32_t*, uint32_t, uint32_t*)) {
  if (rc != 0) {
    require(rc == -1 && count == 0);
    return;
  }
  require(count >= 1 && count <= capacity);
  // For count 3 the payload must hold the count field plus 3 * (4 + record_size) bytes; more is
  // accepted.
  require(uint64_t(length) >= WIRE_BATCH_COUNT_SIZE + uint64_t(count) * (4 + record_size));
  // Each result carries its item's status, so the encoder needs no separate array.
  for (uint32_t i = 0; statuses != nullptr && i < count; i++)
    require(results[i].status == statuses[i]);
  uint32_t encoded_len = 0;
  encode(results, nullptr, count, g_out.encoded, ENCODED_CAPACITY, &encoded_len);
  require(encoded_len == WIRE_BATCH_COUNT_SIZE + count * (4 + record_size));
  uint32_t count_again = 0;
  // The second decode never keeps statuses, even when the first did, so the comparison below also
  // shows that the records do not depend on that choice.
  require(decode(g_out.encoded, encoded_len, again, nullptr, count, &count_again) == 0 && count_again == count);
  require(memcmp(results, again, sizeof(Result) * count) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Seed mode ends the process inside this call when it is active, so write_seeds cannot use g_out
  // and allocates its own buffer.
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  for (int i = 0; i < 2; i++) {
    g_out.transfers[i] = new TransferRequest[WIRE_BATCH_MAX];
    g_out.tiered[i] = new TieredTransferRequest[WIRE_BATCH_MAX];
    g_out.ids[i] = new TransferId[WIRE_BATCH_MAX];
    g_out.accounts[i] = new AccountCreateRequest[WIRE_BATCH_MAX];
    g_out.results[i] = new TransferResult[WIRE_BATCH_MAX];
    g_out.tiered_results[i] = new TieredTransferResult[WIRE_BATCH_MAX];
    g_out.statuses[i] = new uint32_t[WIRE_BATCH_MAX];
  }
  g_out.encoded = new uint8_t[ENCODED_CAPACITY];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector is required. An input of one byte is valid and gives the decoder a payload of
  // length 0.
  if (size < 1) return 0;
  uint8_t selector = data[0];
  const uint8_t* payload = data + 1;
  uint32_t length = uint32_t(size - 1);
  // Selector 15 gives 15 % 9 = 6 (TRANSFER_RESP) and 15 / 9 = 1, which is odd, so the capacity is
  // 3. Selector 24 also gives 6, but 24 / 9 = 2 keeps the full capacity.
  uint32_t capacity = (selector / DECODERS) % 2 == 0 ? WIRE_BATCH_MAX : SMALL_CAPACITY;
  // Selector 15 gives 15 / 18 = 0 and keeps the statuses; 24 / 18 = 1 drops them. Only the
  // transfer and tiered replies use this pointer. The whole pattern repeats every 36 selectors.
  uint32_t* statuses = (selector / (2 * DECODERS)) % 2 == 0 ? g_out.statuses[0] : nullptr;
  uint32_t count = 0;
  switch (selector % DECODERS) {
    case TRANSFER_BATCH: {
      int rc = wire_decode_transfer_batch(payload, length, g_out.transfers[0], capacity, &count);
      check_batch<TransferRequest>(rc, count, capacity, length, WIRE_TRANSFER_RECORD_SIZE, g_out.transfers[0],
                                   g_out.transfers[1], wire_encode_transfer_batch, wire_decode_transfer_batch);
      break;
    }
    case TIERED_BATCH: {
      int rc = wire_decode_tiered_transfer_batch(payload, length, g_out.tiered[0], capacity, &count);
      check_batch<TieredTransferRequest>(rc, count, capacity, length, WIRE_TIERED_RECORD_SIZE, g_out.tiered[0],
                                         g_out.tiered[1], wire_encode_tiered_transfer_batch,
                                         wire_decode_tiered_transfer_batch);
      break;
    }
    case TRANSFER_ID_BATCH: {
      // Of the request batches only this one is also compared with the input bytes. That check
      // needs check_batch to have run first, because it leaves the re-encoded container in
      // g_out.encoded.
      int rc = wire_decode_transfer_id_batch(payload, length, g_out.ids[0], capacity, &count);
      check_batch<TransferId>(rc, count, capacity, length, WIRE_TRANSFER_ID_SIZE, g_out.ids[0], g_out.ids[1],
                              wire_encode_transfer_id_batch, wire_decode_transfer_id_batch);
      // Ids pass through unchanged: the accepted container is the input's own bytes.
      if (rc == 0) require(memcmp(g_out.encoded, payload, WIRE_BATCH_COUNT_SIZE + count * WIRE_TRANSFER_ID_SIZE) == 0);
      break;
    }
    case ACCOUNT_BATCH: {
      int rc = wire_decode_account_batch(payload, length, g_out.accounts[0], capacity, &count);
      check_batch<AccountCreateRequest>(rc, count, capacity, length, WIRE_ACCOUNT_RECORD_SIZE, g_out.accounts[0],
                                        g_out.accounts[1], wire_encode_account_batch, wire_decode_account_batch);
      break;
    }
    case ACCOUNT_UPDATE: {
      // A fixed-size record: the caller checked the length, so a short input is padded with zeros.
      uint8_t record[WIRE_ACCOUNT_UPDATE_SIZE] = {};
      // A longer payload is cut to the record size, so its extra bytes have no effect.
      memcpy(record, payload, length < sizeof record ? length : sizeof record);
      AccountUpdateRequest update, again;
      int rc = wire_decode_account_update(record, &update);
      require(rc == 0 || rc == -1);
      uint8_t encoded[WIRE_ACCOUNT_UPDATE_SIZE];
      // This runs after a refusal too, so the decoder must fill update even when it returns -1.
      // Whatever it stored must then encode to a record that is accepted.
      wire_encode_account_update(&update, encoded);
      require(wire_decode_account_update(encoded, &again) == 0);  // the encoder writes the reserved bytes zero
      require(memcmp(&update, &again, sizeof update) == 0);
      // The range covers offsets 0x00 to 0x30, 49 bytes; later bytes are left out of the
      // comparison.
      if (rc == 0) require(memcmp(encoded, record, 0x31) == 0);  // every field up to the kind byte is kept
      break;
    }
    case ACCOUNT_KEY: {
      uint8_t record[WIRE_ACCOUNT_KEY_SIZE] = {};
      memcpy(record, payload, length < sizeof record ? length : sizeof record);
      AccountKey key, again;
      int rc = wire_account_key_decode(record, &key);
      require(rc == 0 || rc == -1);
      uint8_t encoded[WIRE_ACCOUNT_KEY_SIZE];
      // As with the update, a refused key is encoded as well, so the decoder has to set all four
      // fields before returning -1.
      wire_account_key_encode(encoded, key);
      require(wire_account_key_decode(encoded, &again) == 0);
      // Comparing field by field keeps any padding in AccountKey out of the result.
      require(again.id_lo == key.id_lo && again.id_hi == key.id_hi && again.ledger == key.ledger &&
              again.currency == key.currency);
      // An accepted key must reproduce the whole record, not just a leading part as for the
      // update.
      if (rc == 0) require(memcmp(encoded, record, sizeof record) == 0);
      break;
    }
    case TRANSFER_RESP: {
      int rc = wire_decode_transfer_batch_resp(payload, length, g_out.results[0], statuses, capacity, &count);
      check_resp<TransferResult>(rc, count, capacity, length, WIRE_TRANSFER_RESULT_SIZE, g_out.results[0],
                                 g_out.results[1], statuses, wire_encode_transfer_batch_resp,
                                 wire_decode_transfer_batch_resp);
      break;
    }
    case TIERED_RESP: {
      int rc =
          wire_decode_tiered_transfer_batch_resp(payload, length, g_out.tiered_results[0], statuses, capacity, &count);
      check_resp<TieredTransferResult>(rc, count, capacity, length, WIRE_TIERED_RESULT_SIZE, g_out.tiered_results[0],
                                       g_out.tiered_results[1], statuses, wire_encode_tiered_transfer_batch_resp,
                                       wire_decode_tiered_transfer_batch_resp);
      break;
    }
    // Only remainder 8 arrives here. The statuses option is ignored, so selectors 8 and 26 do the
    // same thing.
    default: {
      // The account reply has no records: its statuses array is the whole answer and is required.
      int rc = wire_decode_account_batch_resp(payload, length, g_out.statuses[1], capacity, &count);
      if (rc != 0) {
        require(rc == -1 && count == 0);
        break;
      }
      require(count >= 1 && count <= capacity);
      uint32_t encoded_len = 0;
      wire_encode_account_batch_resp(g_out.statuses[1], count, g_out.encoded, ENCODED_CAPACITY, &encoded_len);
      require(encoded_len == WIRE_BATCH_COUNT_SIZE + 4 * count);
      // This reads encoded_len bytes of the payload, so it relies on the decoder refusing one too
      // short for its count. Bytes after them are not compared.
      require(memcmp(g_out.encoded, payload, encoded_len) == 0);
      break;
    }
  }
  return 0;
}
