// Install gap records: the log ranges a snapshot install left this node without, and the metadata history gaps
// such an install leaves in account history.
// TODO: recording gaps at install time lands with snapshot install; until then a node has none.
#pragma once

#include <stdint.h>

struct LedgerEngine;

constexpr uint32_t ENGINE_META_GAP_MAX = 16;

// Non-zero when a snapshot install left this node with a metadata history gap.
int engine_install_meta_history_gap(LedgerEngine* engine);
// Non-zero when the gap covers the account's whole history.
int engine_meta_gap_account_whole(LedgerEngine* engine, const uint8_t account_id[16]);
// Number of metadata history gaps (at most ENGINE_META_GAP_MAX), each a (start seq, end seq) pair in out.
uint32_t engine_meta_gap_get(LedgerEngine* engine, uint64_t (*out)[2]);
