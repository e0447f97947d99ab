// The data-plane peer connections and fabric sockets.
// TODO: UDP, resolution upkeep, dial, RPC and the socket-buffer statistics land with the peer transport.
#include <stdio.h>
#include <stdint.h>
#include <sys/socket.h>

#include "cluster/ledger_cluster.h"

int cluster_authenticate_fabric_peer(ClusterState* cluster, int fd, char* err, size_t err_size) {
  (void)cluster;
  (void)fd;
  if (err != nullptr && err_size > 0) snprintf(err, err_size, "%s", "no cluster state");
  return -1;
}

int ledger_fabric_sockbuf_apply(int fd, uint32_t bytes, const char* label) {
  (void)label;
  if (bytes == 0) return 0;
  int v = bytes > uint32_t(INT32_MAX) ? INT32_MAX : int(bytes);
  int failed = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v)) != 0;
  failed |= setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v)) != 0;
  return failed;
}
