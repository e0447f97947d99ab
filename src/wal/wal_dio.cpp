// Direct I/O for frame writes: the start-up probe, the per-lane staging buffer and its flush.
#include "wal/wal_internal.h"

void wal_dio_probe(WalState* wal) { (void)wal; }
void wal_dio_free(WalState* wal) { (void)wal; }
void wal_dio_free_lane(WalState* wal, uint32_t lane) { (void)wal, (void)lane; }
int wal_dio_stage_prepare(WalState* wal, uint32_t lane, uint64_t aligned, uint8_t** out_buf) { return -1; }
int wal_dio_stage_commit(WalState* wal, uint32_t lane, uint64_t aligned, int flush_now) { return -1; }
int wal_dio_has_staged(WalState* wal, uint32_t lane) { return 0; }
int wal_dio_flush(WalState* wal, uint32_t lane) { return 0; }
void wal_dio_disable(WalState* wal, uint32_t reason, int err, const char* path) {}
void wal_dio_init_fallback(WalState* wal, uint32_t reason, int err) {}
