// Shared by the daemon's and obrictl's tests: a whole file written or read back, and standard error captured
// into a temporary file.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "support/test_temp_dir.h"

namespace programtest {

// A whole file's bytes; empty when it cannot be opened.
inline std::string slurp(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return std::string();
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  fclose(f);
  return out;
}

// Replaces path with bytes; a file that cannot be opened fails the test.
inline void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Standard error redirected into a temporary file for the life of the object.
struct StderrCapture {
  test_support::TempDir dir{"stderr-capture"};
  std::string path = dir.file("stderr.txt");
  int saved = -1;
  StderrCapture() {
    fflush(stderr);
    saved = dup(2);
    FILE* f = fopen(path.c_str(), "w");
    dup2(fileno(f), 2);
    fclose(f);
  }
  std::string text() {
    fflush(stderr);
    return slurp(path);
  }
  ~StderrCapture() {
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
  }
};

}  // namespace programtest
