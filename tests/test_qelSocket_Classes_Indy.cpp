// The traffic log: entry format on the file's bytes, which client operations write entries,
// failures, and many threads writing at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include "DTLSTestSupport.h"
#include "TestSupport.h"
#include "UdpEchoPeer.h"
#include "qelP2P.h"
#include "qelSocket_Classes_Indy.h"

namespace qel {
namespace {

using test::PumpUntil;
using test::UdpEchoPeer;
namespace fs = std::filesystem;

// Owns a fresh folder for one test and deletes it with everything in it when the scope ends. Each
// test declares it before the log, client or server that writes there, so it is destroyed after
// them.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qel-log-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Binary mode keeps CR LF and bytes above 0x7F as they are on disk. A file that does not exist yet
// gives an empty string, so a test can poll a log before its first entry is written.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits a log into entries: "<Sent|Recv> <date time>: <payload>\r\n". The date and time have
// no ": " of their own (the process runs in the C locale), so the payload starts after the first
// one; it runs to the "\r\n" that is followed by the next entry or the end of the file.
struct Entry {
  std::string kind;
  std::string stamp;
  std::string payload;
};
// For "Sent D T: hi\r\n" the colon is found at 8, the stamp is the 3 characters from 5, the
// payload runs from 10 to 12, and the next entry starts at 14. Malformed text fails the test but
// still returns the entries parsed before it.
std::vector<Entry> ParseEntries(const std::string& text) {
  std::vector<Entry> entries;
  std::size_t position = 0;
  // Callers never pass an offset beyond the end of the text, for which compare would throw; at the
  // end itself it compares an empty piece and gives false.
  auto startsEntry = [&](std::size_t at) {
    return text.compare(at, 5, "Sent ") == 0 || text.compare(at, 5, "Recv ") == 0;
  };
  while (position < text.size()) {
    const std::size_t colon = text.find(": ", position);
    if (!startsEntry(position) || colon == std::string::npos) {
      ADD_FAILURE() << "unparsable log at " << position << ": " << text.substr(position, 40);
      break;
    }
    std::size_t end = colon + 2;
    // A CR LF inside a payload is stepped over: "a\r\nb\r\n" stays one entry. Only a payload that
    // itself holds CR LF followed by "Sent " or "Recv " would be split in two, so test payloads
    // must not contain that.
    for (;;) {
      end = text.find("\r\n", end);
      if (end == std::string::npos || end + 2 == text.size() || startsEntry(end + 2)) break;
      end += 2;
    }
    if (end == std::string::npos) {
      ADD_FAILURE() << "entry without CR LF";
      break;
    }
    entries.push_back({text.substr(position, 4), text.substr(position + 5, colon - position - 5),
                       text.substr(colon + 2, end - colon - 2)});
    position = end + 2;
  }
  return entries;
}

TEST(TrafficLog, EntryFormatKeepsPayloadBytesAndOpensPerEntry) {
  TempFolder folder;
  TqelIdUDPLogFile log;
  log.SetFilenameLocked(folder.File("t.log"));
  // The flag picks the direction: true writes "Sent", false writes "Recv".
  log.WriteEntry(true, std::string("a\xC3\xBF", 3));  // raw text: "a" and U+00FF
  log.WriteEntry(false, "two\nlines");
  EXPECT_FALSE(log.Opened());
  const std::string text = ReadAll(folder.File("t.log"));
  const auto entries = ParseEntries(text);
  // Stops the test here on a wrong count, because the lines below index both entries.
  ASSERT_EQ(entries.size(), 2u) << text;
  EXPECT_EQ(entries[0].kind, "Sent");
  EXPECT_EQ(entries[0].payload, "a\xFF");  // one byte per character
  EXPECT_EQ(entries[1].kind, "Recv");
  EXPECT_EQ(entries[1].payload, "two\nlines");
  // Short date, one space, long time (C locale: MM/DD/YY HH:MM:SS).
  const std::string& stamp = entries[0].stamp;
  EXPECT_EQ(std::count(stamp.begin(), stamp.end(), ' '), 1) << stamp;
  EXPECT_EQ(std::count(stamp.begin(), stamp.end(), '/'), 2) << stamp;
  EXPECT_EQ(std::count(stamp.begin(), stamp.end(), ':'), 2) << stamp;
  // Deleted between entries: the next entry creates the file again.
  fs::remove(folder.File("t.log"));
  log.WriteEntry(false, "again");
  // at() throws when there is no entry, so a file that was not created again fails the test
  // instead of reading past the vector.
  EXPECT_EQ(ParseEntries(ReadAll(folder.File("t.log"))).at(0).payload, "again");
}

// Two log objects share one path. While the first holds it open, the second's write throws rather
// than waits; once the first closes, the same write succeeds.
TEST(TrafficLog, FilenameCannotChangeWhileOpenAndASecondWriterIsRefused) {
  TempFolder folder;
  TqelIdUDPLogFile first, second;
  first.SetFilenameLocked(folder.File("shared.log"));
  second.SetFilenameLocked(folder.File("shared.log"));
  first.Open();
  // Caught by hand rather than with EXPECT_THROW, because the message text is checked as well.
  try {
    first.SetFilename(folder.File("other.log"));
    ADD_FAILURE() << "renamed while open";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Unable to set Filename while log file is open.");
  }
  EXPECT_THROW(second.WriteEntry(true, "lost"), Exception);
  first.Close();
  EXPECT_NO_THROW(second.WriteEntry(true, "kept"));
}

TqelUDPLogFile LogOptions(bool enabled, const std::string& name) {
  TqelUDPLogFile options;
  options.Enabled = enabled;
  options.FileName = name;
  return options;
}

TEST(TrafficLog, ClientWritesTheEntriesOfEachOperation) {
  TempFolder folder;
  UdpEchoPeer peer;
  TqelUDPCLient client;
  client.SetNotifyEvents(neNoSync);
  client.SetPort(peer.Port());
  client.SetLogFile(LogOptions(true, folder.File("client.log")));
  // Atomic because the handler may run on a thread other than the test's.
  std::atomic<int> reads{0};
  client.OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes&) { ++reads; };

  client.WriteData(TqelBytes{'b', 0x00, 0xFE});          // one sent entry, bytes unchanged
  // The two entries belong to a single datagram, which is why three writes bring three echoes and
  // not four.
  client.GetUDPSocket()->WriteData(std::string("hi"));   // two sent entries, both "hi"
  client.WriteData("127.0.0.1", peer.Port(), TqelBytes{'x'});  // explicit address: none
  // The log is read straight after this, which relies on a received entry being in the file before
  // OnUDPRead is called for it.
  ASSERT_TRUE(PumpUntil([&] { return reads >= 3; }));      // three echoes: three received entries
  const auto entries = ParseEntries(ReadAll(folder.File("client.log")));
  std::vector<std::string> sent, received;
  for (const auto& e : entries) (e.kind == "Sent" ? sent : received).push_back(e.payload);
  // The length is given because the payload has a zero byte, which would otherwise end the literal
  // after "b". "x" is missing here and shows up only among the received entries.
  EXPECT_EQ(sent, (std::vector<std::string>{std::string("b\0\xFE", 3), "hi", "hi"}));
  // UDP promises no order between the three echoes, so they are compared sorted.
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{std::string("b\0\xFE", 3), "hi", "x"}));
}

TEST(TrafficLog, ClientWithoutFileNameOrWithZeroByteDatagramWritesNothing) {
  TempFolder folder;
  UdpEchoPeer peer;
  TqelUDPCLient client;
  client.SetNotifyEvents(neNoSync);
  std::atomic<int> errors{0};
  client.OnUDPException = [&](TObject*, TqelUDPSocket*, const Exception&) { ++errors; };
  client.SetPort(peer.Port());
  std::atomic<int> reads{0};
  client.OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes&) { ++reads; };
  client.SetLogFile(LogOptions(true, ""));
  client.WriteData("nothing logged");
  // Waiting here also keeps the count below exact: an echo still under way when the file name is
  // set could be logged there as an extra entry.
  ASSERT_TRUE(PumpUntil([&] { return reads == 1; }));  // its echo is in, unlogged
  client.SetLogFile(LogOptions(true, folder.File("z.log")));
  peer.SendTo("127.0.0.1", static_cast<std::uint16_t>(client.GetUDPSocket()->LocalPort()), TqelBytes{});
  client.WriteData(TqelBytes{'m'});  // a marker: its echo proves the empty datagram came first
  ASSERT_TRUE(PumpUntil([&] { return ParseEntries(ReadAll(folder.File("z.log"))).size() >= 2; }));
  const auto entries = ParseEntries(ReadAll(folder.File("z.log")));
  // The marker accounts for both entries, one sent and one received. An entry for the empty
  // datagram would make three.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].kind, "Recv");
  EXPECT_EQ(entries[1].payload, "m");
  EXPECT_EQ(errors, 0);
}

// Each direction tries to write an entry and reports its own failure, but the outcome differs: the
// send is abandoned, while the received datagram still reaches OnUDPRead.
TEST(TrafficLog, UnopenablePathIsReportedReceivesStillDeliverAndSendsStop) {
  // No echo, so the only datagram the client receives is the one sent explicitly below.
  UdpEchoPeer peer(/*echo=*/false);
  TqelUDPCLient client;
  client.SetNotifyEvents(neNoSync);
  client.SetPort(peer.Port());
  std::vector<std::string> errors;
  std::mutex mutex;
  std::atomic<int> reads{0};
  client.OnUDPException = [&](TObject*, TqelUDPSocket*, const Exception& e) {
    std::lock_guard lock(mutex);
    errors.push_back(e.Message());
  };
  client.OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes&) { ++reads; };
  client.SetLogFile(LogOptions(true, "/nonexistent-folder/x.log"));
  client.WriteData(TqelBytes{'s'});  // the entry fails first, so nothing is sent
  peer.SendTo("127.0.0.1", static_cast<std::uint16_t>(client.GetUDPSocket()->LocalPort()), "in");
  ASSERT_TRUE(PumpUntil([&] { return reads == 1; }));
  std::lock_guard lock(mutex);
  // One error from the send and one from the receive.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("/nonexistent-folder/x.log"), std::string::npos) << errors[0];
  EXPECT_EQ(peer.Count(), 0u);
}

TEST(TrafficLog, ServerWritesTheEntriesOfEachOperation) {
  TempFolder folder;
  UdpEchoPeer peer(/*echo=*/false);
  TqelUDPServer server;
  server.SetHost("127.0.0.1");
  // Port 0 lets the system choose a free port; the real number is read from the binding once the
  // server is active.
  server.SetPort(0);
  server.SetLogFile(LogOptions(true, folder.File("server.log")));
  std::atomic<int> reads{0};
  server.OnUDPRead = [&](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) {
    // Only "q" sets off the replies, all written on the socket object handed to the handler.
    if (bytes == TqelBytes{'q'}) {
      socket->WriteData(TqelBytes{'b', 0x00, 0xFE});                        // one entry
      // The first entry holds one byte per character, "h\xE9"; the second holds what goes out,
      // where the character outside 7 bits has become "?".
      socket->WriteData(std::string("h\xC3\xA9"));                          // two: text, 7-bit bytes
      socket->WriteData("127.0.0.1", socket->Port(), TqelBytes{'e'});      // one entry
    }
    ++reads;
  };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const std::uint16_t port = server.Bindings().Items(0)->Port();
  server.WriteData("127.0.0.1", peer.Port(), TqelBytes{'c'});  // the component's own: none
  peer.SendTo("127.0.0.1", port, "q");
  // Four datagrams and four sent entries, but not the same four: "c" is sent without an entry, and
  // the text is one datagram with two entries.
  ASSERT_TRUE(peer.WaitForCount(4));  // c, b.., h?, e
  // Stopped before the log is read, so the server is no longer at work on the file.
  server.SetActive(false);
  std::vector<std::string> sent, received;
  for (const auto& e : ParseEntries(ReadAll(folder.File("server.log"))))
    (e.kind == "Sent" ? sent : received).push_back(e.payload);
  EXPECT_EQ(received, std::vector<std::string>{"q"});
  EXPECT_EQ(sent, (std::vector<std::string>{std::string("b\0\xFE", 3), "h\xE9", "h?", "e"}));
}

TEST(TrafficLog, DTLSClientLogsTheCiphertextItReceivedAndTheServerThePlaintext) {
  const auto& certs = test::CertificateFolder::Get();
  const std::string message = "a secret";
  TempFolder folder;
  TqelUDPServer server;
  server.SetHost("127.0.0.1");
  server.SetPort(0);
  server.SetDTLS(true);
  TqelUDPDTLS_Options serverOptions;
  // One file serves as both certificate and key.
  serverOptions.CertFile = serverOptions.KeyFile = certs.server;
  server.SetDTLSOptions(serverOptions);
  server.SetLogFile(LogOptions(true, folder.File("server.log")));
  server.OnUDPRead = [](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) { socket->WriteData(bytes); };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());

  TqelUDPCLient client;
  client.SetNotifyEvents(neNoSync);
  client.SetPort(server.Bindings().Items(0)->Port());
  client.SetDTLS(true);
  TqelUDPDTLSClient_Options clientOptions;
  clientOptions.CertFile = clientOptions.KeyFile = certs.client;
  client.SetDTLSOptions(clientOptions);
  client.SetLogFile(LogOptions(true, folder.File("client.log")));
  std::atomic<int> reads{0};
  client.OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes&) { ++reads; };
  client.WriteData(TqelBytes(message.begin(), message.end()));  // no entry with DTLS on
  ASSERT_TRUE(PumpUntil([&] { return reads == 1; }));
  server.SetActive(false);

  // Client: every datagram as it arrived (handshake records and the echo), nothing sent.
  const auto clientEntries = ParseEntries(ReadAll(folder.File("client.log")));
  // A lower bound, since the number of handshake datagrams is not fixed.
  EXPECT_GE(clientEntries.size(), 3u);
  for (const auto& e : clientEntries) {
    EXPECT_EQ(e.kind, "Recv");
    EXPECT_EQ(e.payload.find(message), std::string::npos);
  }
  // Server: the plaintext it delivered and the reply written on the socket object only.
  const auto serverEntries = ParseEntries(ReadAll(folder.File("server.log")));
  // Exactly two, so the handshake leaves no trace in the server's log, unlike the client's.
  ASSERT_EQ(serverEntries.size(), 2u);
  EXPECT_EQ(serverEntries[0].kind, "Recv");
  EXPECT_EQ(serverEntries[0].payload, message);
  EXPECT_EQ(serverEntries[1].kind, "Sent");
  EXPECT_EQ(serverEntries[1].payload, message);
}

// Eight threads share one log object and write 200 entries each, so 1600 must come back. A lost
// entry changes the count, and a mixed one breaks the payload check.
TEST(TrafficLog, ManyThreadsNeverInterleaveEntries) {
  TempFolder folder;
  TqelIdUDPLogFile log;
  log.SetFilenameLocked(folder.File("many.log"));
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) log.WriteEntry(i % 2 == 0, std::string(50, static_cast<char>('A' + t)));
    });
  for (auto& t : threads) t.join();
  const auto entries = ParseEntries(ReadAll(folder.File("many.log")));
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEach));
  // Every payload must be its own first letter 50 times over, so a foreign letter or a wrong
  // length shows without knowing which thread wrote the entry.
  for (const auto& e : entries) EXPECT_EQ(e.payload, std::string(50, e.payload[0]));
}

}  // namespace
}  // namespace qel
