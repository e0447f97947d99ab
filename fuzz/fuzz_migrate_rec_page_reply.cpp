// Fuzzes the full-copy sync's record page reply decoder: the payload of reply 0x91 a joiner reads from a voter, its
// 160-byte header and rows. The first input byte picks the kind the joiner asked for (0 transaction records, 1
// account events, anything else unknown); the rest is the payload. Oracle: an accepted reply is exactly 160 bytes
// plus count rows of the kind, count at most 512 and 0 beside a non-zero status, its CRC that of the rows, the rows
// right behind the header; encoding what was decoded gives back the input (the reserved byte 7 and word 52 aside),
// and nothing is read past the bytes given. Seeds come from the encoder.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cluster/ledger_migrate.h"
#include "foundation/ledger_crc32.h"
#include "harness_support.h"

namespace {

std::string reply_of(uint8_t kind, uint32_t status, uint32_t count) {
  MigRecPageReplyHeader h{};
  h.key_format = 1;
  h.source_node_id = 2;
  h.status = status;
  h.retry_after_ms = mig_rec_retry_hint_ms(int32_t(status));
  h.lo = 10;
  h.hi = 20;
  h.count = count;
  h.more = count > 0 ? 1 : 0;
  h.history_floor = 4;
  for (uint32_t i = 0; i < MIG_PAGE_POSITION_BYTES; i++)
    h.cursor[i] = uint8_t(i);
  std::vector<uint8_t> rows(size_t(count) * mig_rec_row_bytes(kind));
  for (size_t i = 0; i < rows.size(); i++)
    rows[i] = uint8_t(i * 13);
  std::string out(1 + MIG_REC_PAGE_HEADER_BYTES + rows.size(), '\0');
  out[0] = char(kind);
  mig_wire_rec_page_reply_encode(reinterpret_cast<uint8_t*>(out.data()) + 1, uint32_t(out.size() - 1), kind, &h,
                                 rows.data());
  return out;
}

bool write_seeds(const std::string& dir) {
  bool ok = fuzz::save_seed(dir, "txn_two_rows", reply_of(MIG_REC_KIND_TXN, 0, 2));
  ok &= fuzz::save_seed(dir, "account_ten_rows", reply_of(MIG_REC_KIND_ACCOUNT, 0, 10));
  ok &= fuzz::save_seed(dir, "rate_limited", reply_of(MIG_REC_KIND_TXN, 17, 0));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + MIG_REC_PAGE_HEADER_BYTES + 4 * MIG_TXN_ROW_BYTES) return 0;
  uint32_t kind = data[0];
  size_t len = size - 1;
  std::vector<uint8_t> bytes(data + 1, data + size);  // exact size, so ASan sees a read past the end
  MigRecPageReplyHeader h{};
  const uint8_t* rows = nullptr;
  int rc = mig_wire_rec_page_reply_decode(bytes.data(), uint32_t(len), kind, &h, &rows);
  uint32_t row_bytes = mig_rec_row_bytes(kind);
  if ((len < MIG_REC_PAGE_HEADER_BYTES || row_bytes == 0) != (rc == -1)) abort();
  if (rc != 0) return 0;
  size_t rows_len = size_t(h.count) * row_bytes;
  if (h.count > MIG_REC_PAGE_LIMIT_MAX || (h.status != 0 && h.count != 0)) abort();
  if (len != MIG_REC_PAGE_HEADER_BYTES + rows_len || rows != bytes.data() + MIG_REC_PAGE_HEADER_BYTES) abort();
  if (h.crc != wal_crc32(rows, rows_len)) abort();
  std::vector<uint8_t> again(len);
  if (mig_wire_rec_page_reply_encode(again.data(), uint32_t(len), kind, &h, rows) != int(len)) abort();
  bytes[7] = 0;
  memset(bytes.data() + 52, 0, 4);
  if (memcmp(again.data(), bytes.data(), len) != 0) abort();
  return 0;
}
