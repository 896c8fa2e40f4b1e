// qeludp send: datagrams through the client component, replies printed as they arrive.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <qel/Multicast.h>
#include <qel/qelP2P.h>

#include "Commands.h"
#include "EphemeralCert.h"
#include "Text.h"
#include "Trust.h"

namespace qeludp {

namespace {

// What the read thread saw, for the main thread's wait and exit code.
class Replies {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  void Fail(ExitCode code) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = code;
    changed_.notify_all();
  }
  // Until `sent` replies are in, a failure is reported, or the time-out passes.
  void WaitFor(std::size_t sent, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return count_ >= sent || failure_; });
  }
  int ExitCode() {
    std::lock_guard lock(mutex_);
    if (count_ > 0) return kReplied;
    return failure_.value_or(kNoReply);
  }
  // Nothing came back and nothing failed: only the wait ended.
  bool Silent() {
    std::lock_guard lock(mutex_);
    return count_ == 0 && !failure_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  std::optional<qeludp::ExitCode> failure_;
};

std::string WithoutBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

void SetUpDTLS(qel::TqelUDPCLient& client, const SendArgs& args, std::unique_ptr<EphemeralCert>& tempCert) {
  client.SetDTLS(true);
  qel::TqelUDPDTLSClient_Options options = client.DTLSOptions();
  options.ConnectTimeout = static_cast<std::uint32_t>(args.timeout);
  options.MTU = args.dtls.mtu;
  if (!args.dtls.pskIdentity.empty()) {
    // The key authenticates both sides: no certificate to make or to check.
    options.PSKIdentity = args.dtls.pskIdentity;
    options.PSKKeyFile = args.dtls.pskKeyFile;
    client.SetDTLSOptions(options);
    return;
  }
  if (args.dtls.cert.empty()) {
    tempCert = std::make_unique<EphemeralCert>();
    options.CertFile = options.KeyFile = tempCert->Path();
  } else {
    // The file's chain (intermediates after the leaf) goes out with it.
    options.CertFile = options.RootCertFile = args.dtls.cert;
    options.KeyFile = args.dtls.key.empty() ? args.dtls.cert : args.dtls.key;
  }
  ApplyTrust(args.dtls, options, client);
  ApplyDiagnostics(args.dtls);
  client.SetDTLSOptions(options);
}

}  // namespace

int RunSend(const SendArgs& args) {
  Replies replies;  // outlives the client, whose read thread reports into it
  std::unique_ptr<EphemeralCert> tempCert;
  qel::TqelUDPCLient client;
  client.SetNotifyEvents(qel::neNoSync);
  const std::string host = WithoutBrackets(args.host);
  client.SetIPVersion(host.find(':') != std::string::npos ? qel::Id_IPv6 : qel::Id_IPv4);
  client.SetHost(host);
  client.SetPort(args.port);
  // An empty reply is news too (printed as ""), as is a DTLS record answering plain UDP.
  if (!args.dtls.on) client.SetReportEmptyDatagrams(true);
  client.OnUDPRead = [&](qel::TObject*, qel::TqelUDPSocket* socket, const qel::TqelBytes& bytes) {
    PrintLine(Timestamp() + " " + PeerText(socket->IP(), socket->Port()) + " " +
              (args.hex && !bytes.empty() ? Hex(bytes) : Quoted(bytes)));
    if (!args.dtls.on) {
      if (const std::string record = DTLSRecordText(bytes); !record.empty())
        PrintError("qeludp: that reply is a DTLS record (" + record + "): the server speaks DTLS (see --dtls)");
    }
    replies.Add();
  };
  client.OnUDPException = [&](qel::TObject*, qel::TqelUDPSocket*, const qel::Exception& e) {
    PrintError("qeludp: " + OneLine(e.Message()));
    replies.Fail(ExitCodeFor(e));
  };
  try {
    if (args.dtls.on) SetUpDTLS(client, args, tempCert);
  } catch (const std::exception& e) {
    PrintError(std::string("qeludp: ") + e.what());
    return kDTLSFailure;
  }
  try {
    client.SetMulticastHops(args.hops);
    client.SetBroadcast(args.broadcast);
    if (!args.interface.empty()) client.SetMulticastInterface(args.interface);
  } catch (const std::exception& e) {
    PrintError("qeludp: --interface " + args.interface + ": " + OneLine(e.what()));
    return kBadArguments;
  }
  // Every member of a group, or every host a broadcast reaches, may answer: all are awaited.
  const bool manyPeers = args.broadcast || qel::IsGroupAddress(host);

  std::size_t sent = 0;
  // Sends one payload `count` times; the exit code when a write failed.
  auto sendCopies = [&](const qel::TqelBytes& bytes) -> std::optional<int> {
    for (int i = 0; i < args.count; ++i) {
      // Pacing the user asked for, not a wait for anything.
      if (sent > 0 && (i > 0 || args.intervalGiven) && args.interval > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(args.interval));
      try {
        client.WriteData(bytes);
        ++sent;
      } catch (const std::exception& e) {
        PrintError("qeludp: " + OneLine(e.what()));
        return ExitCodeFor(e);
      }
    }
    return std::nullopt;
  };

  if (!args.fromStdin) {
    std::optional<qel::TqelBytes> payload =
        args.hex ? ParseHex(args.message) : qel::TqelBytes(args.message.begin(), args.message.end());
    if (!payload) {
      PrintError("qeludp: MESSAGE is not hex: " + args.message);
      return kBadArguments;
    }
    if (auto failed = sendCopies(*payload)) return *failed;
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;  // blank lines separate, they carry nothing
      std::optional<qel::TqelBytes> payload = args.hex ? ParseHex(line) : qel::TqelBytes(line.begin(), line.end());
      if (!payload) {
        PrintError("qeludp: input line is not hex: " + line);
        return kBadArguments;
      }
      if (auto failed = sendCopies(*payload)) return *failed;
    }
  }
  replies.WaitFor(manyPeers ? SIZE_MAX : sent, std::chrono::milliseconds(args.timeout));
  if (replies.Silent()) PrintError("qeludp: no reply within " + std::to_string(args.timeout) + " ms");
  return replies.ExitCode();
}

}  // namespace qeludp
