// The built qeludp against real peers (socat, openssl s_server/s_client) and against itself:
// what it prints, the exit codes, and a clean stop of `echo` on a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DTLSTestSupport.h"
#include "IsolatedNetwork.h"
#include "PlainUdpPeer.h"
#include "TestSupport.h"
#include "UdpEchoPeer.h"

namespace {

using qel::test::CertificateFolder;
using qel::test::ChildProcess;

constexpr int kGenerousMs = 20000;

// qeludp as a child process: stdin from a text, stdout and stderr collected apart. The
// destructor kills a process that is still running (by its PID) and reaps it.
class Tool {
 public:
  explicit Tool(const std::vector<std::string>& args, const std::string& input = "") {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{QELUDP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execv(raw[0], raw.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) ADD_FAILURE() << "stdin";
    close(in[1]);  // end of input
  }
  ~Tool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // Waits for a line of stdout that holds `start`; rest is what follows it on that line.
  bool WaitForLine(const std::string& start, std::string& rest, int timeoutMs = kGenerousMs) {
    return Collect(timeoutMs, [&] {
      const std::size_t at = stdout_.find(start);
      const std::size_t end = at == std::string::npos ? at : stdout_.find('\n', at);
      if (end == std::string::npos) return false;
      rest = stdout_.substr(at + start.size(), end - at - start.size());
      return true;
    });
  }
  bool WaitForOutput(const std::string& text, int timeoutMs = kGenerousMs) {
    return Collect(timeoutMs, [&] { return stdout_.find(text) != std::string::npos; });
  }
  // The exit code once the process ended within the time-out (-1: it did not, or a signal
  // ended it); both streams are read to their end.
  int Wait(int timeoutMs = kGenerousMs) {
    Collect(timeoutMs, [&] { return out_ < 0 && err_ < 0; });
    if (out_ >= 0 || err_ >= 0) return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int number) { kill(pid_, number); }
  const std::string& Out() const { return stdout_; }
  const std::string& Err() const { return stderr_; }
  std::uint16_t Port() const { return port_; }

  // Starts `qeludp echo` and reads its port from the line "listening on <address>:<port>".
  static std::unique_ptr<Tool> Echo(const std::string& address, std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), "echo");
    flags.push_back(address + ":0");
    auto echo = std::make_unique<Tool>(flags);
    std::string port;
    if (echo->WaitForLine("listening on " + address + ":", port)) echo->port_ = static_cast<std::uint16_t>(std::stoi(port));
    return echo;
  }

 private:
  bool Collect(int timeoutMs, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
      ReadFrom(fds[0], out_, stdout_);
      ReadFrom(fds[1], err_, stderr_);
    }
    return true;
  }
  static void ReadFrom(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || p.revents == 0) return;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) return into.append(buffer, static_cast<std::size_t>(got)), void();
    close(fd);
    fd = -1;  // poll skips negative descriptors
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::uint16_t port_ = 0;
  std::string stdout_;
  std::string stderr_;
};

// socat's plain UDP echo, one child per peer, keeping datagrams apart; on a port that was free,
// and on a fresh one should another process take it first.
std::unique_ptr<ChildProcess> StartSocatUdpEcho() {
  std::unique_ptr<ChildProcess> socat;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = qel::test::FreeLoopbackPort(SOCK_DGRAM);
    socat = std::make_unique<ChildProcess>(std::vector<std::string>{
        "timeout", "60", "socat", "-T5", "UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr",
        "EXEC:cat,socktype=2"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && !socat->Exited()) {
      if (qel::test::HoldsPort(socat->Pid(), SOCK_DGRAM, port)) {
        socat->SetPort(port);
        return socat;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling /proc for the bind
    }
  }
  return socat;
}

// True when `stamp` has the shape "2026-12-15 23:59:59.123".
bool IsTimeStamp(const std::string& stamp) {
  const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
  if (stamp.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (shape[i] == 'd' ? !digit : stamp[i] != shape[i]) return false;
  }
  return true;
}

// Every line of `out` is a reply "<date> <time> <peer> <payload>", with these payloads in order.
void ExpectReplies(const std::string& out, const std::string& peer, const std::vector<std::string>& payloads) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end == std::string::npos ? end : end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), payloads.size()) << "stdout:\n" << out;
  constexpr std::size_t kStamp = 23;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(IsTimeStamp(lines[i].substr(0, kStamp))) << lines[i];
    EXPECT_EQ(lines[i].substr(std::min(kStamp, lines[i].size())), " " + peer + " " + payloads[i]);
  }
  EXPECT_TRUE(!out.empty() && out.back() == '\n') << "stdout:\n" << out;
}

enum class Peer { SocatUdp, OpenSSLDtlsEcho, QeludpEcho, QeludpDtlsEcho, QeludpEchoIPv6 };

struct ReplyCase {
  const char* name;
  Peer peer;
  std::vector<std::string> args;  // after HOST PORT
  std::string input;
  std::vector<std::string> replies;
};

// `send` gets every reply, in order, printed with time and sender, and exits 0.
TEST(Qeludp, SendPrintsEveryReplyFromEachKindOfPeer) {
  const CertificateFolder& certs = CertificateFolder::Get();
  const ReplyCase cases[] = {
      {"socat, one text", Peer::SocatUdp, {"hello there"}, "", {R"("hello there")"}},
      {"socat, hex three times", Peer::SocatUdp, {"--hex", "-c", "3", "-i", "0", "00 ff:0a"}, "",
       {"00ff0a", "00ff0a", "00ff0a"}},
      // One socket answers both lines: socat's forking echo may answer a peer's second datagram
      // from a new child before the first child answers the first.
      {"qeludp echo, lines of stdin", Peer::QeludpEcho, {"-"}, "one\n\nt\"w\\o\r\n", {R"("one")", R"("t\"w\\o")"}},
      {"s_server, DTLS, its certificate pinned", Peer::OpenSSLDtlsEcho,
       {"--dtls", "--pin", certs.server, "h\xC3\xA9llo\x01"}, "", {R"("héllo\x01")"}},
      {"qeludp echo", Peer::QeludpEcho, {"ping"}, "", {R"("ping")"}},
      {"qeludp echo, DTLS with a client certificate", Peer::QeludpDtlsEcho,
       {"--dtls", "--cert", certs.client, "--pin", certs.server, "secret"}, "", {R"("secret")"}},
      {"qeludp echo on ::1", Peer::QeludpEchoIPv6, {"six"}, "", {R"("six")"}},
      {"qeludp echo, an empty datagram", Peer::QeludpEcho, {""}, "", {R"("")"}},
      {"qeludp echo, an empty datagram in hex", Peer::QeludpEcho, {"--hex", ""}, "", {R"("")"}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ChildProcess> peerProcess;
    std::unique_ptr<Tool> peerTool;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    switch (c.peer) {
      case Peer::SocatUdp: peerProcess = StartSocatUdpEcho(); break;
      case Peer::OpenSSLDtlsEcho: peerProcess = qel::test::StartOpenSSLEchoServer(certs.server); break;
      case Peer::QeludpEcho: peerTool = Tool::Echo("127.0.0.1"); break;
      case Peer::QeludpDtlsEcho: peerTool = Tool::Echo("127.0.0.1", {"--dtls", "--cert", certs.server}); break;
      case Peer::QeludpEchoIPv6:
        if (!qel::test::PlainUdpPeer(qel::Id_IPv6).Bound()) continue;  // no IPv6 loopback here
        peerTool = Tool::Echo("[::1]");
        host = "::1";
        break;
    }
    port = peerProcess ? peerProcess->Port() : peerTool->Port();
    ASSERT_NE(port, 0) << (peerTool ? peerTool->Err() : peerProcess->Output());
    std::vector<std::string> args{"send", host, std::to_string(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--timeout", "5000"});
    Tool send(args, c.input);
    EXPECT_EQ(send.Wait(), 0) << send.Err();
    ExpectReplies(send.Out(), host == "::1" ? "[::1]:" + std::to_string(port) : host + ":" + std::to_string(port),
                  c.replies);
  }
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;  // "PORT" stands for the port of the case's peer
  enum { Silent, Closed, OpenSSL, Busy } peer;
  int code;
  std::string error;  // a text stderr holds
};

// Each way `send` and `echo` can end says so in its exit code and on stderr.
TEST(Qeludp, ExitCodesSayWhatHappened) {
  const CertificateFolder& certs = CertificateFolder::Get();
  const ExitCase cases[] = {
      {"no reply from a bound port", {"send", "127.0.0.1", "PORT", "x", "-t", "300"}, ExitCase::Silent, 1,
       "qeludp: no reply within 300 ms\n"},
      {"DTLS handshake unanswered", {"send", "127.0.0.1", "PORT", "x", "--dtls", "-t", "300"}, ExitCase::Silent, 1,
       "Connection timeout"},
      {"port unreachable", {"send", "127.0.0.1", "PORT", "x"}, ExitCase::Closed, 4, "Connection refused"},
      {"s_server's certificate is not the pinned one",
       {"send", "127.0.0.1", "PORT", "x", "--dtls", "--pin", certs.client}, ExitCase::OpenSSL, 3,
       "Handshake failed: the certificate at depth 0 was refused (it is not the pinned certificate, the first in '" +
           certs.client + "')."},
      {"echo on an address in use", {"echo", "127.0.0.1:PORT"}, ExitCase::Silent, 4, "Address already in use"},
      {"echo with a key as certificate", {"echo", "--dtls", "--cert", certs.otherKey, "127.0.0.1:0"},
       ExitCase::Silent, 3, "Certificate not found! '" + certs.otherKey + "' holds no PEM certificate."},
      {"port out of range", {"send", "127.0.0.1", "70000", "x"}, ExitCase::Silent, 2, "70000"},
      {"no command", {}, ExitCase::Silent, 2, "subcommand"},
      {"odd hex", {"send", "127.0.0.1", "PORT", "--hex", "abc"}, ExitCase::Silent, 2, "hex"},
      {"--pin without --dtls", {"send", "127.0.0.1", "PORT", "x", "--pin", certs.server}, ExitCase::Silent, 2, "--dtls"},
      {"echo --dtls without --cert", {"echo", "--dtls", "0"}, ExitCase::Silent, 2, "--cert"},
      {"--name without --ca or --verify", {"send", "127.0.0.1", "PORT", "x", "--dtls", "--name", "a"},
       ExitCase::Silent, 2, "--ca or --verify"},
      {"--ca with --pin", {"send", "127.0.0.1", "PORT", "x", "--dtls", "--ca", certs.caCert, "--pin", certs.server},
       ExitCase::Silent, 2, "excludes"},
      {"echo --require-cert without --ca", {"echo", "--dtls", "--cert", certs.server, "--require-cert", "0"},
       ExitCase::Silent, 2, "--ca"},
      {"IPv6 without brackets", {"echo", "::1:0"}, ExitCase::Silent, 2, "brackets"},
      {"a datagram too long to send", {"send", "127.0.0.1", "PORT", std::string(70000, 'x')}, ExitCase::Silent, 4,
       "Message too long: 70000 bytes to 127.0.0.1:"},
      {"--trace without DTLS", {"send", "127.0.0.1", "PORT", "x", "--trace"}, ExitCase::Silent, 2, "need DTLS"},
      {"missing certificate file", {"send", "127.0.0.1", "PORT", "x", "--dtls", "--cert", "/nonexistent.pem"},
       ExitCase::Silent, 2, "nonexistent"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every peer is held for the whole case: the silent one never answers, the closed one
    // always refuses, and neither can be taken over by another process meanwhile.
    qel::test::UdpEchoPeer silent(/*echo=*/false);
    qel::test::ClosedUdpPort closed;
    std::unique_ptr<ChildProcess> openssl;
    std::uint16_t port = c.peer == ExitCase::Closed ? closed.Port() : silent.Port();
    if (c.peer == ExitCase::OpenSSL) {
      openssl = qel::test::StartOpenSSLServer(certs.server);
      port = openssl->Port();
      ASSERT_NE(port, 0);
    }
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg == "PORT") arg = std::to_string(port);
      if (arg == "127.0.0.1:PORT") arg = "127.0.0.1:" + std::to_string(port);
    }
    Tool tool(args);
    EXPECT_EQ(tool.Wait(), c.code) << tool.Err();
    EXPECT_NE(tool.Err().find(c.error), std::string::npos) << tool.Err();
    EXPECT_EQ(tool.Out().find("listening on"), std::string::npos) << tool.Out();
    // A time-out, not a datagram that never left: the silent peer heard from it.
    if (c.code == 1) {
      EXPECT_TRUE(silent.WaitForCount(1));
    }
  }
}

// What `send` says when the reply is not the usual one: too long for the echo's buffer (the echo
// names sizes and sender), nothing from a DTLS server to plain UDP, and a DTLS handshake that
// gets no answer, given the whole --timeout.
TEST(Qeludp, SendSaysWhyNoReplyCame) {
  const CertificateFolder& certs = CertificateFolder::Get();
  {
    auto echo = Tool::Echo("127.0.0.1");
    ASSERT_NE(echo->Port(), 0) << echo->Err();
    Tool send({"send", "127.0.0.1", std::to_string(echo->Port()), std::string(9000, 'x'), "-t", "500"});
    EXPECT_EQ(send.Wait(), 1);
    EXPECT_EQ(send.Err(), "qeludp: no reply within 500 ms\n");
    EXPECT_TRUE(echo->WaitForOutput(" #exception: Socket Error # 90 Message too long: a datagram of 9000 bytes from 127.0.0.1:"))
        << echo->Out();
    EXPECT_TRUE(echo->WaitForOutput(" does not fit the 8192-byte receive buffer\n")) << echo->Out();
  }
  {
    auto echo = Tool::Echo("127.0.0.1", {"--dtls", "--cert", certs.server});
    ASSERT_NE(echo->Port(), 0) << echo->Err();
    Tool send({"send", "127.0.0.1", std::to_string(echo->Port()), "plain?", "-t", "300"});
    EXPECT_EQ(send.Wait(), 1);
    EXPECT_EQ(send.Err(), "qeludp: no reply within 300 ms\n");
  }
  qel::test::UdpEchoPeer silent(/*echo=*/false);
  const auto start = std::chrono::steady_clock::now();
  Tool send({"send", "127.0.0.1", std::to_string(silent.Port()), "x", "--dtls", "-t", "3000"});
  EXPECT_EQ(send.Wait(), 1) << send.Err();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_NE(send.Err().find("Connection timeout"), std::string::npos) << send.Err();
}

// The CLIENT_RANDOM lines of a key log file (other lines, such as comments, are left out).
std::vector<std::string> KeyLogLines(const std::string& path) {
  std::vector<std::string> lines;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return lines;
  char line[512];
  while (std::fgets(line, sizeof line, file) != nullptr)
    if (std::strncmp(line, "CLIENT_RANDOM ", 14) == 0) lines.emplace_back(line);
  std::fclose(file);
  return lines;
}

// --keylog writes the secrets OpenSSL's own -keylogfile writes for the same session, into a file
// of mode 0600; SSLKEYLOGFILE does the same for a side without --keylog; --trace shows each
// handshake message with its length and epoch.
TEST(Qeludp, KeyLogMatchesTheServersAndTraceShowsTheHandshake) {
  const CertificateFolder& certs = CertificateFolder::Get();
  const std::string ours = certs.dir + "/keylog-send-" + std::to_string(getpid());
  const std::string theirs = certs.dir + "/keylog-s_server-" + std::to_string(getpid());
  auto server = qel::test::StartOpenSSLEchoServer(certs.server, {"-keylogfile", theirs});
  ASSERT_NE(server->Port(), 0);
  Tool send({"send", "127.0.0.1", std::to_string(server->Port()), "--dtls", "--keylog", ours, "--trace", "logged",
             "-t", "5000"});
  EXPECT_EQ(send.Wait(), 0) << send.Err();
  const std::vector<std::string> logged = KeyLogLines(ours);
  ASSERT_EQ(logged.size(), 1u) << send.Err();
  EXPECT_EQ(KeyLogLines(theirs), logged);
  struct stat status{};
  ASSERT_EQ(stat(ours.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  for (const std::string line :
       {" sent ClientHello, length ", " received HelloVerifyRequest, length ", " received Certificate, length ",
        " sent ChangeCipherSpec, length 1, epoch 0, to 127.0.0.1:", " sent Finished, length 12, epoch 1, to ",
        " received Finished, length 12, epoch 1, from 127.0.0.1:"})
    EXPECT_NE(send.Err().find(line), std::string::npos) << line << "\n" << send.Err();

  // Our echo with --keylog and a send with SSLKEYLOGFILE: both log the one session.
  const std::string echoLog = certs.dir + "/keylog-echo-" + std::to_string(getpid());
  const std::string variableLog = certs.dir + "/keylog-variable-" + std::to_string(getpid());
  auto echo = Tool::Echo("127.0.0.1", {"--dtls", "--cert", certs.server, "--keylog", echoLog});
  ASSERT_NE(echo->Port(), 0) << echo->Err();
  setenv("SSLKEYLOGFILE", variableLog.c_str(), 1);
  Tool viaVariable({"send", "127.0.0.1", std::to_string(echo->Port()), "--dtls", "again", "-t", "5000"});
  unsetenv("SSLKEYLOGFILE");
  EXPECT_EQ(viaVariable.Wait(), 0) << viaVariable.Err();
  ASSERT_EQ(KeyLogLines(variableLog).size(), 1u) << viaVariable.Err();
  EXPECT_EQ(KeyLogLines(echoLog), KeyLogLines(variableLog));
  EXPECT_EQ(viaVariable.Err().find(" sent ClientHello"), std::string::npos) << "traced without --trace";
}

// `echo 0` listens on one port for both versions; a binding's host name is resolved, and `send`
// to a name with IPv6 addresses only reaches it over IPv6 (names from a hosts file of the test's).
TEST(Qeludp, AddressesAndNamesOfBothVersions) {
  const std::string reason = qel::test::UseHostsFile("::1 only6.test\n");
  if (!reason.empty()) GTEST_SKIP() << reason;
  if (!qel::test::PlainUdpPeer(qel::Id_IPv6).Bound()) GTEST_SKIP() << "no IPv6 loopback here";
  Tool wildcard({"echo", "0"});
  std::string four, six;
  ASSERT_TRUE(wildcard.WaitForLine("listening on 0.0.0.0:", four)) << wildcard.Err();
  ASSERT_TRUE(wildcard.WaitForLine("listening on [::]:", six)) << wildcard.Err();
  EXPECT_EQ(four, six);
  const struct {
    std::string host;
    std::string peer;
  } sends[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}, {"only6.test", "[::1]"}};
  for (const auto& c : sends) {
    SCOPED_TRACE(c.host);
    Tool send({"send", c.host, four, "both?", "-t", "5000"});
    EXPECT_EQ(send.Wait(), 0) << send.Err();
    ExpectReplies(send.Out(), c.peer + ":" + four, {R"("both?")"});
  }
  auto named = Tool::Echo("localhost");
  ASSERT_NE(named->Port(), 0) << named->Err();
  Tool send({"send", "127.0.0.1", std::to_string(named->Port()), "named", "-t", "5000"});
  EXPECT_EQ(send.Wait(), 0) << send.Err();
}

// `echo` with DTLS answers openssl s_client and qeludp send, logs what it echoed like the server
// window, and stops cleanly, exit code 0, on either signal.
TEST(Qeludp, EchoServesDTLSPeersAndStopsCleanlyOnASignal) {
  const CertificateFolder& certs = CertificateFolder::Get();
  for (const int stopSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stopSignal);
    auto echo = Tool::Echo("127.0.0.1", {"--dtls", "--cert", certs.server});
    ASSERT_NE(echo->Port(), 0) << echo->Err();
    EXPECT_TRUE(echo->WaitForOutput("#Server Started: 127.0.0.1:0\n"));

    auto client = qel::test::StartOpenSSLClient(echo->Port());
    client->WriteInput("from s_client\n");
    EXPECT_TRUE(client->WaitForOutput("from s_client\n", kGenerousMs)) << client->Output();
    EXPECT_TRUE(echo->WaitForOutput(R"( "from s_client\n")"));

    Tool send({"send", "127.0.0.1", std::to_string(echo->Port()), "--dtls", "--pin", certs.server, "from qeludp"});
    EXPECT_EQ(send.Wait(), 0) << send.Err();
    EXPECT_TRUE(echo->WaitForOutput(R"( "from qeludp")"));

    echo->Signal(stopSignal);
    EXPECT_EQ(echo->Wait(), 0) << echo->Err();
    EXPECT_NE(echo->Out().find("#Server Stopped: 127.0.0.1:0\n"), std::string::npos) << echo->Out();
  }
}

// `ticket-keys` makes a fleet key file with mode 0600 and, over one, keeps its secret; `echo
// --ticket-keys` serves with it. A file others may read is refused by both, and a file that is
// not a fleet key file by `echo`.
TEST(Qeludp, TicketKeysMakesAFleetKeyFileThatEchoServesWith) {
  const CertificateFolder& certs = CertificateFolder::Get();
  const std::string file = certs.dir + "/qeludp-fleet-" + std::to_string(getpid()) + ".key";
  unlink(file.c_str());
  Tool made({"ticket-keys", file});
  EXPECT_EQ(made.Wait(), 0) << made.Err();
  EXPECT_EQ(made.Out(), "made " + file + "\n");
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Tool rolled({"ticket-keys", file});
  EXPECT_EQ(rolled.Wait(), 0) << rolled.Err();
  EXPECT_NE(rolled.Out().find("keeping the secret it replaced"), std::string::npos) << rolled.Out();

  {
    auto echo = Tool::Echo("127.0.0.1", {"--dtls", "--cert", certs.server, "--ticket-keys", file,
                                         "--ticket-rotation", "60"});
    ASSERT_NE(echo->Port(), 0) << echo->Err();
    Tool send({"send", "127.0.0.1", std::to_string(echo->Port()), "--dtls", "--pin", certs.server, "fleet"});
    EXPECT_EQ(send.Wait(), 0) << send.Err();
  }
  const std::string other = file + ".other";  // private, but no fleet key file
  const int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "qeltkey1", 8), 8);
  close(fd);
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string error;
  } refused[] = {
      {"echo with a file others may read", {"echo", "--dtls", "--cert", certs.server, "--ticket-keys", file, "0"},
       3, "others may read it"},
      {"a new file over one others may read", {"ticket-keys", file}, 3, "others may read it"},
      {"echo with a file of another kind", {"echo", "--dtls", "--cert", certs.server, "--ticket-keys", other, "0"},
       2, "not a fleet key file"},
      {"--ticket-keys without --dtls", {"echo", "--ticket-keys", file, "0"}, 2, "--dtls"},
  };
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Tool tool(c.args);
    EXPECT_EQ(tool.Wait(), c.code) << tool.Err();
    EXPECT_NE(tool.Err().find(c.error), std::string::npos) << tool.Err();
    EXPECT_EQ(tool.Out().find("listening on"), std::string::npos) << tool.Out();
  }
  unlink(file.c_str());
  unlink(other.c_str());
}

// Whom `send` and `echo` trust: the same certificates and verdicts as the library's own table,
// with exit code 3 and the reason for a refusal, and the refusal in the echo's log.
TEST(Qeludp, TrustFlagsAcceptAndRefuseAsTheLibraryDoes) {
  const qel::test::TrustFolder& t = qel::test::TrustFolder::Get();
  const std::string refused = "qeludp: DTLS_error: Handshake failed: the certificate at depth 0 was refused (";
  const struct {
    const char* name;
    std::vector<std::string> echo;  // flags of `echo --dtls`
    std::string host;
    std::vector<std::string> send;  // flags of `send --dtls`
    int code;
    std::string error;    // a line of send's stderr ("" with code 0: stderr is empty)
    std::string echoLog;  // a text of the echo's log
  } cases[] = {
      {"CA-issued server, dialled by IP", {"--cert", t.serverLocalhost.pem}, "127.0.0.1", {"--ca", t.caCert}, 0, "", ""},
      {"CA-issued server, dialled by name", {"--cert", t.serverLocalhost.pem}, "localhost", {"--ca", t.caCert}, 0, "", ""},
      {"server for another name", {"--cert", t.serverOtherName.pem}, "127.0.0.1", {"--ca", t.caCert}, 3,
       refused + "IP address mismatch: it is not issued for 127.0.0.1).", ""},
      {"server for another name, --name", {"--cert", t.serverOtherName.pem}, "127.0.0.1",
       {"--ca", t.caCert, "--name", "other.example"}, 0, "", ""},
      {"expired server", {"--cert", t.serverExpired.pem}, "127.0.0.1", {"--ca", t.caCert}, 3,
       refused + "certificate has expired).", ""},
      {"self-signed server", {"--cert", t.serverSelfSigned.pem}, "127.0.0.1", {"--ca", t.caCert}, 3,
       refused + "self-signed certificate).", ""},
      {"the system's store does not hold the test CA", {"--cert", t.serverLocalhost.pem}, "127.0.0.1", {"--verify"},
       3, refused + "unable to get local issuer certificate: its issuer is not trusted).", ""},
      {"pinned self-signed server", {"--cert", t.serverSelfSigned.pem}, "127.0.0.1", {"--pin", t.serverSelfSigned.pem},
       0, "", ""},
      {"nothing checked", {"--cert", t.serverSelfSigned.pem}, "127.0.0.1", {}, 0,
       "qeludp: the server's certificate is not checked (see --ca, --verify, --pin)", ""},
      {"client by the CA", {"--cert", t.serverLocalhost.pem, "--ca", t.caCert, "--require-cert"}, "127.0.0.1",
       {"--cert", t.clientByCA.pem, "--ca", t.caCert}, 0, "", ""},
      {"self-signed client", {"--cert", t.serverLocalhost.pem, "--ca", t.caCert, "--require-cert"}, "127.0.0.1",
       {"--cert", t.clientSelfSigned.pem, "--ca", t.caCert}, 3,
       "qeludp: DTLS_error: Handshake failed: tlsv1 alert unknown ca.",
       "#exception: DTLS_error: Handshake failed: the certificate at depth 0 was refused (self-signed certificate)."},
      {"pinned client", {"--cert", t.serverLocalhost.pem, "--pin", t.clientSelfSigned.pem}, "127.0.0.1",
       {"--cert", t.clientSelfSigned.pem, "--ca", t.caCert}, 0, "", ""},
      {"another client than the pinned one", {"--cert", t.serverLocalhost.pem, "--pin", t.clientSelfSigned.pem},
       "127.0.0.1", {"--cert", t.clientByCA.pem, "--ca", t.caCert}, 3,
       "qeludp: DTLS_error: Handshake failed: tlsv1 alert unknown ca.",
       "#exception: DTLS_error: Handshake failed: the certificate at depth 0 was refused (it is not the pinned "
       "certificate, the first in '" + t.clientSelfSigned.pem + "')."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> echoFlags{"--dtls"};
    echoFlags.insert(echoFlags.end(), c.echo.begin(), c.echo.end());
    auto echo = Tool::Echo("127.0.0.1", echoFlags);
    ASSERT_NE(echo->Port(), 0) << echo->Err();
    std::vector<std::string> args{"send", c.host, std::to_string(echo->Port()), "--dtls"};
    args.insert(args.end(), c.send.begin(), c.send.end());
    args.insert(args.end(), {"trusted?", "--timeout", "5000"});
    Tool send(args);
    EXPECT_EQ(send.Wait(), c.code) << send.Err();
    EXPECT_EQ(send.Err(), c.error.empty() ? "" : c.error + "\n");
    if (c.code == 0) {
      EXPECT_NE(send.Out().find(R"("trusted?")"), std::string::npos) << send.Out();
    }
    if (!c.echoLog.empty()) {
      EXPECT_TRUE(echo->WaitForOutput(c.echoLog)) << echo->Out();
    }
  }
}

// Pre-shared keys: `echo --psk-file` serves `send --psk-identity --psk-key-file`, and refuses an
// unknown identity or another key with the reason on both sides; a key file others may read is
// refused; no key shows in any output.
TEST(Qeludp, PreSharedKeysServeKnownDevicesAndRefuseOthersWithoutShowingAKey) {
  const std::string dir = CertificateFolder::Get().dir;
  const std::string tag = std::to_string(getpid());
  const auto write = [&](const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir + "/" + name + "-" + tag;
    FILE* file = fopen(path.c_str(), "w");
    fputs(content.c_str(), file);
    fclose(file);
    chmod(path.c_str(), mode);
    return path;
  };
  const std::string keys = write("qeludp-psk", "device-1:c0ffee11c0ffee22c0ffee33c0ffee44\n", 0600);
  const std::string right = write("qeludp-right", "c0ffee11c0ffee22c0ffee33c0ffee44\n", 0600);
  const std::string wrong = write("qeludp-wrong", "badc0de1badc0de2badc0de3badc0de4\n", 0600);
  const std::string open = write("qeludp-open", "c0ffee11c0ffee22c0ffee33c0ffee44\n", 0644);
  auto echo = Tool::Echo("127.0.0.1", {"--psk-file", keys});
  ASSERT_NE(echo->Port(), 0) << echo->Err();
  const std::string port = std::to_string(echo->Port());
  const std::string failed = "qeludp: DTLS_error: Handshake failed: ";
  const struct {
    const char* name;
    std::vector<std::string> flags;
    int code;
    std::string error;    // send's stderr
    std::string echoLog;  // a text of the echo's log
  } cases[] = {
      {"known device", {"--psk-identity", "device-1", "--psk-key-file", right}, 0, "", R"( "psk?")"},
      {"unknown identity", {"--psk-identity", "device-7", "--psk-key-file", right}, 3,
       failed + "the server does not know the PSK identity \"device-7\".",
       "#exception: DTLS_error: Handshake failed: unknown PSK identity \"device-7\"."},
      {"another key", {"--psk-identity", "device-1", "--psk-key-file", wrong}, 3,
       failed + "the server's pre-shared key for identity \"device-1\" differs from ours.",
       "#exception: DTLS_error: Handshake failed: the client's pre-shared key for identity \"device-1\" differs "
       "from ours (its Finished message does not decrypt)."},
      {"key file others may read", {"--psk-identity", "device-1", "--psk-key-file", open}, 3,
       "qeludp: DTLS_error: PSK key file " + open + ": others may read it (it must have mode 0600).", ""},
      {"identity without key file", {"--psk-identity", "device-1"}, 2, "", ""},
      {"PSK with a certificate check", {"--psk-identity", "device-1", "--psk-key-file", right, "--ca", keys}, 2, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"send", "127.0.0.1", port, "psk?", "--timeout", "5000"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Tool send(args);
    EXPECT_EQ(send.Wait(), c.code) << send.Err();
    if (c.code != 2) {
      EXPECT_EQ(send.Err(), c.error.empty() ? "" : c.error + "\n");
    }
    if (c.code == 0) {
      EXPECT_NE(send.Out().find(R"("psk?")"), std::string::npos) << send.Out();
    }
    if (!c.echoLog.empty()) {
      EXPECT_TRUE(echo->WaitForOutput(c.echoLog)) << echo->Out();
    }
    for (const std::string& output : {send.Out(), send.Err()}) {
      EXPECT_EQ(output.find("c0ffee"), std::string::npos) << output;
      EXPECT_EQ(output.find("badc0de"), std::string::npos) << output;
    }
  }
  echo->Signal(SIGTERM);
  EXPECT_EQ(echo->Wait(), 0) << echo->Err();
  for (const std::string& output : {echo->Out(), echo->Err()}) {
    EXPECT_EQ(output.find("c0ffee"), std::string::npos) << output;
    EXPECT_EQ(output.find("badc0de"), std::string::npos) << output;
  }
  // A PSK file others may read stops the start.
  chmod(keys.c_str(), 0644);
  Tool refused({"echo", "--psk-file", keys, "127.0.0.1:0"});
  EXPECT_EQ(refused.Wait(), 3) << refused.Err();
  EXPECT_NE(refused.Err().find("others may read it"), std::string::npos) << refused.Err();
  for (const std::string& path : {keys, right, wrong, open}) unlink(path.c_str());
}

TEST(Qeludp, HelpAndVersion) {
  const struct {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"--version"}, "qeludp 2022.8.0\n"},
      {{"--help"}, "Exit codes:"},
      {{"send", "--help"}, "--pin"},
      {{"send", "--help"}, "--verify"},
      {{"echo", "--help"}, "--require-cert"},
  };
  for (const auto& c : cases) {
    Tool tool(c.args);
    EXPECT_EQ(tool.Wait(), 0) << c.args[0];
    EXPECT_NE(tool.Out().find(c.output), std::string::npos) << tool.Out();
  }
}

}  // namespace

// Two `echo --join` members of one group on one port, in a network namespace of the test's own:
// `send` to the group prints both replies, waiting out its time-out for more.
TEST(QeludpGroups, SendToAGroupPrintsEveryMembersReply) {
  const std::string reason = qel::test::EnterIsolatedNetwork(false);
  if (!reason.empty()) GTEST_SKIP() << reason;
  Tool first({"echo", "5430", "--join", "239.1.2.3"});
  Tool second({"echo", "5430", "--join", "239.1.2.3%lo"});
  std::string rest;
  ASSERT_TRUE(first.WaitForLine("member of 239.1.2.3", rest)) << first.Err();
  ASSERT_TRUE(second.WaitForLine("member of 239.1.2.3%lo", rest)) << second.Err();
  Tool send({"send", "239.1.2.3", "5430", "hello", "--timeout", "1500"});
  EXPECT_EQ(send.Wait(), 0) << send.Err();
  ExpectReplies(send.Out(), "127.0.0.1:5430", {"\"hello\"", "\"hello\""});
  // Without a wildcard binding the member cannot hear the group: the start says so.
  Tool bound({"echo", "127.0.0.1:5431", "--join", "239.1.2.3"});
  EXPECT_EQ(bound.Wait(), 4);
  EXPECT_NE(bound.Err().find("wildcard address"), std::string::npos) << bound.Err();
}
