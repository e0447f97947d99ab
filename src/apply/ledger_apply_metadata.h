// Committed metadata and configuration frames: their apply on every node (leader, followers, boot replay, mirror),
// and the leader's replicated writes that go through a metadata frame (feature activation, export-lease owner,
// history purge). Invariant: every replica applies the same committed record to the same outcome; a fixed set of
// conflicts is a logged no-op everywhere, never a failure on some nodes only.
// Callers: the committed-frame apply driver, boot replay, the checkpoint mirror, the server and history retention.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/ledger_metadata_kind.h"
#include "foundation/ledger_status.h"
#include "query/ledger_history_retention.h"

struct LedgerEngine;
struct WalFrameHeader;
struct AccountKey;

constexpr uint64_t EXPORT_LEASE_OWNER_TAG = 0x10001;
constexpr uint32_t EXPORT_LEASE_OWNER_RECORD_SIZE = 32;
constexpr uint32_t EXPORT_LEASE_OWNER_TTL_DEFAULT_MS = 60000;
constexpr uint32_t HISTORY_PURGE_FRAME_MIN = 48;
constexpr uint32_t HISTORY_PURGE_FRAME_MAX = 7104;
constexpr uint32_t FEATURE_ACTIVATION_HP_SIZE = 16;

// Metadata frame apply. A null header applies a bare payload without conflict handling or high mark.
LedgerStatus engine_apply_metadata_wal_frame(LedgerEngine* engine, const WalFrameHeader* header, const uint8_t* payload,
                                             uint32_t length);
// The same; for a create-account batch one status per item (OK_DUPLICATE reported as 0), and on a conflict no-op
// the conflict status in the first item status.
LedgerStatus engine_apply_metadata_wal_frame_ex(LedgerEngine* engine, const WalFrameHeader* header,
                                                const uint8_t* payload, uint32_t length, LedgerStatus* item_statuses,
                                                uint32_t item_capacity);
LedgerStatus metadata_apply_inner(LedgerEngine* engine, const WalFrameHeader* header, const uint8_t* payload,
                                  uint32_t length, LedgerStatus* item_statuses, uint32_t item_capacity,
                                  uint32_t* out_kind);
LedgerStatus metadata_legacy_account_key(LedgerEngine* engine, const WalFrameHeader* header, uint32_t kind,
                                         uint64_t ledger_and_currency, uint64_t id_lo, uint64_t id_hi,
                                         AccountKey* out_key);
// The frame's sequence: the global sequence, or the batch sequence when that is 0.
uint64_t metadata_frame_seq(const WalFrameHeader* header);

// Configuration frame apply: producer (may step a leader down) and every other applier.
LedgerStatus engine_apply_config_wal_frame(LedgerEngine* engine, const WalFrameHeader* header, const uint8_t* payload,
                                           uint32_t length);
LedgerStatus engine_apply_config_wal_frame_nonproducer(LedgerEngine* engine, const WalFrameHeader* header,
                                                       const uint8_t* payload, uint32_t length);
// The producer's apply that also lists (up to cap, *n their count) the node ids of the applied configuration's peers
// whose replica thread does not run although the cluster threads do: the change is applied, but not served yet.
LedgerStatus engine_apply_config_wal_frame_ex(LedgerEngine* engine, const WalFrameHeader* header,
                                              const uint8_t* payload, uint32_t length, uint32_t* unstarted,
                                              uint32_t cap, uint32_t* n);
// The identity fingerprint of one 448-byte member entry.
uint64_t cluster_cfg_member_ident(const uint8_t* member);
// Adopts the membership configuration a snapshot carries; the label names the caller in logs.
void engine_adopt_snapshot_cluster_config(LedgerEngine* engine, const uint8_t* payload, uint32_t length,
                                          const char* label);

// Replicated feature activation, export-lease ownership and history purge (the leader's side).
size_t engine_feature_activation_payload(LedgerEngine* engine, uint32_t feature, uint8_t* out, size_t capacity);
LedgerStatus engine_activate_feature_replicated(LedgerEngine* engine, uint32_t feature, uint64_t* out_position);
LedgerStatus engine_export_lease_owner_claim(LedgerEngine* engine, uint64_t pipeline_key, uint64_t owner_tag,
                                             uint32_t requested_ttl_ms, uint64_t* out_position);
uint64_t engine_export_lease_owner_wall_ms(void);
uint32_t engine_export_lease_owner_ttl_ms(uint32_t ttl_ms);
LedgerStatus engine_history_purge_replicated(LedgerEngine* engine, const uint8_t* record, uint64_t term,
                                             uint64_t* out_position);
LedgerStatus engine_history_purge_replicated_ex(LedgerEngine* engine, const uint8_t* record, uint32_t length,
                                                uint64_t term, uint64_t* out_position);
// An account change (kind 31 or 64 with its record) made on this node: committed in gate_term (0: the current term)
// when the node may write in it (else ERR_QUORUM_TIMEOUT, nothing written), read back and applied; answers the
// apply's status. A committed change that is not applied here halts the engine and answers ERR_CORRUPTION. The
// caller has checked the change with the write barrier closed and keeps it closed until this returns.
LedgerStatus engine_account_change_replicated(LedgerEngine* engine, uint32_t kind, const uint8_t* record,
                                              uint32_t length, uint64_t gate_term);
