// The one temporary-directory helper of the test programs: a fresh mkdtemp directory under the system temporary
// directory ($TMPDIR, else /tmp), removed with everything in it when the helper goes. Test data never lands in
// the source or build tree. Used by every test folder's fixtures.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

struct TempDir {
  std::string path;
  // prefix names the directory ("wal" gives /tmp/wal-XXXXXX), so leftovers of a killed run say whose they are.
  explicit TempDir(const char* prefix = "obridb") {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec || base.empty()) base = "/tmp";
    std::string templ = (base / (std::string(prefix) + "-XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) == nullptr) abort();
    path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

}  // namespace test_support
