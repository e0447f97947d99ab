// Full-copy sync adoption figures: how fast a joining node adopts agreed history into reserved sealed segments, in
// MB/s of 384-byte records, as min / median / max of three rounds. Each round opens a fresh node, records an
// install gap (0, N], begins the journal and adopts every partition in pages of 512 records (as the driver hands
// them over), each partition checked against its digest at commit.
// Usage: digest_bench_adopt [records]   (default 262144: one record per seq)
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "checkpoint/ledger_install_gap.h"
#include "cluster/ledger_fullsync_engine.h"
#include "cluster/ledger_history_digest.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "node/ledger_engine_open.h"
#include "store/ledger_segment.h"

namespace {

constexpr uint32_t ROUNDS = 3;
constexpr uint32_t PAGE = 512;

std::string temp_dir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/digest_bench_adopt.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  return mkdtemp(buf.data()) == nullptr ? std::string() : std::string(buf.data());
}

// A settled transfer's history record at seq, with a valid CRC.
TxnSegmentRecord record_at(uint64_t seq) {
  TxnSegmentRecord r{};
  put_u64le(r.bytes + TxnSegmentRecord::TRANSFER_ID, 0xADA7u);
  put_u64le(r.bytes + TxnSegmentRecord::TRANSFER_ID + 8, seq);
  put_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ, seq);
  put_u64le(r.bytes + TxnSegmentRecord::AMOUNT, 100 + seq % 1000);
  put_u32le(r.bytes + TxnSegmentRecord::LEDGER, 1);
  r.bytes[TxnSegmentRecord::PHASE] = 1;
  put_u32le(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r));
  return r;
}

// One round: the nanoseconds the adoption of (0, records] took, or 0 on a failure.
uint64_t adopt_round(uint64_t records) {
  std::string dir = temp_dir();
  if (dir.empty()) return 0;
  NodeConfig config;
  ledger_config_defaults(&config);
  snprintf(config.data_dir, sizeof(config.data_dir), "%s", dir.c_str());
  config.wal_lane_count = 1;
  config.replica_count = 0;
  auto engine = std::make_unique<LedgerEngine>();
  char err[1024] = {};
  uint64_t took = 0;
  if (ledger_init(engine.get(), &config, err, sizeof(err)) != 0) {
    fprintf(stderr, "open refused: %s\n", err);
  } else {
    LedgerEngine* e = engine.get();
    LedgerFullsyncProgress p{};
    if (engine_install_gap_add(e, 0, records) != 0 || engine_fullsync_begin(e, 0, records, &p) != 0) {
      fprintf(stderr, "cannot begin the sync of (0, %llu]: %s\n", (unsigned long long)records, strerror(errno));
    } else {
      std::vector<TxnSegmentRecord> page(PAGE);
      const uint64_t start = benchsupport::now_ns();
      bool ok = true;
      for (uint32_t n = 0; n < p.partition_count && ok; n++) {
        uint64_t lo = 0, hi = 0;
        ledger_history_bucket_range(p.lo, p.hi, n, &lo, &hi);
        HistoryDigest128 agreed{};
        for (uint64_t s = lo + 1; s <= hi; s++) {
          TxnSegmentRecord r = record_at(s);
          ledger_history_rec_fold(&agreed, r.bytes);
        }
        FullsyncAdoption a{};
        ok = engine_fullsync_adopt_open(e, &p, n, 2, agreed.count, &a) == 0;
        for (uint64_t s = lo + 1; ok && s <= hi;) {
          uint32_t k = 0;
          for (; k < PAGE && s <= hi; k++, s++)
            page[k] = record_at(s);
          ok = engine_fullsync_adopt_add(e, &a, page.data(), k) == 0;
        }
        if (ok) ok = engine_fullsync_adopt_commit(e, &p, &a, &agreed) == 0;
        if (!ok) {
          fprintf(stderr, "partition %u: %s\n", n, strerror(errno));
          engine_fullsync_adopt_abort(e, &a);
        }
      }
      if (ok) took = benchsupport::now_ns() - start;
    }
  }
  ledger_shutdown(engine.get());
  nftw(dir.c_str(), benchsupport::remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  const uint64_t records = argc > 1 ? strtoull(argv[1], nullptr, 10) : 262144;
  if (records == 0) {
    fprintf(stderr, "usage: digest_bench_adopt [records]\n");
    return 2;
  }
  std::vector<double> mbps;
  for (uint32_t round = 0; round < ROUNDS; round++) {
    uint64_t ns = adopt_round(records);
    if (ns == 0) return 1;
    mbps.push_back(double(records) * double(HISTORY_REC_BYTES) / 1e6 / (double(ns) / 1e9));
  }
  std::sort(mbps.begin(), mbps.end());
  printf("records=%llu adoption_mb_per_s min=%.1f median=%.1f max=%.1f\n", (unsigned long long)records, mbps.front(),
         mbps[mbps.size() / 2], mbps.back());
  return 0;
}
