// Fuzzes the daemon's command line: byte 0 picks the whole command line (the rest split at NUL bytes into the
// arguments after the program name) or the size parser of --assume-memory (the rest as its text).
// Containment: an argument holding '/' is skipped, and the working directory is an empty scratch directory, so
// every configuration file an argument names is relative to it and absent. The start-up globals are reset per input.
// Invariant checked: the answer is one of the documented exit codes or "go on". Run by scripts/run-fuzz.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ledger_config.h"
#include "harness_support.h"
#include "programs/obridbd/obridbd_startup.h"

namespace {

constexpr size_t ARGUMENTS_MAX = 32;

// The directory libFuzzer was started in (its corpus paths may be relative to it) and the empty one inputs run in.
std::string g_start_dir;
std::string g_empty_dir;

std::string joined(const std::vector<std::string>& arguments) {
  std::string out;
  for (size_t i = 0; i < arguments.size(); i++) {
    if (i > 0) out.push_back('\0');
    out += arguments[i];
  }
  return out;
}

// Every option the usage text names, taken from the text the program prints: words starting with '-' up to
// a blank, ',' or '|'.
std::vector<std::string> options_of_usage() {
  fflush(stdout);
  std::string path = fuzz::scratch_dir() + "/usage.txt";
  FILE* capture = fopen(path.c_str(), "w+");
  if (capture == nullptr) return {};
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(capture), STDOUT_FILENO);
  obridbd_print_usage("obridbd");
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  fclose(capture);
  std::string text = fuzz::read_file(path);
  std::vector<std::string> options;
  for (size_t at = 0; at < text.size(); at++) {
    if (text[at] != '-' || (at > 0 && text[at - 1] != ' ' && text[at - 1] != '[')) continue;
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != ',' && text[end] != '|' && text[end] != '\n' &&
           text[end] != ']')
      end++;
    if (end - at >= 2) options.push_back(text.substr(at, end - at));
    at = end;
  }
  return options;
}

bool write_seeds(const std::string& dir) {
  std::vector<std::string> options = options_of_usage();
  if (options.empty()) return false;
  bool ok = true;
  for (size_t i = 0; i < options.size(); i++) {
    // Each option with a value after it, as the usage shows them used.
    ok &= fuzz::save_seed(dir, "option_" + std::to_string(i), std::string(1, '\0') + joined({options[i], "7701"}));
  }
  ok &=
      fuzz::save_seed(dir, "check_memory",
                      std::string(1, '\0') + joined({"--check-config", "--assume-memory", "128G", "--port", "7701",
                                                     "--data-dir", "data", "--node-id", "3", "--no-metrics-snapshot"}));
  ok &= fuzz::save_seed(dir, "rate_runs",
                        std::string(1, '\0') + joined({"--autotune-rate", "a.json", "--autotune-rate", "b.json",
                                                       "--autotune-explain", "--memory-plan-json"}));
  ok &= fuzz::save_seed(dir, "positional", std::string(1, '\0') + joined({"obridb.toml"}));
  for (const char* size : {"128G", "16GiB", "1.5t", "512kB", "4096", ".5M"})
    ok &= fuzz::save_seed(dir, std::string("size_") + size, std::string(1, '\1') + size);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  char start[4096];
  if (getcwd(start, sizeof start) == nullptr) abort();
  g_start_dir = start;
  g_empty_dir = fuzz::fresh_dir("cwd");
  setenv("HOME", g_empty_dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", g_empty_dir.c_str(), 1);
  unsetenv("OBRIDB_CONFIG");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 1) {
    std::string text = fuzz::as_text(data + 1, size - 1);
    uint64_t bytes = 0;
    int rc = obridbd_parse_size(text.c_str(), &bytes);
    if (rc != 0 && rc != -1) abort();
    if (rc == 0 && bytes == 0) abort();
    return 0;
  }
  std::vector<std::string> arguments = fuzz::split_nul(data + 1, size - 1, ARGUMENTS_MAX);
  for (const std::string& argument : arguments) {
    if (argument.find('/') != std::string::npos) return 0;
  }
  std::vector<char*> argv;
  std::string program = "obridbd";
  argv.push_back(program.data());
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  g_memory_plan_json = false;
  g_assume_memory = 0;
  std::unique_ptr<NodeConfig> config(new NodeConfig);
  ledger_config_defaults(config.get());
  g_config_set_by.count = 0;
  std::unique_ptr<ObridbdOptions> options(new ObridbdOptions);
  if (chdir(g_empty_dir.c_str()) != 0) abort();
  int rc = obridbd_parse_command_line(int(argv.size() - 1), argv.data(), config.get(), options.get());
  fflush(stdout);
  fflush(stderr);
  if (chdir(g_start_dir.c_str()) != 0) abort();
  if (rc != OBRIDBD_CONTINUE && rc != OBRIDBD_EXIT_OK && rc != OBRIDBD_EXIT_USAGE && rc != OBRIDBD_EXIT_CONFIG) abort();
  if (options->rate_run_count > OBRIDBD_RATE_RUNS_MAX) abort();
  if (strnlen(config->data_dir, sizeof config->data_dir) >= sizeof config->data_dir) abort();
  if (strnlen(config->node_addr, sizeof config->node_addr) >= sizeof config->node_addr) abort();
  if (strnlen(options->metrics_snapshot_path, sizeof options->metrics_snapshot_path) >=
      sizeof options->metrics_snapshot_path)
    abort();
  g_memory_plan_json = false;
  g_assume_memory = 0;
  return 0;
}
