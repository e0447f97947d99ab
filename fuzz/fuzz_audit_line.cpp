// Fuzzes the audit line parsers: the verifier's whole-record parse (audit_record_parse) and head recovery's
// reading of seq and this_hash (audit_record_head); the input is one line without its newline.
// Oracles: a line the verifier accepts is also one head recovery reads, with the same seq and hash; formatting the
// parsed record and parsing that again gives the same line once more (escaping is stable after one round).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "harness_support.h"
#include "security/ledger_audit.h"

namespace {

bool write_seeds(const std::string& dir) {
  // Lines written by the log itself: plain, with escapes and control bytes, and at the texts' cut.
  std::string path = fuzz::fresh_dir("seeds") + "/audit.log";
  AuditLogState log;
  char err[256];
  if (audit_log_open(&log, path.c_str(), 0, 0, err, sizeof(err)) != 0) return false;
  const uint8_t payload[] = {1, 2, 3};
  std::string quotes(300, '"');
  bool ok = audit_log_append(&log, 0, "alice", "admin", "127.0.0.1:9000", 9, payload, 3, 0) == 0 &&
            audit_log_append(&log, 1, "a\"b\\c\n\x01\x7f\xc3\xa9", "read_only", "[::1]:1", 255, nullptr, 0, -5) == 0 &&
            audit_log_append(&log, UINT64_MAX, quotes.c_str(), "", "", 0, nullptr, 0, INT32_MIN) == 0;
  audit_log_close(&log);
  std::string text = fuzz::read_file(path);
  size_t start = 0;
  for (int i = 0; ok && start < text.size(); i++) {
    size_t end = text.find('\n', start);
    ok &= fuzz::save_seed(dir, "line_" + std::to_string(i), text.substr(start, end - start));
    start = end + 1;
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* line = reinterpret_cast<const char*>(data);
  uint64_t head_seq = 0;
  uint8_t head_hash[AUDIT_HEAD_HASH_BYTES];
  int head_rc = audit_record_head(line, size, &head_seq, head_hash);
  AuditRecord rec;
  if (audit_record_parse(line, size, &rec) != 0) return 0;
  if (head_rc != 0 || head_seq != rec.seq || memcmp(head_hash, rec.this_hash, sizeof(head_hash)) != 0) abort();
  char first[AUDIT_READ_LINE_MAX + 1], second[AUDIT_READ_LINE_MAX + 1];
  size_t first_len = audit_record_format(&rec, first, sizeof(first));
  if (first_len == 0) return 0;  // escaped texts past the buffer: nothing to compare
  AuditRecord again;
  if (audit_record_parse(first, first_len - 1, &again) != 0) abort();
  size_t second_len = audit_record_format(&again, second, sizeof(second));
  if (second_len != first_len || memcmp(first, second, first_len) != 0) abort();
  return 0;
}
