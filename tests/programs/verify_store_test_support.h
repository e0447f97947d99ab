// Shared by the store verifier's tests: running the obridb_verify_store binary with its own temporary directory,
// and the digest of every file of a tree, to prove a run left the real directories as they were.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cluster/ledger_data_dir_lock.h"
#include "programs/backup_test_support.h"
#include "programs/programs_test_support.h"
#include "support/test_temp_dir.h"

namespace verifytest {

using VerifyRun = backuptest::ToolRun;

// Runs obridb_verify_store with args and TMPDIR=tmpdir (where its scratch copy goes); bounded.
inline VerifyRun run_verifier(const std::vector<std::string>& args, const std::string& tmpdir) {
  return backuptest::run_binary(OBRIDB_VERIFY_STORE_PATH, args, {"TMPDIR=" + tmpdir});
}

// SHA-256 of a file's bytes as hex; "unreadable" when it cannot be opened.
inline std::string file_digest(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0)
    EVP_DigestUpdate(ctx, buf.data(), size_t(n));
  close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* HEX = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; i++) {
    hex.push_back(HEX[md[i] >> 4]);
    hex.push_back(HEX[md[i] & 15]);
  }
  return hex;
}

// Every entry below dir: a regular file with its digest, anything else with its kind. The data-directory lock
// file is left out: it names its last holder, and holding the lock while the store is copied is the point.
inline std::map<std::string, std::string> tree_digests(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.path().filename() == DATA_DIR_LOCK_FILE_NAME) continue;
    if (e.is_symlink()) {
      tree[rel] = "symlink";
    } else if (e.is_regular_file()) {
      tree[rel] = file_digest(e.path());
    } else {
      tree[rel] = e.is_directory() ? "dir" : "other";
    }
  }
  return tree;
}

// The names directly inside dir.
inline std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

}  // namespace verifytest
