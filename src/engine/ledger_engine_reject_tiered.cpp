// Durable rejections of tiered transfers: the publish after the WAL write, and the one-shot recording.
// TODO: bodies land with the tiered batch.
#include "engine/ledger_engine.h"

LedgerStatus engine_publish_tiered_rejection(LedgerEngine*, const TieredTransferRequest*, const uint8_t*, uint32_t,
                                             uint32_t, uint32_t reason, const AccountRecord* const*, uint64_t,
                                             uint64_t, uint32_t, TieredTransferResult*) {
  return LedgerStatus(reason);
}
LedgerStatus engine_record_rejected_tiered_transfer(LedgerEngine*, const TieredTransferRequest*, const uint8_t*,
                                                    uint32_t, uint32_t, uint32_t, const AccountRecord* const*,
                                                    TieredTransferResult*) {
  return ERR_DISK_WRITE;
}
