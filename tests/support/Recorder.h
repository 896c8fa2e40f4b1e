// What a component's handlers saw, collected under a lock from whichever thread they ran on:
// reads and errors of a client or server, a server's startups and shutdowns, and the retries
// and time-outs of a retransmission scheduler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Velmora_Types.h"
#include "qelP2P.h"
#include "qelUDP_Retransmission.h"

namespace qel::test {

struct ReadRecord {
  TqelBytes bytes;
  std::string ip;
  int port = 0;
  int localPort = 0;
  std::string guid;
  bool socketActive = true;
  std::thread::id thread;
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

struct ErrorRecord {
  std::string message;
  bool hadSocket = false;
  std::string ip;
  int port = 0;
};

// A retry (timeout false) or a time-out of a retransmission scheduler.
struct RetryRecord {
  bool timeout;
  std::string text;
  std::string ip;
  std::uint16_t port;
  TObject* sender;
  std::chrono::steady_clock::time_point at;
};

struct Recorder {
  std::mutex mutex;
  std::vector<ReadRecord> reads;
  std::vector<ErrorRecord> errors;
  std::vector<std::string> events;  // "startup", "shutdown", in order
  std::vector<RetryRecord> fired;
  std::atomic<int> startups{0};
  std::atomic<int> shutdowns{0};
  std::atomic<std::thread::id> startupThread{};
  // Called from OnUDPRead after recording, on the thread the read ran on.
  std::function<void(TqelUDPSocket*, const TqelBytes&)> reply;

  void Attach(TqelUDPCLient& client) { AttachReadsAndErrors(client); }
  void Attach(TqelUDPServer& server) {
    AttachReadsAndErrors(server);
    server.OnStartup = [this](TObject*) {
      {
        std::lock_guard lock(mutex);
        events.push_back("startup");
      }
      startupThread = std::this_thread::get_id();
      ++startups;
    };
    server.OnShutdown = [this](TObject*) {
      {
        std::lock_guard lock(mutex);
        events.push_back("shutdown");
      }
      ++shutdowns;
    };
  }
  void Attach(TqelUDPRetransmissions& scheduler) {
    scheduler.OnRetry = [this](TObject* sender, const TqelBytes& bytes, const std::string& ip,
                               std::uint16_t port) { AddRetry(false, sender, bytes, ip, port); };
    scheduler.OnTimeout = [this](TObject* sender, const TqelBytes& bytes, const std::string& ip,
                                 std::uint16_t port) { AddRetry(true, sender, bytes, ip, port); };
  }

  std::size_t ReadCount() {
    std::lock_guard lock(mutex);
    return reads.size();
  }
  std::size_t ErrorCount() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
  // The texts of the reads, in order.
  std::vector<std::string> Reads() {
    std::lock_guard lock(mutex);
    std::vector<std::string> texts;
    for (const ReadRecord& read : reads) texts.push_back(read.text());
    return texts;
  }
  std::vector<std::string> ErrorMessages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> messages;
    for (const ErrorRecord& error : errors) messages.push_back(error.message);
    return messages;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<RetryRecord> Fired() {
    std::lock_guard lock(mutex);
    return fired;
  }
  // True once an error containing `part` was reported.
  bool HasError(const std::string& part) {
    for (const std::string& message : ErrorMessages())
      if (message.find(part) != std::string::npos) return true;
    return false;
  }
  std::string AllErrors() {
    std::string all;
    for (const std::string& message : ErrorMessages()) all += message + "\n";
    return all;
  }
  // Waits (pumping the main-thread queue) until the scheduler timed out the item with this text.
  bool WaitForTimeout(const std::string& text);

 private:
  template <class Component>
  void AttachReadsAndErrors(Component& component) {
    component.OnUDPRead = [this](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) {
      {
        std::lock_guard lock(mutex);
        reads.push_back({bytes, socket->IP(), socket->Port(), socket->LocalPort(), socket->Guid(),
                         socket->Active(), std::this_thread::get_id()});
      }
      if (reply) reply(socket, bytes);
    };
    component.OnUDPException = [this](TObject*, TqelUDPSocket* socket, const Exception& e) {
      std::lock_guard lock(mutex);
      errors.push_back({e.Message(), socket != nullptr, socket ? socket->IP() : "",
                        socket ? socket->Port() : 0});
    };
  }
  void AddRetry(bool timeout, TObject* sender, const TqelBytes& bytes, const std::string& ip,
                std::uint16_t port) {
    std::lock_guard lock(mutex);
    fired.push_back({timeout, std::string(bytes.begin(), bytes.end()), ip, port, sender,
                     std::chrono::steady_clock::now()});
  }
};

}  // namespace qel::test
