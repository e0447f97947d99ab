// Fuzzes obridb_backup's archive reader over the input as an archive file.
// Invariant checked: every path handed to the callback is safe and 1..4095 bytes; a read that succeeds handed over
// exactly the counted entries, their sizes add up to the counts it returns, and the writer's pieces given the same
// manifest and entries write the very bytes the reader consumed. Run by scripts/run-fuzz; seeds are archives the
// writer's pieces make.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "harness_support.h"
#include "programs/obridb_backup/backup_archive.h"

namespace {

using namespace obridb_backup;

struct SeenEntry {
  std::string path;
  uint32_t mode;
  std::string data;
  uint8_t digest[LEDGER_SHA3_256_BYTES];
};

// Reads the entry's data (the input file bounds it) and keeps it; a digest mismatch stops as verify would.
int keep_entry_cb(const char* path, uint32_t mode, uint64_t size, const uint8_t digest[LEDGER_SHA3_256_BYTES], int fd,
                  void* ctx) {
  size_t len = strlen(path);
  if (len < 1 || len > ARCHIVE_PATH_MAX_BYTES || !archive_path_is_safe(path)) abort();
  auto* seen = static_cast<std::vector<SeenEntry>*>(ctx);
  SeenEntry e{path, mode, std::string(), {}};
  memcpy(e.digest, digest, sizeof e.digest);
  uint8_t buf[8192];
  for (uint64_t left = size; left > 0;) {
    size_t n = left < sizeof buf ? size_t(left) : sizeof buf;
    if (read_all_fd(fd, buf, n) != 0) return 1;
    e.data.append(reinterpret_cast<char*>(buf), n);
    left -= n;
  }
  uint8_t actual[LEDGER_SHA3_256_BYTES];
  ledger_sha3_256(e.data.data(), e.data.size(), actual);
  if (memcmp(actual, digest, sizeof actual) != 0) return 1;
  seen->push_back(std::move(e));
  return 0;
}

// The archive the writer's pieces make of these parts (empty on failure).
std::string write_archive(const std::string& dir, const std::string& manifest, const std::vector<SeenEntry>& entries) {
  std::string path = dir + "/rewritten.obrib";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::string();
  uint64_t total = 0;
  for (const SeenEntry& e : entries)
    total += e.data.size();
  bool ok = archive_write_header(fd, manifest.data(), manifest.size(), entries.size(), total) == 0;
  for (const SeenEntry& e : entries) {
    ok = ok && archive_write_entry_header(fd, e.path.c_str(), e.mode, e.data.size(), e.digest) == 0 &&
         write_all_fd(fd, e.data.data(), e.data.size()) == 0;
  }
  close(fd);
  return ok ? fuzz::read_file(path) : std::string();
}

SeenEntry seed_entry(const char* path, uint32_t mode, const std::string& data) {
  SeenEntry e{path, mode, data, {}};
  ledger_sha3_256(data.data(), data.size(), e.digest);
  return e;
}

bool write_seeds(const std::string& dir) {
  std::string scratch = fuzz::fresh_dir("seeds");
  StrBuilder sb;
  BackupManifestInfo info{"cold_full", 1767139200, "/var/lib/obridb", true, false, false, nullptr, 0, 0, 0};
  if (archive_manifest_build(&sb, &info, nullptr) != 0) return false;
  std::string manifest(sb.data, sb.len);
  sb_free(&sb);
  std::vector<SeenEntry> entries = {seed_entry("state_snapshot.dat", 0644, std::string(300, 's')),
                                    seed_entry("wal/lane0/00000001.seg", 0600, "frame"),
                                    seed_entry("__obridb_ext__/meta/cluster_commit.meta", 0600, "")};
  bool ok = fuzz::save_seed(dir, "empty", write_archive(scratch, manifest, {}));
  ok &= fuzz::save_seed(dir, "three", write_archive(scratch, manifest, entries));
  ok &= fuzz::save_seed(dir, "loose_manifest", write_archive(scratch, "obridb-single-file-backup-v1", entries));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dir = fuzz::fresh_dir("archive");
  std::string path = dir + "/in.obrib";
  if (!fuzz::write_file(path, data, size)) abort();
  std::vector<SeenEntry> seen;
  char* manifest = nullptr;
  uint64_t manifest_len = 0;
  ArchiveCounts counts{};
  if (read_archive(path.c_str(), &manifest, &manifest_len, &counts, keep_entry_cb, &seen) != 0) {
    if (manifest != nullptr) abort();  // a failed read hands nothing over
    return 0;
  }
  if (manifest == nullptr || manifest[manifest_len] != 0 || counts.file_count != seen.size()) abort();
  uint64_t total = 0;
  for (const SeenEntry& e : seen)
    total += e.data.size();
  if (counts.total_bytes != total) abort();
  std::string rewritten = write_archive(dir, std::string(manifest, manifest_len), seen);
  free(manifest);
  if (rewritten.empty() || rewritten.size() > size || memcmp(rewritten.data(), data, rewritten.size()) != 0) abort();
  return 0;
}
