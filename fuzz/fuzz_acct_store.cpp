// Fuzzes the account store of one meta directory as boot meets it: the checkpoint, the change log, the account
// history log and its cut guard come in the container (slot 4: the replay base, 8 bytes, then an options byte
// whose bit 0 re-seals the four files first: every header, record, trailer and guard CRC put back as the writers
// compute them, so mutations reach the checks behind them). The formats are probed, the accounts loaded, the
// guard read, the torn tail repaired as replay does, then the history is read back by account, walked and
// indexed. Storage encryption stays off, so sealed records must be refused.
// Invariant checked: the load never reports more accounts than it was given room for.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "store/acct_store.h"

namespace {

constexpr uint32_t SLOT_PARAMS = 4;
constexpr uint32_t SLOT_COUNT = 5;
const char* const SLOT_FILES[SLOT_PARAMS] = {"accounts.dat", "accounts.meta.log", "accounts.history.log",
                                             "accounts.history.log.cut"};
constexpr uint32_t ACCOUNT_CAPACITY = 1024;
constexpr uint32_t KEYS_READ = 4;
constexpr uint32_t EVENT_CAPACITY = 64;
constexpr uint8_t OPT_FIX_CRCS = 0x01;  // in the byte after the replay base

AccountRecord build_account(uint64_t id, uint64_t seq) {
  AccountRecord r{};
  put_u64le(r.bytes + AccountRecord::ID, id);
  put_u32le(r.bytes + AccountRecord::LEDGER, 1);
  put_u32le(r.bytes + AccountRecord::CURRENCY, 840);
  put_u16le(r.bytes + AccountRecord::FLAGS, ACCOUNT_FLAG_DEBIT_NORMAL);
  put_u64le(r.bytes + AccountRecord::CREDITS_POSTED, id * 100);
  put_u64le(r.bytes + AccountRecord::DEBITS_POSTED, id * 30);
  put_u64le(r.bytes + AccountRecord::LIMIT_HIGH, 1000000);
  put_u64le(r.bytes + AccountRecord::RECORD_SEQ, seq);
  put_u64le(r.bytes + AccountRecord::CREATED_AT, 1700000000000ULL + id);
  AccountRecord image;
  acct_store_image(&r, &image);
  return image;
}

AccountHistoryEvent build_event(uint64_t id, uint8_t kind, uint64_t timestamp) {
  AccountHistoryEvent e{};
  put_u64le(e.bytes + AccountHistoryEvent::TIMESTAMP, timestamp);
  put_u32le(e.bytes + AccountHistoryEvent::LEDGER, 1);
  put_u32le(e.bytes + AccountHistoryEvent::CURRENCY, 840);
  put_u64le(e.bytes + AccountHistoryEvent::ID, id);
  put_u64le(e.bytes + AccountHistoryEvent::NEW_LIMIT_HIGH, 1000000 + timestamp % 7);
  e.bytes[AccountHistoryEvent::KIND] = kind;
  e.bytes[AccountHistoryEvent::WHICH_LIMIT] = kind == ACCOUNT_HISTORY_LIMIT_UPDATE ? 2 : 0;
  acct_event_normalize(&e);
  return e;
}

std::string params(uint64_t replay_base, uint8_t options) {
  std::string bytes(9, '\0');
  put_u64le(reinterpret_cast<uint8_t*>(bytes.data()), replay_base);
  bytes[8] = char(options);
  return bytes;
}

std::string pack_dir(const std::string& dir, uint64_t replay_base, uint8_t options) {
  std::vector<fuzz::ContainerPart> parts = fuzz::read_parts(dir, SLOT_FILES, SLOT_PARAMS, SLOT_COUNT);
  parts[SLOT_PARAMS] = fuzz::part_of(params(replay_base, options));
  return fuzz::container_pack(parts);
}

// The directory as it is, raw and with the re-seal asked for.
bool save_dir(const std::string& out, const std::string& name, const std::string& dir, uint64_t replay_base) {
  return fuzz::save_seed(out, name, pack_dir(dir, replay_base, 0)) &&
         fuzz::save_seed(out, name + "_resealed", pack_dir(dir, replay_base, OPT_FIX_CRCS));
}

bool write_seeds(const std::string& out) {
  std::string dir = fuzz::fresh_dir("seed");
  AcctStore* store = acct_store_open(dir.c_str(), nullptr);
  if (store == nullptr) return false;
  AccountRecord accounts[6];
  for (uint32_t i = 0; i < 6; i++)
    accounts[i] = build_account(10 + i, i + 1);
  bool ok = acct_store_write(store, accounts, 4) == 0;
  ok &= acct_store_append(store, &accounts[4]) == 0;
  ok &= acct_store_append_batch(store, &accounts[5], 1) == 0;
  AccountRecord updated = accounts[1];
  put_u64le(updated.bytes + AccountRecord::LIMIT_LOW, uint64_t(-500));
  ok &= acct_store_append_update(store, &updated) == 0;

  // Positioned history: two frames of creations, then a limit update.
  AccountHistoryEvent events[4];
  AccountHistoryPosition positions[4];
  for (uint32_t i = 0; i < 4; i++) {
    events[i] = build_event(10 + i, ACCOUNT_HISTORY_CREATE, 1000 + i);
    positions[i] = AccountHistoryPosition{i < 2 ? 5u : 6u, i % 2, 0};
  }
  ok &= acct_store_append_history_batch_pos(store, events, positions, 4) == 0;
  AccountHistoryEvent update = build_event(11, ACCOUNT_HISTORY_LIMIT_UPDATE, 2000);
  AccountHistoryPosition at{7, 0, 0};
  ok &= acct_store_append_history_batch_pos(store, &update, &at, 1) == 0;
  // A node-local (unpositioned) event, as an older build logged them.
  AccountHistoryEvent local = build_event(12, ACCOUNT_HISTORY_LIMIT_UPDATE, 2100);
  ok &= acct_store_append_history_batch(store, &local, 1) == 0;
  ok &= save_dir(out, "store", dir, 4);

  // A frame whose append was torn: its last record is cut short. Repair cuts it off and leaves the guard.
  AccountHistoryEvent torn[2] = {build_event(13, ACCOUNT_HISTORY_LIMIT_UPDATE, 3000),
                                 build_event(14, ACCOUNT_HISTORY_LIMIT_UPDATE, 3001)};
  AccountHistoryPosition torn_at[2] = {{9, 0, 0}, {9, 1, 0}};
  ok &= acct_store_append_history_batch_pos(store, torn, torn_at, 2) == 0;
  std::string log_path = dir + "/accounts.history.log";
  std::string log = fuzz::read_file(log_path);
  log.resize(log.size() - 40);
  fuzz::write_file(log_path, log);
  ok &= save_dir(out, "torn_tail", dir, 4);
  uint64_t cut = 0;
  ok &= acct_store_history_repair_torn_tail(store, 4, &cut) == 0;
  ok &= save_dir(out, "cut_guard", dir, 4);
  acct_store_close(store);
  return ok;
}

// ---------------------------------------------------------------------------------------------------------
// Re-seal (OPT_FIX_CRCS), with the CRC the writers use, at the formats' offsets. Each walk follows the records
// as the reader does (record sizes from the version and sealed flags the bytes hold) and stops at the first one
// that is not there whole.

// accounts.dat: the header CRC, then the trailer's CRC over the header and images as stored (when the trailer
// is where the count puts it; a checkpoint without one is an older writer's and stays so).
void reseal_checkpoint(std::vector<uint8_t>* file) {
  uint8_t* b = file->data();
  size_t size = file->size();
  if (size < ACCT_CHECKPOINT_HEADER_SIZE || get_u32le(b + ACCT_CKPT_OFF_MAGIC) != ACCT_CHECKPOINT_MAGIC) return;
  fuzz::put_crc_zeroed(b, ACCT_CHECKPOINT_HEADER_SIZE, ACCT_CKPT_OFF_CRC);
  uint64_t images = uint64_t(get_u32le(b + ACCT_CKPT_OFF_COUNT)) * AccountRecord::SIZE;
  uint64_t trailer = ACCT_CHECKPOINT_HEADER_SIZE + images;
  if (trailer + ACCT_CHECKPOINT_TRAILER_SIZE > size || get_u32le(b + trailer) != ACCT_CHECKPOINT_TRAILER_MAGIC) return;
  put_u32le(b + trailer + 4, wal_crc32(b, size_t(trailer)));
}

// accounts.meta.log: each record's CRC at 16 over the record (tag included when sealed).
void reseal_meta_log(std::vector<uint8_t>* file) {
  uint8_t* b = file->data();
  size_t size = file->size();
  for (size_t off = 0; size - off >= ACCT_META_HEADER_SIZE;) {
    uint8_t* rec = b + off;
    if (get_u32le(rec + ACCT_META_OFF_MAGIC) != ACCT_META_MAGIC) return;
    size_t n = (rec[ACCT_META_OFF_FLAGS] & 1) ? ACCT_META_RECORD_SIZE_SEALED : ACCT_META_RECORD_SIZE;
    if (n > size - off) return;
    fuzz::put_crc_zeroed(rec, n, ACCT_META_OFF_CRC);
    off += n;
  }
}

// History records (the log, or the cut bytes a guard keeps): each CRC at 8 over the record, whose header is 32
// bytes in version 3 and 24 before, with the tag when sealed.
void reseal_history_records(uint8_t* b, size_t size) {
  for (size_t off = 0; size - off >= ACCT_HIST_HEADER_V2;) {
    uint8_t* rec = b + off;
    if (get_u32le(rec + ACCT_HIST_OFF_MAGIC) != ACCT_HISTORY_MAGIC) return;
    size_t n = (rec[ACCT_HIST_OFF_VERSION] == ACCT_HISTORY_VERSION ? ACCT_HIST_HEADER_V3 : ACCT_HIST_HEADER_V2) +
               AccountHistoryEvent::SIZE + ((rec[ACCT_HIST_OFF_FLAGS] & ACCT_HIST_FLAG_SEALED) ? ACCT_SEAL_TAG_KEPT : 0);
    if (n > size - off) return;
    fuzz::put_crc_zeroed(rec, n, ACCT_HIST_OFF_CRC);
    off += n;
  }
}

// accounts.history.log.cut: the records it keeps, then its CRC at 48 over the whole file.
void reseal_cut_guard(std::vector<uint8_t>* file) {
  uint8_t* b = file->data();
  size_t size = file->size();
  if (size < HISTORY_CUT_RECORD_SIZE || get_u32le(b) != HISTORY_CUT_MAGIC) return;
  reseal_history_records(b + HISTORY_CUT_RECORD_SIZE, size - HISTORY_CUT_RECORD_SIZE);
  fuzz::put_crc_zeroed(b, size, 48);
}

void reseal(std::vector<fuzz::ContainerPart>* parts) {
  std::vector<fuzz::ContainerPart>& p = *parts;
  if (p[0].present) reseal_checkpoint(&p[0].bytes);
  if (p[1].present) reseal_meta_log(&p[1].bytes);
  if (p[2].present) reseal_history_records(p[2].bytes.data(), p[2].bytes.size());
  if (p[3].present) reseal_cut_guard(&p[3].bytes);
}

struct WalkCount {
  uint32_t events;
};

int count_event(void* context, const AccountHistoryEvent*, const AccountHistoryPosition*, uint64_t) {
  static_cast<WalkCount*>(context)->events++;
  return 0;
}

AccountRecord g_accounts[ACCOUNT_CAPACITY];
AccountHistoryEvent g_events[EVENT_CAPACITY];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<fuzz::ContainerPart> parts = fuzz::container_split(data, size, SLOT_COUNT);
  const std::vector<uint8_t>& param_bytes = parts[SLOT_PARAMS].bytes;
  uint64_t replay_base = 0;
  if (param_bytes.size() >= 8) replay_base = get_u64le(param_bytes.data());
  if (param_bytes.size() >= 9 && (param_bytes[8] & OPT_FIX_CRCS) != 0) reseal(&parts);
  std::string dir = fuzz::fresh_dir("in");
  fuzz::write_parts(dir, parts, SLOT_FILES, SLOT_PARAMS);

  AcctStore* store = acct_store_open(dir.c_str(), nullptr);
  if (store == nullptr) abort();
  char path[ACCT_STORE_PATH_MAX];
  uint32_t found = 0, supported = 0;
  if (acct_store_probe_unsupported(store, path, sizeof path, &found, &supported) == 1) {
    acct_store_close(store);
    return 0;  // boot refuses the directory here
  }
  (void)acct_store_history_needs_migration(store);  // boot's version check walks every history header
  int loaded = acct_store_read(store, g_accounts, ACCOUNT_CAPACITY);
  if (loaded > int(ACCOUNT_CAPACITY)) abort();

  HistoryCutRecord guard{};
  uint8_t* cut_bytes = nullptr;
  (void)hcut_load(store, &guard, &cut_bytes);
  free(cut_bytes);
  uint64_t cut = 0;
  (void)acct_store_history_repair_torn_tail(store, replay_base, &cut);

  uint32_t keys = loaded > 0 ? (uint32_t(loaded) < KEYS_READ ? uint32_t(loaded) : KEYS_READ) : 0;
  for (uint32_t i = 0; i < keys; i++) {
    AccountKey key = acct_record_key(&g_accounts[i]);
    uint32_t count = 0;
    if (acct_store_read_history(store, 0, g_events, EVENT_CAPACITY, &count, &key) == 0 && count > EVENT_CAPACITY)
      abort();
    AccountHistoryEvent newest;
    AccountHistoryPosition position;
    uint64_t end = 0;
    (void)acct_store_history_account_want(store, &key, 1);
    (void)acct_store_history_account_newest(store, &newest, &position, &end, &key);
  }
  AccountHistoryEvent first;
  AccountHistoryPosition first_at;
  int found_first = 0;
  AccountKey any{};
  (void)acct_store_read_history_first(store, &first, &first_at, &found_first, &any);
  WalkCount walk{};
  int truncated = 0;
  (void)acct_store_history_walk_ex(store, 0, UINT64_MAX, 0, 0, count_event, &walk, &truncated, 1);
  (void)acct_store_history_cut_state(store);
  acct_store_close(store);
  return 0;
}
