// Fuzzes the query-index checkpoint loader: index_manifest.dat and the chain files of the three kinds, loaded into
// a bare engine's three indexes as at boot, and the manifest peek. Byte 0 bit 0 turns storage sealing on (a fixed
// key) for the input; the rest is a container of the indexes directory's files.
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
#include "foundation/ledger_crypto.h"
#include "harness_support.h"
#include "query/ledger_index_manager.h"
#include "query/ledger_query_state.h"

namespace {

constexpr const char* SEAL_KEY_HEX = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
constexpr uint64_t SEED_SEQS[] = {10, 20, 30};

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
    ledger_config_defaults(&engine->config);
    snprintf(engine->config.data_dir, sizeof engine->config.data_dir, "%s", data_dir.c_str());
    QueryState& q = engine->query;
    if (ledger_account_history_index_init(&q.account_history, 1024, 4096) != 0 ||
        ledger_timestamp_index_init(&q.timestamp, 4096) != 0 ||
        ledger_facet_time_index_init(&q.facet_time, 4096) != 0) {
      abort();
    }
    q.chain.index_epoch.store(1);
  }
  ~QidxEngine() {
    ledger_account_history_index_destroy(&engine->query.account_history);
    ledger_timestamp_index_destroy(&engine->query.timestamp);
    ledger_facet_time_index_destroy(&engine->query.facet_time);
    engine->~LedgerEngine();
  }
  QidxEngine(const QidxEngine&) = delete;
  QidxEngine& operator=(const QidxEngine&) = delete;
  LedgerEngine* e() { return engine; }
};

uint64_t refs_held(LedgerEngine* e) {
  QueryState& q = e->query;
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
  QueryState& q = e->query;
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

bool seal(bool on) {
  ledger_crypto_storage_clear();
  if (!on) return true;
  char err[256];
  return ledger_crypto_storage_configure(1, SEAL_KEY_HEX, nullptr, err, sizeof err) == 0;
}

bool save_set(const std::string& dir, const std::string& name, const std::string& data_dir, bool sealed) {
  std::vector<fuzz::ContainerPart> parts(slots().size());
  for (size_t s = 0; s < slots().size(); s++) {
    std::string bytes = fuzz::read_file(data_dir + "/indexes/" + slots()[s]);
    if (!bytes.empty()) parts[s] = fuzz::part_of(bytes);
  }
  return fuzz::save_seed(dir, name, std::string(1, sealed ? '\1' : '\0') + fuzz::container_pack(parts));
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  for (int sealed = 0; sealed < 2; sealed++) {
    ok &= seal(sealed != 0);
    std::string data_dir = fuzz::fresh_dir("seed");
    QidxEngine q(data_dir);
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
  ok &= seal(false);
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
  const bool sealed = (data[0] & 1) != 0;
  std::vector<fuzz::ContainerPart> parts = fuzz::container_split(data + 1, size - 1, uint32_t(slots().size()));
  std::string data_dir = fuzz::fresh_dir("qidx");
  std::string index_dir = fuzz::fresh_dir("qidx/indexes");
  for (size_t s = 0; s < parts.size(); s++) {
    if (parts[s].present) fuzz::write_file(index_dir + "/" + slots()[s], parts[s].bytes.data(), parts[s].bytes.size());
  }
  if (!seal(sealed)) abort();
  {
    QidxEngine q(data_dir);
    uint64_t loaded_seq = 0;
    int rc = ledger_index_manager_load_query_indexes(q.e(), &loaded_seq);
    uint64_t peeked_seq = 0;
    int peek = ledger_index_manager_peek_checkpoint_seq(data_dir.c_str(), &peeked_seq);
    if (rc == 0 && (peek != 0 || peeked_seq != loaded_seq || loaded_seq == 0)) abort();
    if (rc != 0 && refs_held(q.e()) != 0) abort();  // all or nothing
  }
  seal(false);
  return 0;
}
