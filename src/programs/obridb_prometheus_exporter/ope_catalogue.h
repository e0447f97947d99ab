// The scalar metric catalogue: one row per plain metric (name, snapshot key, type, reader, help) and marker rows
// where a labelled family stands, in output order. Invariant: the table's order is the exposition's order; it
// holds exactly OPE_SCALAR_ROWS metric rows. Walked by the scrape's read and write loops; read by the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum OpeMetricType : uint8_t { OPE_GAUGE, OPE_COUNTER };

// How a row's value is read and written.
enum OpeRowKind : uint8_t {
  OPE_ROW_U64,         // json_get_u64, "%llu"
  OPE_ROW_BOOL,        // json_get_bool_as_u64, "%llu"
  OPE_ROW_LO32,        // low 32 bits of the u64
  OPE_ROW_HI32,        // high 32 bits of the u64
  OPE_ROW_LAG,         // key minus key2, 0 when key2 is not below key
  OPE_ROW_I64,         // json_get_i64, "%lld"
  OPE_ROW_NS_SECONDS,  // u64 nanoseconds / 1e9, "%.9g"
  OPE_ROW_DOUBLE,      // json_get_double, "%.9g"
  OPE_ROW_MS_TO_S,     // u64 milliseconds / 1000 (integer)
  OPE_ROW_SUM,         // key plus key2
  OPE_ROW_FAMILY,      // not a row: a labelled family stands here
};

// The labelled families written between rows.
enum OpeFamilyMark : uint8_t {
  OPE_FAMILY_NONE,
  OPE_FAMILY_DEAD_HOLD_REAPS,
  OPE_FAMILY_DIGEST_BUCKETS,
  OPE_FAMILY_LEDGER_TRANSFERS,
  OPE_FAMILY_AE_PIPE_RESETS,
  OPE_FAMILY_AUTOTUNE_PROPOSED,
  OPE_FAMILY_PEERS,
  OPE_FAMILY_TLS_CERT,
};

struct OpeRow {
  const char* name;  // null on a family marker
  const char* key;
  const char* key2;  // the second key of OPE_ROW_LAG and OPE_ROW_SUM
  OpeMetricType type;
  OpeRowKind kind;
  OpeFamilyMark family;
  const char* help;
};

constexpr size_t OPE_SCALAR_ROWS = 752;
constexpr size_t OPE_FAMILY_MARKS = 7;
constexpr size_t OPE_CATALOGUE_ENTRIES = OPE_SCALAR_ROWS + OPE_FAMILY_MARKS;
extern const OpeRow OPE_CATALOGUE[OPE_CATALOGUE_ENTRIES];
