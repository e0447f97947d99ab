// Device autotune. For now only the freshness answers that configuration and autotune share.
// TODO: probes, the autotune record and resolution land with the capacity-planning work.
#pragma once

// 1 when the data directory is missing or holds no store files, 0 when it holds a store, -1 when unreadable.
int autotune_data_dir_fresh(const char* path);
// 1 when the WAL directory is missing or holds nothing but lost+found and probe leftovers, 0 otherwise, -1 unreadable.
int autotune_wal_dir_fresh(const char* path);
