// Shared by the program tests: a whole file written or read back, standard error captured into a temporary file,
// and a program binary run to its end with its output captured.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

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

struct ProgramRun {
  int code = -1;  // exit code, 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs the program at path with args and extra environment ("NAME=value"), standard input from stdin_path (or
// /dev/null), its output and errors captured; killed after bound_ms.
inline ProgramRun run_program(const char* path, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& stdin_path, int bound_ms) {
  test_support::TempDir dir("program-run");
  std::string out_path = dir.file("out"), err_path = dir.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const std::string& e : env)
      putenv(strdup(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(path)};
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path, argv.data());
    _exit(127);
  }
  ProgramRun r;
  for (int waited_ms = 0; waited_ms < bound_ms && r.code == -1; waited_ms += 10) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      usleep(10000);
    }
  }
  if (r.code == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace programtest
