// Fuzzes the chain lookup and chain repair decoders a peer's bytes reach: both requests (follower) and both
// replies (leader). Byte 0 (mod 4) picks the message: 0 lookup, 1 lookup reply, 2 repair, 3 repair reply.
// Oracle: a decoder succeeds exactly for the sizes its message allows (requests exact, replies at least their
// size), and what it decoded encodes back to the same fields and, for the fixed part, the same bytes. Seeds come
// from the encoders.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "harness_support.h"

namespace {

enum Kind : uint8_t { LOOKUP = 0, LOOKUP_REPLY = 1, REPAIR = 2, REPAIR_REPLY = 3 };

std::string as_string(uint8_t kind, const uint8_t* bytes, size_t n) {
  std::string out(1, char(kind));
  out.append(reinterpret_cast<const char*>(bytes), n);
  return out;
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  WireChainLookup lookup{3, 77};
  uint8_t a[WIRE_CHAIN_LOOKUP_SIZE];
  cluster_chain_lookup_encode(&lookup, a);
  ok &= fuzz::save_seed(dir, "lookup", as_string(LOOKUP, a, sizeof(a)));
  WireChainLookupReply lr{1, 1, 77, 70, {}};
  for (uint32_t i = 0; i < CHAIN_HASH_BYTES; i++)
    lr.head[i] = uint8_t(i * 7);
  uint8_t b[WIRE_CHAIN_LOOKUP_REPLY_SIZE];
  cluster_chain_lookup_reply_encode(&lr, b);
  ok &= fuzz::save_seed(dir, "lookup_reply", as_string(LOOKUP_REPLY, b, sizeof(b)));
  WireChainRepair repair{0, 1, 5, 40, 30, {}, {}};
  for (uint32_t i = 0; i < CHAIN_HASH_BYTES; i++) {
    repair.prev_head[i] = uint8_t(i);
    repair.seen_head[i] = uint8_t(255 - i);
  }
  uint8_t c[WIRE_CHAIN_REPAIR_SIZE];
  cluster_chain_repair_encode(&repair, c);
  ok &= fuzz::save_seed(dir, "repair", as_string(REPAIR, c, sizeof(c)));
  WireChainRepairReply rr{1, 0, 0, 40, 30, 39};
  uint8_t d[WIRE_CHAIN_REPAIR_REPLY_SIZE];
  cluster_chain_repair_reply_encode(&rr, d);
  ok &= fuzz::save_seed(dir, "repair_reply", as_string(REPAIR_REPLY, d, sizeof(d)));
  return ok;
}

// One message: the decoder succeeds exactly for the sizes allowed (exact, or at least size), and what it decoded
// encodes back to the bytes it came from, except the zero padding [pad_at, pad_at + pad_len).
template <typename T>
void round_trip(const uint8_t* p, uint32_t n, uint32_t size, bool exact, int (*decode)(const uint8_t*, uint32_t, T*),
                void (*encode)(const T*, uint8_t*), uint32_t pad_at, uint32_t pad_len) {
  T decoded;
  int rc = decode(p, n, &decoded);
  if ((rc == 0) != (exact ? n == size : n >= size)) abort();
  if (rc != 0) return;
  std::vector<uint8_t> again(size);
  encode(&decoded, again.data());
  for (uint32_t i = 0; i < size; i++)
    if ((i < pad_at || i >= pad_at + pad_len) && p[i] != again[i]) abort();
}

void check(uint8_t kind, const std::vector<uint8_t>& body) {
  const uint8_t* p = body.empty() ? nullptr : body.data();
  uint32_t n = uint32_t(body.size());
  switch (kind) {
    case LOOKUP:
      return round_trip<WireChainLookup>(p, n, WIRE_CHAIN_LOOKUP_SIZE, true, cluster_chain_lookup_decode,
                                         cluster_chain_lookup_encode, 4, 4);
    case LOOKUP_REPLY:
      return round_trip<WireChainLookupReply>(p, n, WIRE_CHAIN_LOOKUP_REPLY_SIZE, false,
                                              cluster_chain_lookup_reply_decode, cluster_chain_lookup_reply_encode, 2,
                                              6);
    case REPAIR:
      return round_trip<WireChainRepair>(p, n, WIRE_CHAIN_REPAIR_SIZE, true, cluster_chain_repair_decode,
                                         cluster_chain_repair_encode, 0, 0);
    default:
      return round_trip<WireChainRepairReply>(p, n, WIRE_CHAIN_REPAIR_REPLY_SIZE, false,
                                              cluster_chain_repair_reply_decode, cluster_chain_repair_reply_encode, 3,
                                              5);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  // An exact-size copy, so ASan sees any read past the end.
  std::vector<uint8_t> bytes(data + 1, data + size);
  check(uint8_t(data[0] % 4), bytes);
  return 0;
}
