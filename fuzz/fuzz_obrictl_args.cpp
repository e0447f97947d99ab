// Fuzzes obrictl's whole command line in process: global flags, the command word and every command's arguments.
// The input is a container: part 0 holds the arguments after the program name (split at NUL bytes), part 1 the
// bytes of a token file named "tok". Containment: arguments holding '/', --host, --port, --tls-server-name and the
// --tls-*-file flags are skipped, --token-file may only name "tok"; the node address is 127.0.0.1 on a port that was
// bound and closed (every connect fails at once), standard input is /dev/null, and the working directory is a fresh
// scratch directory per input. Invariant checked: the exit code is one obrictl documents. Run by scripts/run-fuzz.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness_support.h"
#include "programs/obrictl/obrictl_cli.h"

namespace {

constexpr size_t ARGUMENTS_MAX = 64;
constexpr const char* TOKEN_FILE = "tok";

// The directory libFuzzer was started in: its corpus paths may be relative to it.
std::string g_start_dir;

std::string joined(const std::vector<std::string>& arguments) {
  std::string out;
  for (size_t i = 0; i < arguments.size(); i++) {
    if (i > 0) out.push_back('\0');
    out += arguments[i];
  }
  return out;
}

std::string seed_of(const std::vector<std::string>& arguments, const std::string& token = std::string()) {
  std::vector<fuzz::ContainerPart> parts(2);
  parts[0] = fuzz::part_of(joined(arguments));
  if (!token.empty()) parts[1] = fuzz::part_of(token);
  return fuzz::container_pack(parts);
}

// The help text obrictl prints, captured.
std::string usage_text() {
  fflush(stdout);
  std::string path = fuzz::scratch_dir() + "/usage.txt";
  FILE* capture = fopen(path.c_str(), "w+");
  if (capture == nullptr) return std::string();
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(capture), STDOUT_FILENO);
  obrictl::obrictl_reset_for_tests();
  obrictl::usage();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  fclose(capture);
  return fuzz::read_file(path);
}

// A usage line "  command --flag VALUE [--opt V] (--a | --b)" as arguments: brackets and bars dropped, each
// upper-case placeholder given a small number.
std::vector<std::string> arguments_of_line(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&]() {
    if (word.empty()) return;
    bool placeholder = true;
    for (char c : word)
      placeholder &= (c >= 'A' && c <= 'Z') || c == '_';
    out.push_back(placeholder ? "1" : word);
    word.clear();
  };
  for (char c : line) {
    if (c == ' ' || c == '[' || c == ']' || c == '(' || c == ')' || c == '|' || c == ',' || c == '.') {
      flush();
    } else {
      word.push_back(c);
    }
  }
  flush();
  return out;
}

bool write_seeds(const std::string& dir) {
  std::string text = usage_text();
  if (text.empty()) return false;
  bool ok = true;
  int count = 0;
  size_t at = 0;
  bool in_commands = false;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line == "Commands:") in_commands = true;
    if (line == "TLS options:") in_commands = false;
    // A command line starts two spaces in with a lower-case word; explanation lines are indented further.
    if (!in_commands || line.size() < 3 || line[0] != ' ' || line[1] != ' ' || line[2] < 'a' || line[2] > 'z') continue;
    std::string command = line.substr(2);
    size_t wide_gap = command.find("   ");
    if (wide_gap != std::string::npos) command = command.substr(0, wide_gap);  // the description after the usage
    std::vector<std::string> arguments = arguments_of_line(command);
    if (arguments.empty()) continue;
    ok &= fuzz::save_seed(dir, "command_" + std::to_string(count++), seed_of(arguments));
  }
  if (count == 0) return false;
  ok &= fuzz::save_seed(dir, "globals", seed_of({"--timeout", "1", "--tls", "ping"}));
  ok &= fuzz::save_seed(dir, "token_file", seed_of({"--token-file", TOKEN_FILE, "version"}, "header.payload.sig\n"));
  ok &= fuzz::save_seed(dir, "api_key", seed_of({"--api-key", "k", "--tls-no-verify", "health", "--json"}));
  ok &= fuzz::save_seed(dir, "help", seed_of({"--help"}));
  return ok;
}

// A port on 127.0.0.1 that nothing listens on: bound once, then closed.
uint16_t closed_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    abort();
  close(fd);
  return ntohs(address.sin_port);
}

bool refused_argument(const std::vector<std::string>& arguments, size_t i) {
  const std::string& a = arguments[i];
  if (a.find('/') != std::string::npos) return true;
  // Every connection goes to the closed port: a fuzzed command must never reach a node running on this machine.
  if (a == "--host" || a == "--port" || a == "--tls-server-name") return true;
  if (a.size() > 11 && a.compare(0, 6, "--tls-") == 0 && a.compare(a.size() - 5, 5, "-file") == 0) return true;
  if (a == "--token-file" && i + 1 < arguments.size() && arguments[i + 1] != TOKEN_FILE) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  if (freopen("/dev/null", "r", stdin) == nullptr) abort();
  char start[4096];
  if (getcwd(start, sizeof start) == nullptr) abort();
  g_start_dir = start;
  for (const char* name :
       {"OBRIDB_CLIENT_TLS_ENABLED", "OBRIDB_CLIENT_TLS_VERIFY", "OBRIDB_CLIENT_TLS_CA_FILE",
        "OBRIDB_CLIENT_TLS_CERT_FILE", "OBRIDB_CLIENT_TLS_KEY_FILE", "OBRIDB_CLIENT_TLS_SERVER_NAME",
        "OBRIDB_CLIENT_TLS_INSECURE_SKIP_VERIFY", "OBRIDB_CLIENT_TIMEOUT", "OBRIDB_CLIENT_TCP_KEEPALIVE",
        "OBRIDB_CLIENT_AUTH_ALLOW_INSECURE", "OBRIDB_CLIENT_ALLOW_PLAINTEXT", "KAVRIN_CLIENT_TLS_ENABLED",
        "KAVRIN_CLIENT_TLS_VERIFY", "KAVRIN_CLIENT_TLS_INSECURE_SKIP_VERIFY", "KAVRIN_CLIENT_AUTH_ALLOW_INSECURE",
        "USE_ISO20022_REF_SIZE"})
    unsetenv(name);
  setenv("OBRIDB_CLIENT_HOST", "127.0.0.1", 1);
  setenv("OBRIDB_CLIENT_PORT", std::to_string(closed_loopback_port()).c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<fuzz::ContainerPart> parts = fuzz::container_split(data, size, 2);
  if (!parts[0].present) return 0;
  std::vector<std::string> arguments = fuzz::split_nul(parts[0].bytes.data(), parts[0].bytes.size(), ARGUMENTS_MAX);
  for (size_t i = 0; i < arguments.size(); i++) {
    if (refused_argument(arguments, i)) return 0;
  }
  std::string cwd = fuzz::fresh_dir("cwd");
  if (chdir(cwd.c_str()) != 0) abort();
  if (parts[1].present && !fuzz::write_file(cwd + "/" + TOKEN_FILE, parts[1].bytes.data(), parts[1].bytes.size()))
    abort();

  std::vector<char*> argv;
  std::string program = "obrictl";
  argv.push_back(program.data());
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  obrictl::obrictl_reset_for_tests();
  int code = obrictl::obrictl_main(int(argv.size() - 1), argv.data());
  obrictl::obrictl_reset_for_tests();
  fflush(stdout);
  fflush(stderr);
  if (chdir(g_start_dir.c_str()) != 0) abort();
  if (code < 0 || code > 4) abort();
  return 0;
}
