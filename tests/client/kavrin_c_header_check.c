/* Compiled as C11 and linked against the client library alone: proves the public header is plain C and that the
 * archive needs no engine symbol. Run as a test, it checks a few calls that need no server. */
#include <stdio.h>
#include <string.h>

#include "kavrin_client.h"

int main(void) {
  KavrinClientHandle handle;
  KavrinClientOptions options;
  KavrinStatusClass status_class;
  if (kavrin_client_init(&handle) != 0 || handle.sock != -1 || kavrin_client_last_status(&handle) != -1) return 1;
  kavrin_client_options_defaults(&options);
  if (options.port != 7700 || strcmp(options.host, "127.0.0.1") != 0) return 2;
  kavrin_classify_status(12, &status_class);
  if (strcmp(status_class.name, "ERR_QUORUM_TIMEOUT") != 0 || !kavrin_status_is_ambiguous(12)) return 3;
  if (strcmp(kavrin_client_last_error(&handle), "no error") != 0) return 4;
  kavrin_client_close(&handle);
  puts("kavrin client header: C compile and link ok");
  return 0;
}
