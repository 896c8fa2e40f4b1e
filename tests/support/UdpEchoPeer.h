// A UDP peer on a loopback address and an ephemeral port that records every datagram it gets and,
// unless told otherwise, sends each one straight back to its sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Velmora_Types.h"

namespace qel::test {

class UdpEchoPeer {
 public:
  struct Datagram {
    TqelBytes Bytes;
    std::string FromIP;
    std::uint16_t FromPort = 0;
  };

  // Bound and receiving when the constructor returns. address: "127.0.0.1" or "::1".
  explicit UdpEchoPeer(const std::string& address = "127.0.0.1", bool echo = true);
  ~UdpEchoPeer();
  UdpEchoPeer(const UdpEchoPeer&) = delete;
  UdpEchoPeer& operator=(const UdpEchoPeer&) = delete;

  bool Bound() const { return handle_ >= 0; }
  std::uint16_t Port() const { return port_; }

  std::vector<Datagram> Received() const;
  std::size_t ReceivedCount() const;
  // Blocks (without running any event loop) until `count` datagrams arrived or the time-out.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Sends one datagram from the peer's socket.
  bool SendTo(const std::string& ip, std::uint16_t port, const TqelBytes& bytes);

  // Ends the receiving thread at once; the destructor calls it.
  void Stop();

 private:
  void Run();

  int handle_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  bool echo_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Datagram> received_;
  std::thread thread_;
};

}  // namespace qel::test
