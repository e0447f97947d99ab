// Fuzzes the control fabric's HELLO decoder: the first 16 bytes any host that reaches the heartbeat port sends.
// Input: bytes 0..3 the own node id (little-endian), the rest what the handshake read. Oracle: a shorter read is
// refused for its length, an accepted HELLO has the length 12, the magic, version and type, names a node below the
// own id and is what the encoder writes for that id (the two padding bytes aside); every refusal that discards a
// connection has its text, and the decoder reads nothing past the bytes given. Seeds come from the encoder.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"

namespace {

std::string input_of(uint32_t self_id, const std::vector<uint8_t>& bytes) {
  std::string out(4, '\0');
  put_u32le(reinterpret_cast<uint8_t*>(out.data()), self_id);
  out.append(bytes.begin(), bytes.end());
  return out;
}

std::vector<uint8_t> hello_of(uint32_t node_id) {
  std::vector<uint8_t> b(CLUSTER_TCP_HELLO_WIRE);
  cluster_tcp_hello_encode(b.data(), node_id);
  return b;
}

bool write_seeds(const std::string& dir) {
  bool ok = fuzz::save_seed(dir, "lower", input_of(5, hello_of(2)));
  ok &= fuzz::save_seed(dir, "equal", input_of(5, hello_of(5)));
  ok &= fuzz::save_seed(dir, "higher", input_of(5, hello_of(7)));
  ok &= fuzz::save_seed(dir, "max_id", input_of(0xFFFFFFFFu, hello_of(0xFFFFFFFEu)));
  std::vector<uint8_t> cut = hello_of(2);
  cut.resize(9);
  ok &= fuzz::save_seed(dir, "cut_body", input_of(5, cut));
  cut.resize(2);
  ok &= fuzz::save_seed(dir, "cut_length", input_of(5, cut));
  std::vector<uint8_t> with_frame = hello_of(3);
  with_frame.insert(with_frame.end(), {0, 0, 0, 4, 1, 2, 3, 4});  // a first frame right behind it
  ok &= fuzz::save_seed(dir, "with_frame", input_of(9, with_frame));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 4 + 64) return 0;
  const uint32_t self_id = get_u32le(data);
  // An exact-size copy, so ASan sees any read past the end.
  std::vector<uint8_t> bytes(data + 4, data + size);
  const uint8_t* at = bytes.empty() ? nullptr : bytes.data();
  uint32_t node_id = 0xDEADBEEF;
  ClusterTcpHelloResult result = cluster_tcp_hello_decode(at, bytes.size(), self_id, &node_id);
  uint32_t again_id = 0;
  if (cluster_tcp_hello_decode(at, bytes.size(), self_id, &again_id) != result || again_id != node_id) abort();
  if ((bytes.size() < 4) != (result == CLUSTER_TCP_HELLO_SHORT_LENGTH)) abort();
  const bool discards = result == CLUSTER_TCP_HELLO_SHORT_LENGTH || result == CLUSTER_TCP_HELLO_LENGTH_MISMATCH ||
                        result == CLUSTER_TCP_HELLO_SHORT_BODY || result == CLUSTER_TCP_HELLO_BAD_MAGIC;
  if (discards != (cluster_tcp_hello_result_text(result) != nullptr)) abort();
  if (!discards && result != CLUSTER_TCP_HELLO_OK && result != CLUSTER_TCP_HELLO_NOT_LOWER) abort();
  if (discards) {
    if (node_id != 0) abort();
    return 0;
  }
  // A HELLO that parsed: the encoder's bytes for that id, whatever the padding held.
  if (bytes.size() < CLUSTER_TCP_HELLO_WIRE) abort();
  if ((result == CLUSTER_TCP_HELLO_OK) != (node_id < self_id)) abort();
  uint8_t expect[CLUSTER_TCP_HELLO_WIRE];
  cluster_tcp_hello_encode(expect, node_id);
  expect[10] = bytes[10];
  expect[11] = bytes[11];
  if (memcmp(expect, bytes.data(), CLUSTER_TCP_HELLO_WIRE) != 0) abort();
  return 0;
}
