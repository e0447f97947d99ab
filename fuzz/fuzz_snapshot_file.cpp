// Fuzzes the state snapshot file: the whole-file check over a memory file, then, with the bytes as a snapshot
// directory's current file, the full reader, the streaming reader, every section reader and the format probes
// boot, install and the tools use. The thread's staged values and pin are reset for every input.
// Input: an options byte, then the file. Bit 0 re-seals the file first (header, account and section CRCs, as the
// writer computes them), so mutations reach the checks behind them; bit 1 pins the directory before reading.
// Invariant checked: a file the whole-file check passes is one the full reader takes (versions 3..8).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness_support.h"
#include "snapshot_seeds.h"
#include "store/snapshot_store.h"

namespace {

constexpr uint32_t ACCOUNT_CAP = 4096;
constexpr uint32_t REGISTRY_CAP = 256;
constexpr uint32_t CONFIG_CAP = 64 * 1024;
constexpr uint64_t DEDUP_CAP = 1024 * 1024;
constexpr uint64_t PENDING_CAP = 256 * 1024;

// Options in byte 0.
constexpr uint8_t OPT_FIX_CRCS = 0x01;
constexpr uint8_t OPT_PIN = 0x02;

// Each seed raw and re-sealed; the pin alternates so both reach every version.
bool save_both(const std::string& out, const std::string& name, const std::string& bytes, uint8_t pin) {
  return !bytes.empty() && fuzz::save_seed(out, name, std::string(1, char(pin)) + bytes) &&
         fuzz::save_seed(out, name + "_resealed", std::string(1, char(OPT_FIX_CRCS | (pin ^ OPT_PIN))) + bytes);
}

bool write_seeds(const std::string& out) {
  bool ok = true;
  uint8_t pin = 0;
  for (uint32_t version : fuzz::SNAPSHOT_SEED_VERSIONS) {
    ok &= save_both(out, "v" + std::to_string(version), fuzz::snapshot_seed(version, version == 1 ? 3 : 2), pin);
    pin ^= OPT_PIN;
  }
  ok &= save_both(out, "v5_no_accounts", fuzz::snapshot_seed(5, 0), pin);
  return ok;
}

struct Buffers {
  AccountRecord accounts[ACCOUNT_CAP];
  LedgerRecord ledgers[REGISTRY_CAP];
  SourceRecord sources[REGISTRY_CAP];
  CurrencyRecord currencies[REGISTRY_CAP];
  SourceAllowPair allow[REGISTRY_CAP];
  uint8_t config[CONFIG_CAP];
  uint8_t dedup[DEDUP_CAP];
  uint8_t pending[PENDING_CAP];
  uint8_t fact[SNAPSHOT_FACT_MAX];
  uint8_t hcov[SNAPSHOT_HCOV_MAX];
  SnapshotLanesInfo lanes;
  SnapshotChainInfo chain;
};
Buffers* g_buf = nullptr;

void reset_thread_state() {
  snapshot_store_unpin();
  snapshot_store_stage_currency_enforcement(0);
  snapshot_store_stage_feature_mask(0);
  snapshot_store_stage_replay_hole(0);
  snapshot_store_stage_history_floor(0);
  snapshot_store_stage_feature_records(nullptr, 0);
  snapshot_store_stage_history_coverage(nullptr, 0);
}

void close_fd(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  g_buf = new Buffers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < 1) return 0;
  reset_thread_state();
  uint8_t options = input[0];
  std::vector<uint8_t> file(input + 1, input + input_size);
  if (options & OPT_FIX_CRCS) fuzz::snapshot_reseal(file.data(), file.size());
  const uint8_t* data = file.data();
  const size_t size = file.size();

  int verified = -1;
  int mfd = memfd_create("snapshot", MFD_CLOEXEC);
  if (mfd < 0) abort();
  if (size == 0 || write(mfd, data, size) == ssize_t(size)) {
    verified = snapshot_verify_fd(nullptr, mfd);
    SnapshotFileHeader header;
    uint64_t file_size = 0;
    (void)snapshot_read_header_fd(mfd, &header, &file_size);
    uint32_t mode = 0;
    (void)snapshot_peek_chain_mode_fd(mfd, &mode);
  }
  close(mfd);

  std::string dir = fuzz::fresh_dir("in");
  std::string path = dir + "/" + fuzz::SNAPSHOT_SEED_FILE;
  fuzz::write_file(path, data, size);
  const char* d = dir.c_str();
  bool pinned = (options & OPT_PIN) != 0 && snapshot_store_pin(d) == 0;

  SnapshotContentBuffers b{};
  b.accounts = g_buf->accounts;
  b.account_cap = ACCOUNT_CAP;
  b.ledgers = g_buf->ledgers;
  b.ledger_cap = REGISTRY_CAP;
  b.sources = g_buf->sources;
  b.source_cap = REGISTRY_CAP;
  b.currencies = g_buf->currencies;
  b.currency_cap = REGISTRY_CAP;
  b.allow = g_buf->allow;
  b.allow_cap = REGISTRY_CAP;
  b.config = g_buf->config;
  b.config_cap = CONFIG_CAP;
  b.lanes = &g_buf->lanes;
  b.dedup = g_buf->dedup;
  b.dedup_cap = DEDUP_CAP;
  b.chain = &g_buf->chain;
  int read = snapshot_store_read_content(d, &b, 6);
  // Sound files of these versions, with counts that fit the buffers, must read.
  if (verified == 0 && read != 0 && size >= SNAPSHOT_HEADER_BYTES) {
    SnapshotFileHeader h;
    snapshot_header_decode(data, &h);
    bool fits = size <= 2048;  // no array, body or registry of a file this small can outgrow the buffers
    if (h.version >= 3 && h.version <= 8 && (h.flags & SNAPSHOT_FLAG_SEALED) == 0 && fits) abort();
  }
  (void)snapshot_store_read_currency_enforcement();
  (void)snapshot_store_read_feature_mask();
  (void)snapshot_store_read_feature_mask_status();
  (void)snapshot_store_read_cluster_config(g_buf->config, CONFIG_CAP);
  (void)snapshot_store_read_cluster_config_status();
  (void)snapshot_store_read_retired_idem_pad();
  (void)snapshot_store_read_replay_hole();
  (void)snapshot_store_read_history_floor();
  (void)snapshot_store_read_history_floor_status();

  uint32_t count = 0;
  uint64_t seq = 0, term = 0;
  (void)snapshot_store_read(d, nullptr, g_buf->accounts, ACCOUNT_CAP, &count, &seq, &term);

  int stream_fd = -1;
  uint64_t dedup_offset = 0, dedup_len = 0;
  uint32_t counts[5] = {};
  (void)snapshot_store_read_full_streaming(
      d, nullptr, g_buf->accounts, ACCOUNT_CAP, &counts[0], g_buf->ledgers, REGISTRY_CAP, &counts[1], g_buf->sources,
      REGISTRY_CAP, &counts[2], g_buf->currencies, REGISTRY_CAP, &counts[3], g_buf->allow, REGISTRY_CAP, &counts[4],
      &g_buf->lanes, &g_buf->chain, &stream_fd, &dedup_offset, &dedup_len, &seq, &term);
  close_fd(stream_fd);

  uint64_t pending_len = 0;
  uint32_t pending_count = 0;
  (void)snapshot_store_read_pending_section(d, nullptr, g_buf->pending, PENDING_CAP, &pending_len, &pending_count);
  uint32_t len = 0;
  (void)snapshot_store_read_feature_section(d, nullptr, g_buf->fact, SNAPSHOT_FACT_MAX, &len);
  (void)snapshot_store_read_history_coverage(d, nullptr, g_buf->hcov, SNAPSHOT_HCOV_MAX, &len);
  int dedup_fd = -1;
  uint64_t offset = 0;
  uint32_t crc = 0;
  uint16_t section_version = 0;
  (void)snapshot_store_locate_dedup_section(d, nullptr, &dedup_fd, &offset, &dedup_len, &crc, &section_version);
  close_fd(dedup_fd);
  uint64_t file_size = 0;
  (void)snapshot_store_read_meta(d, &count, &seq, &term, &file_size);
  int open_fd = -1;
  (void)snapshot_store_open_for_stream(d, &open_fd, &file_size, &seq, &term);
  close_fd(open_fd);
  uint32_t version = 0, mode = 0;
  (void)snapshot_store_peek_version(d, &version, &seq);
  (void)snapshot_store_read_version(d);
  (void)snapshot_store_peek_chain_mode(d, &mode);
  (void)snapshot_store_has_registry_sections(d);
  SnapshotSectionVersion entries[16];
  (void)snapshot_store_section_versions(path.c_str(), entries, 16, &count);
  for (int which = 0; which < 2; which++) {
    char probe_path[SNAPSHOT_PATH_MAX];
    (void)snapshot_store_probe_unsupported(d, which, &version, probe_path, sizeof probe_path);
  }
  uint8_t* blob = nullptr;
  uint64_t blob_size = 0;
  if (snapshot_store_load_blob(d, &blob, &blob_size, &seq, &term) == 0) free(blob);
  (void)snapshot_store_verify_file(path.c_str(), nullptr);

  if (pinned) snapshot_store_unpin();
  reset_thread_state();
  return 0;
}
