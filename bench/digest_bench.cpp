// Digest-at-cut figures: how long the capture holds a node against its account count (the capture logs a warning
// past 500 ms), as min / median / max of three rounds per size, with and without the identity walk, and the time
// of the history walk that follows it unfrozen.
// Usage: digest_bench [accounts ...]   (default 10000 100000 1000000)
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "node/ledger_engine_open.h"
#include "server/ledger_digest_cut.h"

namespace {

constexpr uint32_t ROUNDS = 3;
constexpr uint64_t TRANSFERS = 16384;
constexpr uint32_t LEDGER = 1, CURRENCY = 840;
constexpr uint32_t OFF_CAPTURE_NS = 32;
constexpr uint32_t OFF_HISTORY_NS = 40;

struct Spread {
  double min_ms = 0, median_ms = 0, max_ms = 0;
};

Spread spread(std::vector<uint64_t> ns) {
  std::sort(ns.begin(), ns.end());
  Spread s;
  if (ns.empty()) return s;
  s.min_ms = double(ns.front()) / 1e6;
  s.median_ms = double(ns[ns.size() / 2]) / 1e6;
  s.max_ms = double(ns.back()) / 1e6;
  return s;
}

std::string temp_dir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/digest_bench.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  return mkdtemp(buf.data()) == nullptr ? std::string() : std::string(buf.data());
}

// TRANSFERS posted transfers between the accounts, so the cut has history and identities to digest.
bool post_transfers(LedgerEngine* e, uint64_t accounts) {
  constexpr uint32_t BATCH = 256;
  std::vector<TransferRequest> reqs(BATCH);
  std::vector<TransferResult> results(BATCH);
  std::vector<uint32_t> statuses(BATCH);
  for (uint64_t first = 0; first < TRANSFERS; first += BATCH) {
    for (uint32_t i = 0; i < BATCH; i++) {
      TransferRequest& r = reqs[i];
      r = TransferRequest{};
      r.txn_id_len = uint8_t(snprintf(r.txn_id, sizeof(r.txn_id), "d-%llu", (unsigned long long)(first + i)));
      r.ledger_id = LEDGER;
      r.currency_id = CURRENCY;
      uint64_t debit = 1 + (first + i) * 7919 % accounts;
      benchsupport::put_account_id(r.debit_account_id, debit);
      benchsupport::put_account_id(r.credit_account_id, debit % accounts + 1);
      r.amount = 1 + i;
    }
    engine_transfer_batch(e, reqs.data(), BATCH, results.data(), statuses.data());
    for (uint32_t i = 0; i < BATCH; i++) {
      if (statuses[i] != OK) {
        fprintf(stderr, "transfer %llu answered %u\n", (unsigned long long)(first + i), statuses[i]);
        return false;
      }
    }
  }
  return true;
}

// Capture time at one account count: rounds of a full capture and of one without the identity walk.
bool capture_phase(uint64_t accounts) {
  std::string dir = temp_dir();
  if (dir.empty()) return false;
  NodeConfig config;
  ledger_config_defaults(&config);
  snprintf(config.data_dir, sizeof(config.data_dir), "%s", dir.c_str());
  config.max_accounts = accounts * 2 + 4096;
  config.wal_lane_count = 1;
  config.replica_count = 0;
  auto engine = std::make_unique<LedgerEngine>();
  char err[1024] = {};
  bool ok = ledger_init(engine.get(), &config, err, sizeof(err)) == 0;
  if (!ok) fprintf(stderr, "open refused: %s\n", err);
  LedgerEngine* e = engine.get();
  if (ok && benchsupport::create_accounts(e, accounts, LEDGER, CURRENCY) && post_transfers(e, accounts)) {
    uint64_t seq = e->published_batch_seq.load();
    for (uint32_t options : {0u, 2u}) {
      std::vector<uint64_t> capture, walk;
      std::vector<uint8_t> result(DIGEST_CUT_RESULT_SIZE);
      for (uint32_t round = 0; round < ROUNDS; round++) {
        uint32_t status = engine_digest_at_cut_ex(e, seq, 5000, options, 0, result.data());
        if (status != DIGEST_CUT_OK) {
          fprintf(stderr, "cut at %llu answered %u\n", (unsigned long long)seq, status);
          ok = false;
          break;
        }
        capture.push_back(get_u64le(result.data() + OFF_CAPTURE_NS));
        walk.push_back(get_u64le(result.data() + OFF_HISTORY_NS));
      }
      Spread c = spread(capture), w = spread(walk);
      printf(
          "accounts=%llu options=%u capture_ms min=%.2f median=%.2f max=%.2f walks_ms min=%.2f median=%.2f "
          "max=%.2f%s\n",
          (unsigned long long)accounts, options, c.min_ms, c.median_ms, c.max_ms, w.min_ms, w.median_ms, w.max_ms,
          c.max_ms > 500.0 ? "  (past the 500 ms warning)" : "");
    }
  } else {
    ok = false;
  }
  ledger_shutdown(e);
  nftw(dir.c_str(), benchsupport::remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine's INFO lines would drown the figures; the slow-capture warning stays.
  ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
  std::vector<uint64_t> sizes;
  for (int i = 1; i < argc; i++)
    sizes.push_back(strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  bool ok = true;
  for (uint64_t accounts : sizes)
    ok = capture_phase(accounts) && ok;
  return ok ? 0 : 1;
}
