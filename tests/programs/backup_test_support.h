// Running the obridb_backup binary from a test, and what a restore may leave beside its target.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "programs/programs_test_support.h"
#include "support/test_temp_dir.h"

namespace backuptest {

using test_support::TempDir;

struct ToolRun {
  int code = -1;  // exit code, 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs the program at path with args (and extra environment), standard input from stdin_path (or /dev/null);
// bounded.
inline ToolRun run_binary(const char* path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}, const std::string& stdin_path = "") {
  TempDir dir("backup-run");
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
  ToolRun r;
  for (int i = 0; i < 6000 && r.code == -1; i++) {  // 60 s at most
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
  r.out = programtest::slurp(out_path);
  r.err = programtest::slurp(err_path);
  return r;
}

// Runs obridb_backup with args (and extra environment), standard input from stdin_path (or /dev/null); bounded.
inline ToolRun run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        const std::string& stdin_path = "") {
  return run_binary(OBRIDB_BACKUP_PATH, args, env, stdin_path);
}

// Hidden restore leftovers (staging, set-aside, journal) beside dir.
inline std::vector<std::string> leftovers_beside(const std::string& dir) {
  std::vector<std::string> found;
  std::filesystem::path p(dir);
  std::string hidden = "." + p.filename().string() + ".restore-";
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    if (e.path().filename().string().rfind(hidden, 0) == 0) found.push_back(e.path().string());
  }
  return found;
}

// Starts obridb_backup with args in the background, standard error into err_path: its pid.
inline pid_t spawn_tool(const std::vector<std::string>& args, const std::string& err_path) {
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(OBRIDB_BACKUP_PATH)};
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(OBRIDB_BACKUP_PATH, argv.data());
    _exit(127);
  }
  return pid;
}

// Waits (30 s at most, then kills it) for a spawned tool: its exit code, 128 + signal when killed, -1 on time-out.
inline int wait_tool(pid_t pid) {
  for (int i = 0; i < 3000; i++) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace backuptest
