// What one scrape read from the snapshot: the values of every catalogue row and the structures of the labelled
// families and histograms, so the exposition is written from this record alone. Invariant: built afresh (zeroed)
// by every scrape; a present flag is set only when its reader stored a value. Shared by ope_scrape.cpp and
// ope_families.cpp only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "programs/obridb_prometheus_exporter/ope_catalogue.h"
#include "programs/obridb_prometheus_exporter/ope_scrape.h"

constexpr uint32_t OPE_LEDGER_SLOTS = 64;
constexpr uint32_t OPE_DIGEST_ROWS = 24;
constexpr uint32_t OPE_PEER_SLOTS = 128;
constexpr uint32_t OPE_PEER_FAMILIES = 15;
constexpr uint32_t OPE_AE_RESET_REASONS = 8;
constexpr uint32_t OPE_OP_CLASSES = 7;
constexpr uint32_t OPE_STATUS_LABELS = 50;
constexpr uint32_t OPE_AUTH_REASONS = 9;
constexpr uint32_t OPE_EXPORT_GROUP_ROWS = 8;
constexpr uint32_t OPE_EXPORT_GROUP_FIELDS = 9;
constexpr uint32_t OPE_EXPORT_CONFLICT_CODES = 12;  // sub-codes 64 to 75
constexpr uint32_t OPE_LEDGER_ROWS = 1024;
constexpr uint32_t OPE_E2E_BUCKETS = 21;
constexpr uint32_t OPE_WAL_BUCKETS = 14;
constexpr uint32_t OPE_CHECKPOINT_BUCKETS = 12;

struct OpeRowValue {
  bool present;
  uint64_t u;  // every integer kind except OPE_ROW_I64
  int64_t i;
  double d;
};

struct OpeLedgerSlot {
  bool present;
  uint64_t ledger_id, accepted, rejected;
};

struct OpeDigestRow {
  uint64_t bucket, digest, count, pending, expired, transient;
};

struct OpePeer {
  bool present;
  uint64_t node_id;
  uint64_t value[OPE_PEER_FAMILIES];
};

struct OpeTlsCert {
  bool configured_present;
  uint64_t configured, days_remaining, not_after, expired, not_yet_valid, valid_now;
  char path[512];
};

struct OpeExportGroupRow {
  char group[24];
  uint64_t value[OPE_EXPORT_GROUP_FIELDS];
};

struct OpeLedgerRow {
  uint32_t ledger_id;
  char mode[24];
  uint32_t currency, active, default_tier, position_tier, settlement_tier;
  uint64_t reserve_ttl_ns;
  int64_t max_txn_amount;
};

// A latency histogram as the snapshot holds it (bucket counts per upper bound, nanosecond total).
struct OpeHistogram {
  bool count_present, total_present;
  uint64_t count, ns_total;
  bool bucket_present[OPE_E2E_BUCKETS];
  uint64_t bucket[OPE_E2E_BUCKETS];
};

struct ScrapeState {
  bool have_snapshot;
  char node[128];
  char role[32];
  OpeRowValue rows[OPE_CATALOGUE_ENTRIES];

  // Families written between rows.
  bool reaped_present[2];  // resident, cold
  uint64_t reaped[2];
  bool abandoned_present[2];  // install, incomplete
  uint64_t abandoned[2];
  uint32_t digest_rows;
  OpeDigestRow digest[OPE_DIGEST_ROWS];
  OpeLedgerSlot ledger_slots[OPE_LEDGER_SLOTS];
  bool other_accepted_present;
  uint64_t other_accepted, other_rejected;
  bool ae_resets_present;
  uint64_t ae_resets[OPE_AE_RESET_REASONS];
  bool autotune_proposed_present;
  uint64_t autotune_proposed;
  OpePeer peers[OPE_PEER_SLOTS];
  OpeTlsCert tls;

  // Families written after the rows.
  OpeHistogram server_e2e, write_admitted, op_e2e[OPE_OP_CLASSES], wal_fsync, wal_pwrite, checkpoint;
  char build_version[64], build_commit[64], startup_phase[32];
  bool responses_read;
  uint64_t responses[OPE_OP_CLASSES][OPE_STATUS_LABELS];
  bool auth_present;
  uint64_t auth[OPE_AUTH_REASONS];
  bool export_groups_present;
  uint64_t export_groups_count, export_groups_stalled, export_generation_changes;
  uint64_t export_conflicts[OPE_EXPORT_CONFLICT_CODES];
  uint32_t export_group_rows;
  OpeExportGroupRow export_groups[OPE_EXPORT_GROUP_ROWS];
  bool ledgers_total_present;
  uint32_t ledger_rows;
  OpeLedgerRow ledgers[OPE_LEDGER_ROWS];
};

// Escaped cluster and node label values, shared by every sample of a scrape.
struct OpeLabels {
  char cluster[2 * 127 + 1];
  char node[2 * 127 + 1];
};

// Reads the values of one family group into state (doc is the snapshot text).
void ope_family_read(OpeFamilyMark family, const char* doc, ScrapeState* state);
// Writes one family group from state.
void ope_family_write(OpeFamilyMark family, const ScrapeState* state, const OpeLabels* labels, OpeOutput* out);

// The families after the rows: read all of them, then each section in its exposition place.
void ope_tail_read(const char* doc, ScrapeState* state);
void ope_write_latency_main(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out);
void ope_write_build_and_phase(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out);
void ope_write_latency_by_op(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out);
void ope_write_responses_and_auth(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out);
void ope_write_wal_and_checkpoint_latency(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out);
void ope_write_export_groups_and_ledgers(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out);
