// The kinds of metadata frame records: the wire message id of the request that made the change. Apply decodes and
// applies every kind; the engine core writes its own account changes as kinds 31 and 64.
#pragma once

#include <stdint.h>

enum MetadataKind : uint32_t {
  META_KIND_ACCOUNT_CREATE = 1,
  META_KIND_ACCOUNT_UPDATE = 31,
  META_KIND_LEDGER_CREATE = 33,
  META_KIND_LEDGER_ADD_SOURCE = 36,
  META_KIND_LEDGER_REMOVE_SOURCE = 37,
  META_KIND_LEDGER_SET_EXPIRY = 39,
  META_KIND_LEDGER_SET_MAX_AMOUNT = 40,
  META_KIND_SOURCE_CREATE = 48,
  META_KIND_SOURCE_SET_ACTIVE = 51,
  META_KIND_ACCOUNT_SET_ACTIVE = 64,
  META_KIND_ACCOUNT_BATCH = 65,
  META_KIND_CURRENCY_CREATE = 80,
  META_KIND_CURRENCY_SET_ACTIVE = 83,
  META_KIND_CURRENCY_ENFORCEMENT = 84,
  META_KIND_FEATURE_ACTIVATE = 85,
  META_KIND_HISTORY_PURGE = 86,
  META_KIND_EXPORT_LEASE_OWNER = 87,
};
