// Fuzzes obrictl's digest-at-cut reply reader: byte 0 picks the output (bit 0: JSON) and whether the harness puts
// back the frame CRC first (bit 1: a mutated reply almost never keeps it, and the reader refuses it before the
// result printers run); the next 24 bytes are the reply header and the rest its payload (the header's length is
// set to the payload's, as the raw exchange only hands over whole frames). Invariants checked: the exit code is one
// the command documents, a printed result is one line of text per field or a JSON document that parses, and
// nothing is printed on standard output for a reply that is refused.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cluster/ledger_history_digest.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_wire.h"
#include "harness_support.h"
#include "programs/obrictl/obrictl_digest_cut.h"
#include "server/ledger_digest_cut.h"

namespace {

constexpr uint8_t SELECTOR_JSON = 0x1;
constexpr uint8_t SELECTOR_FIX_CRC = 0x2;

std::string frame(uint8_t selector, uint8_t type, const std::vector<uint8_t>& payload) {
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, type, 0, uint32_t(payload.size()), 0, 0, 0};
  uint8_t header[WIRE_HEADER_SIZE];
  wire_header_encode(&h, header);
  h.crc = wire_crc32(header, payload.data(), h.payload_len);
  wire_header_encode(&h, header);
  std::string out(1, char(selector));
  out.append(reinterpret_cast<const char*>(header), sizeof header);
  out.append(payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> result(uint32_t status) {
  std::vector<uint8_t> r(DIGEST_CUT_RESULT_SIZE, 0);
  put_u32le(r.data() + DIGEST_CUT_OFF_STATUS, status);
  put_u32le(r.data() + DIGEST_CUT_OFF_FLAGS, DIGEST_CUT_FLAG_CHAIN_VALID | DIGEST_CUT_FLAG_INSTALL_GAP);
  put_u64le(r.data() + DIGEST_CUT_OFF_SEQ, 77);
  put_u64le(r.data() + DIGEST_CUT_OFF_APPLIED_SEQ, 77);
  put_u32le(r.data() + DIGEST_CUT_OFF_NODE_ID, 2);
  put_u32le(r.data() + DIGEST_CUT_OFF_VERSION, DIGEST_CUT_VERSION);
  if (status != DIGEST_CUT_OK) return r;
  put_u32le(r.data() + DIGEST_CUT_OFF_BUCKET_COUNT, 3);
  put_u64le(r.data() + DIGEST_CUT_OFF_BUCKET_FIRST, 9);
  put_u32le(r.data() + DIGEST_CUT_OFF_INSTALL_GAP_COUNT, 2);
  for (uint32_t c = 0; c < DIGEST_CUT_COMPONENTS; c++) {
    HistoryDigest128 d{c + 1, 0x1000u + c, 0x2000u + c};
    ledger_digest128_put(r.data() + DIGEST_CUT_OFF_COMPONENTS + HISTORY_DIGEST_BYTES * c, &d);
  }
  for (uint32_t off :
       {DIGEST_CUT_OFF_BUCKETS_IDENTITY, DIGEST_CUT_OFF_BUCKETS_HISTORY, DIGEST_CUT_OFF_BUCKETS_IDEM_ALL})
    for (uint32_t k = 0; k < 3; k++) {
      HistoryDigest128 d{k + 1, off + k, k};
      ledger_digest128_put(r.data() + off + HISTORY_DIGEST_BYTES * k, &d);
    }
  for (uint32_t i = 0; i < 2; i++) {
    put_u64le(r.data() + DIGEST_CUT_OFF_GAP_LO + 8 * i, 10 * i);
    put_u64le(r.data() + DIGEST_CUT_OFF_GAP_HI + 8 * i, 10 * i + 4);
  }
  return r;
}

bool write_seeds(const std::string& dir) {
  std::vector<uint8_t> refused = {19, 0, 0, 0};
  const std::string text = "unknown message type";
  refused.insert(refused.end(), text.begin(), text.end());
  bool ok = fuzz::save_seed(dir, "ok_json", frame(SELECTOR_JSON | SELECTOR_FIX_CRC, MSG_REPLY_OK, result(0)));
  ok &= fuzz::save_seed(dir, "ok_text", frame(SELECTOR_FIX_CRC, MSG_REPLY_OK, result(0)));
  ok &= fuzz::save_seed(dir, "too_late", frame(SELECTOR_JSON, MSG_REPLY_OK, result(DIGEST_CUT_TOO_LATE)));
  ok &= fuzz::save_seed(dir, "refused", frame(0, MSG_REPLY_ERROR, refused));
  ok &= fuzz::save_seed(dir, "short", frame(SELECTOR_FIX_CRC, MSG_REPLY_OK, std::vector<uint8_t>(100, 1)));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t selector = data[0];
  uint8_t header[WIRE_HEADER_SIZE] = {};
  size_t header_bytes = size - 1 < WIRE_HEADER_SIZE ? size - 1 : WIRE_HEADER_SIZE;
  memcpy(header, data + 1, header_bytes);
  size_t payload_len = size - 1 - header_bytes;
  if (payload_len > obrictl::DC_REPLY_PAYLOAD_MAX) payload_len = obrictl::DC_REPLY_PAYLOAD_MAX;
  std::vector<uint8_t> payload(data + 1 + header_bytes, data + 1 + header_bytes + payload_len);
  put_u32le(header + WIRE_OFF_PAYLOAD_LEN, uint32_t(payload_len));
  if ((selector & SELECTOR_FIX_CRC) != 0)
    put_u32le(header + WIRE_OFF_CRC, wire_crc32(header, payload.data(), uint32_t(payload_len)));

  char* out_text = nullptr;
  size_t out_size = 0;
  char* err_text = nullptr;
  size_t err_size = 0;
  FILE* out = open_memstream(&out_text, &out_size);
  FILE* err = open_memstream(&err_text, &err_size);
  if (out == nullptr || err == nullptr) abort();
  bool json = (selector & SELECTOR_JSON) != 0;
  int code = obrictl::dc_report_reply(header, payload.data(), json, out, err);
  fclose(out);
  fclose(err);
  std::string printed(out_text, out_size);
  free(out_text);
  free(err_text);
  if (code != 0 && code != 1 && code != 3 && code != 4) abort();
  bool result_printed = code == 0 || code == 4;
  if (!result_printed && !printed.empty()) abort();
  if (result_printed) {
    if (printed.empty() || printed.back() != '\n') abort();
    if (json && !nlohmann::json::accept(printed)) abort();
    if (!json && printed.rfind("digest-at-cut seq=", 0) != 0) abort();
  }
  return 0;
}
