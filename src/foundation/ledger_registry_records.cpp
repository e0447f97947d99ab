// Field-by-field codecs of the registry records' file forms.
// Invariant: encode then decode gives the record back byte for byte; reserved bytes are carried as received.
// Callers: the registry files' save and load, the snapshot's registry section, tests.
#include "foundation/ledger_registry_records.h"

#include <string.h>

#include "foundation/ledger_endian.h"

// Converts four registry records between structs and fixed little-endian byte arrays. Each encoder
// has a decoder that reads the same offsets, and it fills its whole array, so the output buffer
// needs no clearing first. Multi-byte integers go through the put and get helpers, while character
// and reserved arrays are copied raw. Decoders only move bytes and leave judging the values to
// their callers.
static_assert(sizeof(LedgerRecord) == LEDGER_RECORD_SIZE);
static_assert(sizeof(SourceRecord) == SOURCE_RECORD_SIZE);
static_assert(sizeof(SourceAllowPair) == SOURCE_ALLOW_PAIR_SIZE);
static_assert(sizeof(CurrencyRecord) == CURRENCY_RECORD_SIZE);

// The fields up to settlement_tier fill bytes 0 to 15, the LEDGER_RECORD_IDENTITY_SIZE prefix, so
// created_at and what follows must stay at offset 16 or above.
void ledger_record_encode(const LedgerRecord* r, uint8_t out[LEDGER_RECORD_SIZE]) {
  put_u32le(out + 0, r->ledger_id);
  put_u32le(out + 4, r->currency);
  out[8] = r->mode;
  out[9] = r->active;
  put_u16le(out + 10, r->default_tier);
  put_u16le(out + 12, r->position_tier);
  put_u16le(out + 14, r->settlement_tier);
  put_u32le(out + 16, r->created_at);
  put_u32le(out + 20, r->reserved);
  put_u64le(out + 24, r->reserve_ttl_ns);
  // The sign travels as a two's complement bit pattern: -1 is written as eight 0xFF bytes, and the
  // cast in ledger_record_decode turns them back into -1.
  put_u64le(out + 32, uint64_t(r->max_amount));
}

void ledger_record_decode(const uint8_t in[LEDGER_RECORD_SIZE], LedgerRecord* r) {
  r->ledger_id = get_u32le(in + 0);
  r->currency = get_u32le(in + 4);
  r->mode = in[8];
  r->active = in[9];
  r->default_tier = get_u16le(in + 10);
  r->position_tier = get_u16le(in + 12);
  r->settlement_tier = get_u16le(in + 14);
  r->created_at = get_u32le(in + 16);
  r->reserved = get_u32le(in + 20);
  r->reserve_ttl_ns = get_u64le(in + 24);
  r->max_amount = int64_t(get_u64le(in + 32));
}

void source_record_encode(const SourceRecord* r, uint8_t out[SOURCE_RECORD_SIZE]) {
  put_u32le(out + 0, r->numeric);
  // All 36 bytes are copied, including those after the NUL, so equal codes give equal file bytes
  // only if their unused tails match.
  memcpy(out + 4, r->alpha, SOURCE_ALPHA_SIZE);
  out[40] = r->active;
  memcpy(out + 41, r->reserved1, sizeof r->reserved1);
  put_u32le(out + 44, r->created_at);
  memcpy(out + 48, r->reserved2, sizeof r->reserved2);
}

void source_record_decode(const uint8_t in[SOURCE_RECORD_SIZE], SourceRecord* r) {
  r->numeric = get_u32le(in + 0);
  memcpy(r->alpha, in + 4, SOURCE_ALPHA_SIZE);
  r->active = in[40];
  memcpy(r->reserved1, in + 41, sizeof r->reserved1);
  r->created_at = get_u32le(in + 44);
  memcpy(r->reserved2, in + 48, sizeof r->reserved2);
}

// Ledger 1 with source 2 becomes 01 00 00 00 02 00 00 00.
void source_allow_pair_encode(const SourceAllowPair* pair, uint8_t out[SOURCE_ALLOW_PAIR_SIZE]) {
  put_u32le(out, pair->ledger_id);
  put_u32le(out + 4, pair->numeric);
}

void source_allow_pair_decode(const uint8_t in[SOURCE_ALLOW_PAIR_SIZE], SourceAllowPair* pair) {
  pair->ledger_id = get_u32le(in);
  pair->numeric = get_u32le(in + 4);
}

// The offsets leave no gap: reserved1 runs from 10 to name at 16, name's 40 bytes reach created_at
// at 56, and reserved2 ends the record at 64.
void currency_record_encode(const CurrencyRecord* r, uint8_t out[CURRENCY_RECORD_SIZE]) {
  put_u32le(out + 0, r->numeric);
  memcpy(out + 4, r->alpha, CURRENCY_ALPHA_SIZE);
  out[8] = r->scale;
  out[9] = r->active;
  memcpy(out + 10, r->reserved1, sizeof r->reserved1);
  memcpy(out + 16, r->name, CURRENCY_NAME_SIZE);
  put_u32le(out + 56, r->created_at);
  memcpy(out + 60, r->reserved2, sizeof r->reserved2);
}

void currency_record_decode(const uint8_t in[CURRENCY_RECORD_SIZE], CurrencyRecord* r) {
  r->numeric = get_u32le(in + 0);
  memcpy(r->alpha, in + 4, CURRENCY_ALPHA_SIZE);
  r->scale = in[8];
  r->active = in[9];
  memcpy(r->reserved1, in + 10, sizeof r->reserved1);
  memcpy(r->name, in + 16, CURRENCY_NAME_SIZE);
  r->created_at = get_u32le(in + 56);
  memcpy(r->reserved2, in + 60, sizeof r->reserved2);
}
