// History digests: a two-lane streaming hash per item (xxHash64's primes), summed into a HistoryDigest128, and
// the bucket geometry of a seq range. Invariant: every field is fed as a zero-extended little-endian word, so a
// digest depends only on the named fields, never on node-local bytes or the CRC.
#include "cluster/ledger_history_digest.h"

#include <stdio.h>

#include "foundation/ledger_endian.h"

namespace {

// Hashes one item at a time by seeding two lanes, passing each word through both, then scrambling
// the lanes and adding them to a digest with wrapping addition. Addition makes the order of items
// irrelevant, but within an item the order of words changes the hash, so nodes that compare
// digests must feed the same fields in the same order. The bucket functions share one geometry
// (shift, first, count), computed from the range and then used to map a bucket to its seqs or a
// seq to its bucket.
constexpr uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t P3 = 0x165667B19E3779F9ULL;
constexpr uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t P5 = 0x27D4EB2F165667C5ULL;
constexpr uint64_t FOLD_K = 0x3c6ef372fe94f82bULL;

using RecordHash = HistoryItemHash;

// r must stay within 1 to 63, since a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

void feed_word(RecordHash* h, uint64_t w) {
  h->lane_a = rotl(h->lane_a + w * P2, 31) * P1;
  h->lane_b = P5 + rotl(h->lane_b ^ rotl(w * P3, 27), 29) * P4;
  h->length += 8;
}

// Every complete 8-byte group, then one tail word of the rest XOR (n mod 8) << 56: always one word more.
void feed_bytes(RecordHash* h, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    feed_word(h, get_u64le(b + i));
  uint64_t tail = 0;
  for (size_t j = 0; i + j < n; j++)
    tail |= uint64_t(b[i + j]) << (8 * j);
  // At most 7 bytes are left, so they fill bits 0 to 55 and the count in the top byte never
  // overlaps them. For n = 11 one group is fed, then bytes 8 to 10 with 3 on top; n = 0 feeds a
  // single zero word.
  feed_word(h, tail ^ (uint64_t(n % 8) << 56));
}

// Each step is invertible (the multipliers are odd), so different lane values never merge here.
uint64_t aval(uint64_t x) {
  x ^= x >> 33;
  x *= P2;
  x ^= x >> 29;
  x *= P3;
  x ^= x >> 32;
  return x;
}

void finish_and_fold(HistoryDigest128* digest, const RecordHash* h) {
  // Sums, unlike XOR, do not let an item folded twice cancel itself out.
  digest->count += 1;
  digest->sum_a += aval(h->lane_a ^ h->length);
  digest->sum_b += aval(h->lane_b + FOLD_K + h->length * P1);
}

}  // namespace

void ledger_history_item_begin(HistoryItemHash* h, uint64_t seed_a, uint64_t seed_b) { *h = {seed_a, seed_b, 0}; }
void ledger_history_item_word(HistoryItemHash* h, uint64_t w) { feed_word(h, w); }
void ledger_history_item_bytes(HistoryItemHash* h, const uint8_t* b, size_t n) { feed_bytes(h, b, n); }
void ledger_history_item_fold(HistoryDigest128* digest, const HistoryItemHash* h) { finish_and_fold(digest, h); }

// Equals folding both sets into one digest; an item present in both parts counts twice.
void ledger_digest128_add(HistoryDigest128* sum, const HistoryDigest128* part) {
  sum->count += part->count;
  sum->sum_a += part->sum_a;
  sum->sum_b += part->sum_b;
}

int ledger_digest128_equal(const HistoryDigest128* a, const HistoryDigest128* b) {
  return a->count == b->count && a->sum_a == b->sum_a && a->sum_b == b->sum_b;
}

void ledger_history_rec_fold(HistoryDigest128* digest, const uint8_t* r) {
  RecordHash h{0xdd21c55839dd26efULL, 0x69e442398442bcbcULL, 0};
  feed_bytes(&h, r, 32);
  // Bytes 92 to 95, 141 to 143, 192 to 227 and 240 onward are never fed, so records that differ
  // only there hash alike.
  const uint64_t identity_words[] = {r[100],
                                     r[140],
                                     get_u64le(r + 80),
                                     get_u32le(r + 88),
                                     get_u32le(r + 228),
                                     get_u64le(r + 32),
                                     get_u64le(r + 40),
                                     get_u64le(r + 48),
                                     get_u64le(r + 56),
                                     get_u64le(r + 64),
                                     get_u32le(r + 232)};
  for (uint64_t w : identity_words)
    feed_word(&h, w);
  // The clamp keeps the read within bytes 102 to 138, just before the length byte: a stored length
  // of 200 is read as 37.
  size_t txn_id_len = r[139] > 37 ? 37 : r[139];
  feed_bytes(&h, r + 102, txn_id_len);
  const uint64_t outcome_words[] = {get_u32le(r + 96),  r[101],
                                    get_u32le(r + 236), get_u64le(r + 72),
                                    get_u64le(r + 144), get_u64le(r + 152),
                                    get_u64le(r + 160), get_u64le(r + 168),
                                    get_u64le(r + 176), get_u64le(r + 184)};
  for (uint64_t w : outcome_words)
    feed_word(&h, w);
  finish_and_fold(digest, &h);
}

void ledger_account_event_fold(HistoryDigest128* digest, const uint8_t* e, uint64_t seq, uint32_t position,
                               uint32_t flags) {
  RecordHash h{0xe5f2f35c06d66fcaULL, 0x478b9e3e8f106a11ULL, 0};
  const bool skip_first = (flags & ACCOUNT_EVENT_FOLD_SKIP_FIRST_WORD) != 0;
  feed_word(&h, seq);
  feed_word(&h, position);
  if (!skip_first) feed_word(&h, get_u64le(e));
  // Marks whether the first word was left out, so the two forms feed different words.
  feed_word(&h, skip_first ? 1 : 0);
  feed_word(&h, get_u32le(e + 8));
  feed_word(&h, get_u32le(e + 12));
  for (size_t off = 16; off <= 56; off += 8)
    feed_word(&h, get_u64le(e + off));
  // When e[74] is 0 the word at 64 is ignored, whatever it holds.
  if (e[74] != 0) feed_word(&h, get_u64le(e + 64));
  feed_word(&h, e[74]);
  feed_word(&h, e[72]);
  feed_word(&h, e[73]);
  // With both optional words 16 are fed, 16 x 8 = 128; with neither, the running length would be
  // 112.
  h.length = 128;  // the optional words do not change the length term
  finish_and_fold(digest, &h);
}

void ledger_digest128_put(uint8_t* out, const HistoryDigest128* digest) {
  put_u64le(out, digest->count);
  put_u64le(out + 8, digest->sum_a);
  put_u64le(out + 16, digest->sum_b);
}

HistoryDigest128 ledger_digest128_get(const uint8_t* in) {
  return HistoryDigest128{get_u64le(in), get_u64le(in + 8), get_u64le(in + 16)};
}

void ledger_digest128_hex(const HistoryDigest128* digest, char* out) {
  // The count is not printed, so digests that differ only in count give the same text.
  snprintf(out, 33, "%016llx%016llx", (unsigned long long)digest->sum_b, (unsigned long long)digest->sum_a);
}

void ledger_history_bucket_geometry(uint64_t lo, uint64_t hi, uint32_t* shift_out, uint64_t* first_out,
                                    uint32_t* count_out) {
  *shift_out = 0;
  *first_out = 0;
  *count_out = 0;
  if (lo >= hi) return;
  uint32_t shift = 0;
  // Takes the smallest shift that fits 64 buckets. For (0, 1000], shift 3 gives 126 and shift 4
  // gives 63, so first is 0 and count 63. Shift 58 fits any range.
  for (; shift < 63; shift++)
    if ((hi >> shift) - ((lo + 1) >> shift) + 1 <= 64) break;
  *shift_out = shift;
  *first_out = (lo + 1) >> shift;
  *count_out = uint32_t((hi >> shift) - *first_out + 1);
}

int ledger_history_bucket_range(uint64_t lo, uint64_t hi, uint32_t k, uint64_t* lo_out, uint64_t* hi_out) {
  uint32_t shift, count;
  uint64_t first;
  ledger_history_bucket_geometry(lo, hi, &shift, &first, &count);
  if (lo >= hi || k >= count) return -1;
  uint64_t start = (first + k) << shift;
  // Edges are multiples of 1 << shift, then clipped to the range: in (0, 1000] bucket 62 spans 992
  // to 1007 and comes back as (991, 1000]. At the top of the 64-bit range the shifted value wraps
  // to 0 and the subtraction gives all ones, which still clips to hi.
  uint64_t end = ((first + k + 1) << shift) - 1;
  *lo_out = (start > lo + 1 ? start : lo + 1) - 1;
  *hi_out = end < hi ? end : hi;
  return 0;
}

int ledger_history_bucket_of(uint64_t s, uint32_t shift, uint64_t first, uint32_t count) {
  uint64_t b = s >> shift;
  // Tests the bucket, not the range: in the geometry of (0, 1000], seq 1005 still maps to bucket
  // 62.
  if (b < first || b - first >= count) return -1;
  return int(b - first);
}
