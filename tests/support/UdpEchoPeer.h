// A UDP peer on 127.0.0.1 (or ::1) with an ephemeral port, for tests: it records every datagram
// it receives and, unless told otherwise, sends it straight back. Stops promptly when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::string fromIP;
  std::uint16_t fromPort = 0;
};

class UdpEchoPeer {
 public:
  explicit UdpEchoPeer(bool echo = true, const std::string& address = "127.0.0.1");
  ~UdpEchoPeer();
  UdpEchoPeer(const UdpEchoPeer&) = delete;
  UdpEchoPeer& operator=(const UdpEchoPeer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Sends one datagram from the peer's socket.
  void SendTo(const std::string& ip, std::uint16_t port, const std::vector<std::uint8_t>& bytes);
  void SendTo(const std::string& ip, std::uint16_t port, const std::string& text);
  // Waits until at least `count` datagrams arrived; true when they did before the time-out.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Datagram> Received() const;
  std::size_t Count() const;

 private:
  void Loop();

  int fd_ = -1;
  int wakeFd_ = -1;
  int family_;
  std::uint16_t port_ = 0;
  bool echo_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Datagram> received_;
  std::thread thread_;
};

}  // namespace qel::test
