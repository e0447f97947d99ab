// The chaos run's partitions without a firewall: one relay per directed pair of nodes (the connections node `from`
// opens to node `to`), listening on loopback ports of its own and forwarding each accepted connection to the real
// port of `to`. The harness names the relay's ports in `from`'s peer addresses, then cuts, half-cuts and heals the
// pair. Invariant: while cut, live connections are dropped and new ones refused; bytes a half-cut discards leave the
// stream out of step, so healing drops those connections and the nodes dial again. Every wait is bounded.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bank_chaos {

enum class RelayMode : uint8_t {
  OPEN,           // both directions forwarded
  CUT,            // nothing passes: connections dropped, new ones refused
  FORWARD_ONLY,   // bytes of `from` reach `to`; `to`'s answers are discarded
  BACKWARD_ONLY,  // `from`'s bytes are discarded; `to`'s bytes (none without a request) pass
};

struct ChaosRelayLink {
  uint16_t listen_port = 0;  // where `from` connects
  uint16_t target_port = 0;  // `to`'s own port
  int listen_fd = -1;
};

class ChaosRelay {
 public:
  // Listens on one free loopback port per target port; forwarding starts at once, OPEN.
  ChaosRelay(uint32_t from, uint32_t to, const std::vector<uint16_t>& target_ports);
  ~ChaosRelay();
  ChaosRelay(const ChaosRelay&) = delete;
  ChaosRelay& operator=(const ChaosRelay&) = delete;

  // The relay port standing for target_port (0 when it relays no such port).
  uint16_t port_for(uint16_t target_port) const;
  void set_mode(RelayMode mode);
  RelayMode mode() const { return mode_.load(); }
  uint32_t from() const { return from_; }
  uint32_t to() const { return to_; }
  // Connections accepted and forwarded since the start (a test sees that the nodes used the relay).
  uint64_t accepted() const { return accepted_.load(); }

 private:
  struct Conn;
  void run();
  void drop_all(bool only_out_of_step);

  uint32_t from_, to_;
  std::vector<ChaosRelayLink> links_;
  std::atomic<RelayMode> mode_{RelayMode::OPEN};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint32_t> drop_request_{0};     // 1: drop every connection; 2: drop the out-of-step ones
  int wake_[2] = {-1, -1};                    // a pipe: a mode change wakes the loop at once
  std::vector<std::unique_ptr<Conn>> conns_;  // owned by the loop thread
  std::thread thread_;
};

}  // namespace bank_chaos
