// obridb_prometheus_exporter: the sidecar that serves a node's metrics snapshot as Prometheus text over HTTP, or
// prints one scrape with --once. It links nothing of the engine and talks to the node only through the snapshot.
// Invariant: exit 0 on help, a good --once scrape or a signalled stop; 1 on a failed --once scrape; 2 on usage or
// listen errors. Entry point of the program.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "programs/obridb_prometheus_exporter/ope_config.h"
#include "programs/obridb_prometheus_exporter/ope_scrape.h"
#include "programs/obridb_prometheus_exporter/ope_server.h"

namespace {

// Process-wide: the one value shared with the signal handler.
volatile sig_atomic_t g_running = 1;

void handle_signal(int) { g_running = 0; }

}  // namespace

int main(int argc, char** argv) {
  ExporterConfig config;
  const char* program = argc > 0 ? argv[0] : "obridb_prometheus_exporter";
  switch (ope_config_settle(&config, argc, argv)) {
    case OPE_ARGS_HELP:
      ope_print_usage(stderr, program);
      return 0;
    case OPE_ARGS_USAGE:
      ope_print_usage(stderr, program);
      return 2;
    case OPE_ARGS_RUN:
      break;
  }
  if (config.once) {
    int status = 500;
    size_t length = 0;
    char* body = render_metrics(&config, &status, &length);
    if (body == nullptr) return 1;
    fwrite(body, 1, length, stdout);
    fflush(stdout);
    free(body);
    return status == 200 ? 0 : 1;
  }
  // Without SA_RESTART: a blocked wait returns at once as interrupted.
  struct sigaction action {};
  action.sa_handler = handle_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return ope_serve(&config, &g_running);
}
