// Fuzzes the query-index checkpoint loader: index_manifest.dat and the chain files of the three kinds, loaded into
// a bare engine's three indexes as at boot, and the manifest peek. Byte 0 bit 0 turns storage sealing on (a fixed
// key) for the input; bit 1 first puts back every CRC the writer would have written (each chain file's records and
// header CRCs, the manifest entries' copies of the records CRCs, the manifest's header, floors and chain CRCs), so
// mutations reach the checks behind them; sealed records are left as they are (their CRC is of the plaintext).
// The rest is a container of the indexes directory's files.
// Invariant checked: a load is all or nothing (a refused load leaves the three indexes empty), and a loaded set's
// manifest seq is what the peek reports.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "node/ledger_engine_open.h"
#include "query/ledger_index_manager.h"
#include "query/ledger_query_state.h"

namespace {

constexpr const char* SEAL_KEY_HEX = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
constexpr uint64_t SEED_SEQS[] = {10, 20, 30};
constexpr uint32_t SEQS_PER_KIND = sizeof(SEED_SEQS) / sizeof(SEED_SEQS[0]);

// Options in byte 0.
constexpr uint8_t OPT_SEALED = 0x01;
constexpr uint8_t OPT_FIX_CRCS = 0x02;

// The file formats' offsets the CRC repair needs. Chain file: a 64-byte header with the record count at 16, the
// records CRC at 24, the header CRC at 28 (of the header with it zero) and the flags at 32, then the records.
constexpr size_t CHAIN_HEADER = 64;
constexpr size_t CH_COUNT = 16, CH_RECORDS_CRC = 24, CH_HEADER_CRC = 28, CH_FLAGS = 32;
constexpr uint32_t CHAIN_FLAG_SEALED = 1;
// Manifest: a 64-byte header with its CRC at 60 (of the header with it zero); a 56-byte floors block with its CRC
// at 48 (of the 48 bytes before it); per kind a u32 chain length and 32-byte entries (seq at 8, records CRC at 24,
// flags at 28, flag 2 naming the ".b" file), one CRC over all of them at the end.
constexpr size_t MANIFEST_HEADER = 64, MANIFEST_HEADER_CRC = 60;
constexpr size_t FLOORS = 56, FLOORS_CRC = 48;
constexpr size_t ENTRY = 32, ENTRY_SEQ = 8, ENTRY_RECORDS_CRC = 24, ENTRY_FLAGS = 28;
constexpr uint32_t ENTRY_FLAG_ALT = 2;

// Container slot -> file name in <data>/indexes: the manifest, then each kind's chain files at the seeds' seqs.
std::vector<std::string> slot_files() {
  std::vector<std::string> names = {"index_manifest.dat"};
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
    for (uint64_t seq : SEED_SEQS) {
      char name[128];
      snprintf(name, sizeof name, "%s.c%020llu.idx", k_qkinds[k].name, (unsigned long long)seq);
      names.push_back(name);
    }
  }
  return names;
}

const std::vector<std::string>& slots() {
  static const std::vector<std::string> names = slot_files();
  return names;
}

// A value-initialised engine over a data directory with only the three query indexes initialised, as the
// loader finds them at boot. The engine is built anew for every input in one kept block of memory: a fresh
// allocation of its size costs page faults that would dominate the run.
struct QidxEngine {
  static void* storage() {
    constexpr size_t ALIGN = alignof(LedgerEngine);
    static void* block = aligned_alloc(ALIGN, (sizeof(LedgerEngine) + ALIGN - 1) / ALIGN * ALIGN);
    return block;
  }
  LedgerEngine* engine = new (storage()) LedgerEngine();
  explicit QidxEngine(const std::string& data_dir) {
    if (ledger_attach_state(engine) != 0) abort();  // what the open would attach
    ledger_config_defaults(&engine->config);
    snprintf(engine->config.data_dir, sizeof engine->config.data_dir, "%s", data_dir.c_str());
    QueryState& q = *engine->query;
    if (ledger_account_history_index_init(&q.account_history, 1024, 4096) != 0 ||
        ledger_timestamp_index_init(&q.timestamp, 4096) != 0 ||
        ledger_facet_time_index_init(&q.facet_time, 4096) != 0) {
      abort();
    }
    q.chain.index_epoch.store(1);
  }
  ~QidxEngine() {
    ledger_account_history_index_destroy(&engine->query->account_history);
    ledger_timestamp_index_destroy(&engine->query->timestamp);
    ledger_facet_time_index_destroy(&engine->query->facet_time);
    ledger_storage_seal_clear(&engine->storage_seal);
    engine->~LedgerEngine();
  }
  QidxEngine(const QidxEngine&) = delete;
  QidxEngine& operator=(const QidxEngine&) = delete;
  LedgerEngine* e() { return engine; }
};

uint64_t refs_held(LedgerEngine* e) {
  QueryState& q = *e->query;
  uint64_t total = 0;
  uint32_t n = 0;
  AccountHistoryRef* ah = nullptr;
  if (ledger_account_history_index_copy_refs(&q.account_history, &ah, &n) == 0) total += n;
  free(ah);
  TimestampRef* ts = nullptr;
  n = 0;
  if (ledger_timestamp_index_copy_refs(&q.timestamp, &ts, &n) == 0) total += n;
  free(ts);
  FacetTimeRef* ft = nullptr;
  n = 0;
  if (ledger_facet_time_index_copy_refs(&q.facet_time, &ft, &n) == 0) total += n;
  free(ft);
  return total;
}

// Files one history record per seq in [from, to] into the three indexes, as the index builder would.
bool file_seqs(LedgerEngine* e, uint64_t from, uint64_t to) {
  QueryState& q = *e->query;
  bool ok = true;
  for (uint64_t seq = from; seq <= to; seq++) {
    std::mt19937_64 rng(seq);
    uint8_t debit[16];
    uint8_t credit[16];
    for (int i = 0; i < 16; i++) {
      debit[i] = uint8_t(rng() % 4);
      credit[i] = uint8_t(rng() % 4);
    }
    uint64_t ts = 1000000 + seq * 10 + rng() % 7;
    uint64_t segment = 1 + seq / 64;
    uint32_t slot = uint32_t(1 + seq % 64);
    ok &= ledger_account_history_index_record_pair(&q.account_history, debit, credit, ts, seq, segment, slot) == 0;
    ok &= ledger_timestamp_index_record(&q.timestamp, ts, seq, segment, slot) == 0;
    for (uint16_t kind = 1; kind <= 3; kind++)
      ok &= ledger_facet_time_index_record(&q.facet_time, kind, rng() % 3, ts, seq, segment, slot) == 0;
  }
  return ok;
}

// The engine's stores seal under the fixed key, or not at all.
bool seal(LedgerEngine* engine, bool on) {
  char err[256];
  return ledger_storage_seal_load(&engine->storage_seal, on ? 1 : 0, SEAL_KEY_HEX, nullptr, err, sizeof err) == 0;
}

// The set a writer left, once as it is and once with the CRC repair asked for.
bool save_set(const std::string& dir, const std::string& name, const std::string& data_dir, bool sealed) {
  std::vector<fuzz::ContainerPart> parts(slots().size());
  for (size_t s = 0; s < slots().size(); s++) {
    std::string bytes = fuzz::read_file(data_dir + "/indexes/" + slots()[s]);
    if (!bytes.empty()) parts[s] = fuzz::part_of(bytes);
  }
  std::string packed = fuzz::container_pack(parts);
  const uint8_t options = sealed ? OPT_SEALED : 0;
  return fuzz::save_seed(dir, name, std::string(1, char(options)) + packed) &&
         fuzz::save_seed(dir, name + "_fixed", std::string(1, char(options | OPT_FIX_CRCS)) + packed);
}

// The container slot of kind k's chain file at seq (the ".b" names have none): 0 when there is none.
size_t chain_slot(uint32_t k, uint64_t seq, uint32_t entry_flags) {
  if ((entry_flags & ENTRY_FLAG_ALT) != 0) return 0;
  for (uint32_t j = 0; j < SEQS_PER_KIND; j++)
    if (SEED_SEQS[j] == seq) return 1 + k * SEQS_PER_KIND + j;
  return 0;
}

// A chain file's CRCs as the writer computes them: the records CRC over the records its count announces (unless
// they are sealed, or the file is too short for them), then the header CRC.
void fix_chain_file(std::vector<uint8_t>* file, uint32_t k) {
  if (file->size() < CHAIN_HEADER) return;
  uint8_t* b = file->data();
  if ((get_u32le(b + CH_FLAGS) & CHAIN_FLAG_SEALED) == 0) {
    uint64_t count = get_u64le(b + CH_COUNT);
    uint64_t room = (file->size() - CHAIN_HEADER) / k_qkinds[k].record_size;
    if (count <= room) {
      put_u32le(b + CH_RECORDS_CRC, wal_crc32(b + CHAIN_HEADER, size_t(count) * k_qkinds[k].record_size));
    }
  }
  fuzz::put_crc_zeroed(b, CHAIN_HEADER, CH_HEADER_CRC);
}

// Chain files first, since the manifest's entries copy their records CRCs; then the manifest's header, floors
// and chain CRCs, each as far as the fuzzed manifest is long enough to hold it.
void fix_crcs(std::vector<fuzz::ContainerPart>& parts) {
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
    for (uint32_t j = 0; j < SEQS_PER_KIND; j++) {
      fuzz::ContainerPart& part = parts[1 + k * SEQS_PER_KIND + j];
      if (part.present) fix_chain_file(&part.bytes, k);
    }
  }
  if (!parts[0].present || parts[0].bytes.size() < MANIFEST_HEADER) return;
  std::vector<uint8_t>& m = parts[0].bytes;
  uint8_t* b = m.data();
  const size_t len = m.size();
  fuzz::put_crc_zeroed(b, MANIFEST_HEADER, MANIFEST_HEADER_CRC);
  if (len < MANIFEST_HEADER + FLOORS) return;
  uint8_t* floors = b + MANIFEST_HEADER;
  put_u32le(floors + FLOORS_CRC, wal_crc32(floors, FLOORS_CRC));
  size_t off = MANIFEST_HEADER + FLOORS;
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
    if (len < off + 4) return;
    uint32_t n = get_u32le(b + off);
    if (n < 1 || n > QIDX_CHAIN_MAX || len < off + 4 + size_t(n) * ENTRY) return;
    for (uint32_t i = 0; i < n; i++) {
      uint8_t* e = b + off + 4 + size_t(i) * ENTRY;
      size_t slot = chain_slot(k, get_u64le(e + ENTRY_SEQ), get_u32le(e + ENTRY_FLAGS));
      if (slot != 0 && parts[slot].present && parts[slot].bytes.size() >= CHAIN_HEADER) {
        put_u32le(e + ENTRY_RECORDS_CRC, get_u32le(parts[slot].bytes.data() + CH_RECORDS_CRC));
      }
    }
    crc = wal_crc32_continue(crc, b + off, 4 + size_t(n) * ENTRY);
    off += 4 + size_t(n) * ENTRY;
  }
  if (len >= off + 4) put_u32le(b + off, ~crc);
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  for (int sealed = 0; sealed < 2; sealed++) {
    std::string data_dir = fuzz::fresh_dir("seed");
    QidxEngine q(data_dir);
    ok &= seal(q.e(), sealed != 0);
    ok &= file_seqs(q.e(), 1, 10);
    ok &= ledger_index_manager_checkpoint_query_indexes(q.e(), SEED_SEQS[0]) == 0;
    ok &= save_set(dir, sealed ? "sealed_base" : "base", data_dir, sealed != 0);
    ok &= file_seqs(q.e(), 11, 20);
    ok &= ledger_index_manager_checkpoint_query_indexes(q.e(), SEED_SEQS[1]) == 0;
    ok &= save_set(dir, sealed ? "sealed_delta" : "delta", data_dir, sealed != 0);
    ok &= file_seqs(q.e(), 21, 30);
    ok &= ledger_index_manager_checkpoint_query_indexes(q.e(), SEED_SEQS[2]) == 0;
    ok &= save_set(dir, sealed ? "sealed_chain" : "chain", data_dir, sealed != 0);
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool sealed = (data[0] & OPT_SEALED) != 0;
  std::vector<fuzz::ContainerPart> parts = fuzz::container_split(data + 1, size - 1, uint32_t(slots().size()));
  if ((data[0] & OPT_FIX_CRCS) != 0) fix_crcs(parts);
  std::string data_dir = fuzz::fresh_dir("qidx");
  std::string index_dir = fuzz::fresh_dir("qidx/indexes");
  for (size_t s = 0; s < parts.size(); s++) {
    if (parts[s].present) fuzz::write_file(index_dir + "/" + slots()[s], parts[s].bytes.data(), parts[s].bytes.size());
  }
  {
    QidxEngine q(data_dir);
    if (!seal(q.e(), sealed)) abort();
    uint64_t loaded_seq = 0;
    int rc = ledger_index_manager_load_query_indexes(q.e(), &loaded_seq);
    uint64_t peeked_seq = 0;
    int peek = ledger_index_manager_peek_checkpoint_seq(data_dir.c_str(), &peeked_seq);
    if (rc == 0 && (peek != 0 || peeked_seq != loaded_seq || loaded_seq == 0)) abort();
    if (rc != 0 && refs_held(q.e()) != 0) abort();  // all or nothing
  }
  return 0;
}
