#include "DTLSTestSupport.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "MainThreadQueue.h"
#include "TestSupport.h"
#include "qelDTLS_PeerCertificate.h"
#include "qelSSL_DTLS.h"

namespace qel::test {

// The result is 0 just when the shell ran and the command exited with 0; a signal or a failed
// start gives another value.
bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

TqelBytes CertificateDER(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  X509* certificate = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
  if (file) std::fclose(file);
  TqelBytes der = TIdX509(certificate).DER();
  X509_free(certificate);
  return der;
}

const RsaChain& RsaChain::Get() {
  static const RsaChain chain = [] {
    const std::string dir = QEL_TEST_CHAIN_DIR;
    if (!RunCommand(std::string(QEL_TEST_CHAIN_SCRIPT) + " " + dir))
      throw std::runtime_error("support/make-chain could not make the RSA chain in " + dir);
    return RsaChain{dir + "/root.pem", dir + "/server.pem", dir + "/client.pem"};
  }();
  return chain;
}

namespace {
struct FolderHolder {
  CertificateFolder folder;
  FolderHolder() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qel-dtls-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    CertificateFolder& f = folder;
    f.dir = pattern;
    f.server = f.dir + "/server.pem";
    f.client = f.dir + "/client.pem";
    f.otherKey = f.dir + "/other.key";
    f.otherEcKey = f.dir + "/other-ec.key";
    f.caCert = f.dir + "/ca.pem";
    f.leafCert = f.dir + "/leaf.pem";
    f.leafKey = f.dir + "/leaf.key";
    f.leafChain = f.dir + "/chain.pem";
    f.serverRsa = f.dir + "/server-rsa.pem";
    // ECDSA P-256, like the development certificate scripts/make-cert writes; RSA stays covered
    // by serverRsa and the CA chain.
    const std::string selfSigned =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -days 30 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 ";
    // -noenc leaves the private key unencrypted, so no command stops to ask for a pass phrase.
    const std::string selfSignedRsa =
        "openssl req -x509 -newkey rsa:2048 -noenc -days 30 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 ";
    const std::string quiet = " 2>/dev/null";
    // The commands run in order and stop at the first failure. Naming one file for both -keyout
    // and -out puts key and certificate together in it. The leaf steps depend on the CA step
    // before them: ca.key and ca.pem sign leaf.csr, and the chain file is then joined from leaf
    // and CA, leaf first.
    bool ok = RunCommand(selfSigned + "-keyout " + f.server + " -out " + f.server + quiet) &&
              RunCommand(selfSigned + "-keyout " + f.client + " -out " + f.client + quiet) &&
              RunCommand(selfSignedRsa + "-keyout " + f.serverRsa + " -out " + f.serverRsa + quiet) &&
              RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                         f.otherKey + quiet) &&
              RunCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                         f.otherEcKey + quiet) &&
              RunCommand("openssl req -x509 -newkey rsa:2048 -noenc -days 30 -subj /CN=TestCA "
                         "-keyout " + f.dir + "/ca.key -out " + f.caCert + quiet) &&
              RunCommand("openssl req -newkey rsa:2048 -noenc -subj /CN=leaf -keyout " +
                         f.leafKey + " -out " + f.dir + "/leaf.csr" + quiet) &&
              RunCommand("openssl x509 -req -days 30 -in " + f.dir + "/leaf.csr -CA " + f.caCert +
                         " -CAkey " + f.dir + "/ca.key -CAcreateserial -out " + f.leafCert + quiet) &&
              RunCommand("cat " + f.leafCert + " " + f.caCert + " > " + f.leafChain);
    if (!ok) throw std::runtime_error("could not make test certificates with the openssl tool");
  }
  ~FolderHolder() {
    // The error_code overload does not throw on a file system error, which would end the program
    // if it left a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder.dir, ignored);
  }
};
}  // namespace

const CertificateFolder& CertificateFolder::Get() {
  // A function-local static is built once even when several threads call at the same time. If the
  // constructor throws, the next call tries again.
  static FolderHolder holder;
  return holder.folder;
}

// The session id has a variable length, so its length byte at offset 59 (13 + 12 + 2 + 32) decides
// where the cookie starts. With an empty session id the result is 60; with one of 32 bytes it is
// 92. A datagram too short to hold that byte gives hello.size(), and a truncated one can give
// more, so callers compare the result with the size before they index.
std::size_t ClientHelloCookieAt(const TqelBytes& hello) {
  const std::size_t sessionIdAt = 13 + 12 + 2 + 32;
  return sessionIdAt < hello.size() ? sessionIdAt + 1 + hello[sessionIdAt] : hello.size();
}

TqelBytes VerifyRequestCookie(const TqelBytes& datagram) {
  // record header, handshake header (type 3), version, cookie length, cookie
  constexpr std::size_t kLengthAt = 13 + 12 + 2;
  // The size check comes first, since it makes the reads at 0, 13 and 27 valid. Record type 22 is
  // a handshake.
  if (datagram.size() <= kLengthAt || datagram[0] != 22 || datagram[13] != 3) return {};
  const std::size_t length = datagram[kLengthAt];
  // With a cookie of 20 bytes the datagram needs at least 27 + 1 + 20 = 48 bytes, and bytes 28 to
  // 47 are returned.
  if (datagram.size() < kLengthAt + 1 + length) return {};
  return TqelBytes(datagram.begin() + kLengthAt + 1, datagram.begin() + kLengthAt + 1 + length);
}

TqelBytes WithCookie(TqelBytes hello, const TqelBytes& cookie) {
  const std::size_t at = ClientHelloCookieAt(hello);
  // The new cookie must match the old one in length because the record and handshake headers carry
  // lengths that are left as they are. The first test guards the read of hello[at] in the second.
  if (at >= hello.size() || hello[at] != cookie.size() || hello.size() < at + 1 + cookie.size())
    throw std::runtime_error("not a ClientHello with a cookie of that length");
  std::copy(cookie.begin(), cookie.end(), hello.begin() + at + 1);
  return hello;
}

void BytesLog::Add(const TqelBytes& bytes) {
  std::lock_guard guard(mutex_);
  items_.push_back(bytes);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on adding.
std::vector<TqelBytes> BytesLog::Items() const {
  std::lock_guard guard(mutex_);
  return items_;
}

std::size_t BytesLog::Size() const {
  std::lock_guard guard(mutex_);
  return items_.size();
}

// The thread starts inside the initializer list and uses the mutex, queue and stop flag at once.
// That works because thread_ is the last member declared, so the others are already constructed;
// keep it last.
Inbox::Inbox(qel::TqelDTLS_Component& engine, std::string address, std::uint16_t port)
    : engine_(engine), address_(std::move(address)), port_(port), thread_([this] { Run(); }) {}

Inbox::~Inbox() {
  {
    std::lock_guard guard(mutex_);
    // Setting the flag under the mutex keeps the wake-up from being lost between the worker's test
    // of its condition and its sleep.
    stop_ = true;
  }
  wake_.notify_all();
  // Joining before the members go away keeps Run from touching a destroyed queue. A Read in
  // progress is waited for.
  thread_.join();
}

void Inbox::Post(const TqelBytes& datagram) {
  {
    std::lock_guard guard(mutex_);
    queue_.push_back(datagram);
  }
  wake_.notify_all();
}

std::vector<std::string> Inbox::Errors() const {
  std::lock_guard guard(mutex_);
  return errors_;
}

void Inbox::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Stop wins over queued work: datagrams still waiting when the destructor runs are dropped.
    if (stop_) return;
    TqelBytes datagram = std::move(queue_.front());
    queue_.pop_front();
    // Read runs without the lock, so a handler it calls may Post to this same inbox without
    // deadlock, and other threads can post meanwhile. The datagram was moved out of the queue
    // first, so a push cannot disturb it.
    lock.unlock();
    std::string error;
    try {
      engine_.Read(address_, port_, datagram);
    } catch (const std::exception& e) {
      error = e.what();
    }
    lock.lock();
    if (!error.empty()) errors_.push_back(error);
  }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int inPipe[2];
  int outPipe[2];
  // Close-on-exec keeps these descriptors out of programs started later. An inherited write end
  // would hold a pipe open and hide the end of file from its reader. dup2 clears the flag on the
  // copies, so descriptors 0 and 1 survive the exec.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the exec; execvp wants the list
  // closed by a null pointer.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);  // its own group, so the destructor can end it with whatever it started
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, 2);
    execvp(args[0], args.data());
    // Reached when execvp fails. _exit skips the static destructors, which in this forked copy
    // would remove the certificate folders the parent still uses.
    _exit(127);
  }
  // The parent gives up the child's ends; while it held the write end of the output pipe, its own
  // reads would not see end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  // With SIGPIPE ignored, writing to a child that has ended fails with an error that WriteInput
  // turns into an exception, instead of killing the test program. The setting holds for the whole
  // process.
  signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  // Closing the input first gives the child an end of file on stdin before the signal arrives.
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  // pid_ is -1 once Exited has reaped the child, so no signal goes to a number the system may have
  // given to another process.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);  // a `timeout` wrapper passes it on to its child
    // A DTLS peer may hold on to say goodbye (socat waits for a close_notify that never comes):
    // after a grace period the wrapper's process group, which is its child and itself, is killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // With WNOHANG, waitpid returns 0 while the child runs and its PID once it is reaped, so the
    // loop also leaves no zombie behind.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void ChildProcess::WriteInput(const std::string& text) {
  // A partial write counts as a failure too; the rest is not retried.
  if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("write to child failed");
}

bool ChildProcess::WaitForOutput(const std::string& text, int timeoutMs) {
  // The search covers the output collected since the start, so text that an earlier wait already
  // took in matches at once.
  return WaitForOutput([&] { return output_.find(text) != std::string::npos; }, timeoutMs);
}

bool ChildProcess::WaitForLine(const std::string& start, std::string& rest, int timeoutMs) {
  return WaitForOutput([&] {
    const std::size_t at = output_.find(start);
    const std::size_t end = at == std::string::npos ? at : output_.find('\n', at);
    if (end == std::string::npos) return false;
    rest = output_.substr(at + start.size(), end - at - start.size());
    return true;
  }, timeoutMs);
}

// The pipe is read just here, so Output() shows what the waits have collected so far. The
// condition is tested before the deadline, which lets a time-out of 0 still succeed on text
// already held.
bool ChildProcess::WaitForOutput(const std::function<bool()>& found, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!found()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A time-out or an interrupting signal leads back to the top, where the condition and the
    // remaining time are worked out again.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(out_, buffer, sizeof buffer);
    // End of file or a read error means no more text will come, so the condition gets a last look
    // instead of waiting out the deadline.
    if (got <= 0) return found();
    output_.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

std::string ChildProcess::Output() { return output_; }

// Asks without blocking. After the first true answer pid_ is -1, so Pid() no longer names the
// process, and later calls return true straight away.
bool ChildProcess::Exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

namespace {
const std::string kPeerLifetime = "60";  // seconds; a peer left behind ends by itself

// Puts the time limit in front, so {"socat", "-"} runs as "timeout 60 socat -". Pid() is then the
// PID of the wrapper, not of the peer.
std::unique_ptr<ChildProcess> Bounded(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"timeout", kPeerLifetime});
  return std::make_unique<ChildProcess>(argv);
}

// Waits until ready() holds or the process ends; false on its end or after a generous time-out.
bool WaitUntilServing(ChildProcess& child, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    if (child.Exited()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// For a peer that must be told its port: a port that was free a moment ago, and, when the peer
// does not come to hold it (another process took it first and the peer gave up), a fresh one.
std::unique_ptr<ChildProcess> ServeOnFreePort(
    const std::function<std::unique_ptr<ChildProcess>(std::uint16_t)>& launch) {
  std::unique_ptr<ChildProcess> child;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
    // Assigning the new child destroys the one from the attempt before, which ends that process.
    child = launch(port);
    if (WaitUntilServing(*child, [&] { return HoldsPort(child->Pid(), SOCK_DGRAM, port); })) {
      child->SetPort(port);
      return child;
    }
  }
  // After five failed attempts the last child is returned with its port still 0, which tells the
  // caller that no server came up.
  return child;
}
}  // namespace

std::unique_ptr<ChildProcess> StartOpenSSLServer(const std::string& pem) {
  auto child = Bounded({"openssl", "s_server", "-dtls", "-accept", "127.0.0.1:0", "-cert", pem,
                        "-key", pem});
  // It binds port 0 and reports the port: "ACCEPT 127.0.0.1:<port>".
  std::string port;
  // Without that line within 20 seconds, or if the process ends first, the port stays 0.
  if (child->WaitForLine("ACCEPT 127.0.0.1:", port, 20000))
    child->SetPort(static_cast<std::uint16_t>(std::atoi(port.c_str())));
  return child;
}

std::unique_ptr<ChildProcess> StartOpenSSLEchoServer(const std::string& pem) {
  return StartOpenSSLEchoServer(pem, {});
}

std::unique_ptr<ChildProcess> StartOpenSSLEchoServer(const std::string& pem, const std::vector<std::string>& extra) {
  std::string more;
  // The command goes through sh, so single quotes keep an argument with spaces in one piece; the
  // argument itself must hold no single quote.
  for (const std::string& arg : extra) more += " '" + arg + "'";
  // Its output is its input, so it cannot report its port: it binds port 0 and /proc tells.
  static std::atomic<int> fifos{0};
  // mkfifo fails on a path that exists, so the counter gives each server a name of its own:
  // echo-1, echo-2 and so on.
  const std::string fifo = CertificateFolder::Get().dir + "/echo-" + std::to_string(++fifos);
  // Opening the FIFO with <> for both reading and writing does not block waiting for another
  // process, and >&0 sends stdout to the same FIFO, so what the server prints comes back as its
  // input. exec replaces the shell, so the child's PID becomes that of `timeout`.
  auto child = std::make_unique<ChildProcess>(std::vector<std::string>{
      "sh", "-c",
      "mkfifo " + fifo + " && exec timeout " + kPeerLifetime +
          " openssl s_server -dtls -accept 127.0.0.1:0 -cert " + pem + " -key " + pem + more +
          " -quiet <>" + fifo + " >&0"});
  std::vector<std::uint16_t> ports;
  // The lambda stores the list and tests it in one step, so ports holds the successful lookup when
  // the wait returns true.
  if (WaitUntilServing(*child, [&] { return !(ports = UdpPortsHeldBy(child->Pid())).empty(); }))
    child->SetPort(ports.front());
  return child;
}

std::unique_ptr<ChildProcess> StartOpenSSLClient(std::uint16_t port) { return StartOpenSSLClient(port, {}); }

std::unique_ptr<ChildProcess> StartOpenSSLClient(std::uint16_t port, const std::vector<std::string>& extra) {
  // -nocommands makes s_client send a line such as "Q" as data instead of obeying it.
  std::vector<std::string> argv{"openssl", "s_client", "-dtls", "-connect", "127.0.0.1:" + std::to_string(port),
                                "-quiet", "-nocommands"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Bounded(argv);
}

std::unique_ptr<ChildProcess> StartGnuTLSEchoServer(const std::string& cert, const std::string& key,
                                                    const std::vector<std::string>& extra) {
  return ServeOnFreePort([&](std::uint16_t port) {
    std::vector<std::string> argv{"gnutls-serv", "--udp", "--echo", "-p", std::to_string(port),
                                  "--x509certfile", cert, "--x509keyfile", key};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Bounded(argv);
  });
}

std::unique_ptr<ChildProcess> StartOpenSSLPSKEchoServer(const std::string& hexKey, const std::vector<std::string>& extra) {
  std::string more;
  for (const std::string& arg : extra) more += " '" + arg + "'";
  static std::atomic<int> fifos{0};
  const std::string fifo = CertificateFolder::Get().dir + "/psk-echo-" + std::to_string(++fifos);
  auto child = std::make_unique<ChildProcess>(std::vector<std::string>{
      "sh", "-c",
      "mkfifo " + fifo + " && exec timeout " + kPeerLifetime +
          " openssl s_server -dtls1_2 -accept 127.0.0.1:0 -nocert -psk " + hexKey + more + " -quiet <>" + fifo +
          " >&0"});
  std::vector<std::uint16_t> ports;
  if (WaitUntilServing(*child, [&] { return !(ports = UdpPortsHeldBy(child->Pid())).empty(); }))
    child->SetPort(ports.front());
  return child;
}

std::unique_ptr<ChildProcess> StartGnuTLSPSKEchoServer(const std::string& passwordFile) {
  return ServeOnFreePort([&](std::uint16_t port) {
    return Bounded({"gnutls-serv", "--udp", "--echo", "-p", std::to_string(port), "--pskpasswd", passwordFile,
                    "--priority", "NORMAL:+PSK:+ECDHE-PSK"});
  });
}

std::unique_ptr<ChildProcess> StartCoAPServer(const std::string& keyText) {
  // coaps listens one above the plain port it is given.
  std::unique_ptr<ChildProcess> child;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
    if (port == 65535) continue;
    child = Bounded({"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(port), "-k", keyText});
    const auto coaps = static_cast<std::uint16_t>(port + 1);
    if (WaitUntilServing(*child, [&] { return HoldsPort(child->Pid(), SOCK_DGRAM, coaps); })) {
      child->SetPort(coaps);
      return child;
    }
  }
  return child;
}

std::unique_ptr<ChildProcess> StartGnuTLSClient(std::uint16_t port, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"gnutls-cli", "--udp", "-p", std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The host is an operand and stays last, behind the extra options.
  argv.push_back("127.0.0.1");
  return Bounded(argv);
}

std::unique_ptr<ChildProcess> StartSocatEchoServer(const std::string& pem) {
  // It forks a child per peer and binds its port again for the next one, so port 0 would move:
  // it gets a port that was free.
  return ServeOnFreePort([&](std::uint16_t port) {
    // socktype=2 keeps the records apart; a plain EXEC:cat would merge them into a byte stream.
    return Bounded({"socat", "-T5",
                    "OPENSSL-DTLS-SERVER:" + std::to_string(port) +
                        ",bind=127.0.0.1,reuseaddr,cert=" + pem + ",verify=0,fork",
                    "EXEC:cat,socktype=2"});
  });
}

std::unique_ptr<ChildProcess> StartSocatClient(std::uint16_t port) {
  return Bounded({"socat", "-", "OPENSSL-DTLS-CLIENT:127.0.0.1:" + std::to_string(port) + ",verify=0"});
}

TqelUDPDTLS_Options DTLSServerOptions(const std::string& pem) {
  TqelUDPDTLS_Options options;
  options.CertFile = pem;
  options.KeyFile = pem;
  return options;
}

DTLSEchoServer::DTLSEchoServer(const std::string& pem) : DTLSEchoServer(DTLSServerOptions(pem)) {}

DTLSEchoServer::DTLSEchoServer(const TqelUDPDTLS_Options& options, std::uint16_t port, int listeners,
                               const std::string& host) {
  server.SetListenersPerBinding(listeners);
  server.SetHost(host);
  server.SetPort(port);
  server.SetDTLS(true);
  server.SetDTLSOptions(options);
  server.OnUDPRead = [this](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) {
    lastPeerPort = socket->Port();
    reads.Add(bytes);
    socket->WriteData(bytes);
  };
  server.OnUDPException = [this](TObject*, TqelUDPSocket*, const Exception& e) {
    {
      std::lock_guard lock(errorMutex);
      errorTexts.push_back(e.Message());
    }
    ++errors;
  };
  server.SetActive(true);
}

std::uint16_t DTLSEchoServer::Port() {
  // Asks the binding, because the port given to the constructor may have been 0.
  return static_cast<std::uint16_t>(server.Bindings().Items(0)->Port());
}

std::vector<std::string> DTLSEchoServer::Errors() {
  std::lock_guard lock(errorMutex);
  return errorTexts;
}

bool DTLSEchoServer::WaitForError(const std::string& text) {
  return PumpUntil([&] {
    const std::vector<std::string> texts = Errors();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }, std::chrono::seconds(20));
}

// Sets the client up but does not activate it. The handlers capture this, so the probe must
// outlive the client's use of them; trustedPem is copied into its handler because that runs after
// Attach has returned.
void DTLSClientProbe::Attach(TqelUDPCLient& client, std::uint16_t port, const std::string& pem,
                             const std::string& trustedPem, std::uint32_t connectTimeout) {
  client.SetPort(port);
  client.SetDTLS(true);
  TqelUDPDTLSClient_Options options;
  options.CertFile = pem;
  options.KeyFile = pem;
  options.VerifyCertificate = true;
  options.ConnectTimeout = connectTimeout;
  client.SetDTLSOptions(options);
  client.OnUDPRead = [this](TObject*, TqelUDPSocket*, const TqelBytes& bytes) { reads.Add(bytes); };
  client.OnUDPException = [this](TObject*, TqelUDPSocket*, const Exception& e) {
    std::lock_guard lock(mutex);
    errors.push_back(e.Message());
  };
  client.OnDTLSVerifyPeer = [this, trustedPem](TObject*, TIdX509* cert, bool ok, int depth, int) {
    if (MainThread::IsMainThread()) verifiedOnMainThread = true;
    // Depth 0 is the peer's own certificate; higher depths are its issuers. It is recorded before
    // the decision, so Verified() also counts certificates that are then turned down.
    if (depth == 0) {
      std::lock_guard lock(mutex);
      verified.push_back(cert->DER());
    }
    return AcceptPeerCertificate(cert, ok, depth, trustedPem);
  };
}

std::size_t DTLSClientProbe::Verified() {
  std::lock_guard lock(mutex);
  return verified.size();
}

std::vector<std::string> DTLSClientProbe::Errors() {
  std::lock_guard lock(mutex);
  return errors;
}

// ---- a bare OpenSSL DTLS client ----

struct BareDTLSClient::State {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl
};

BareDTLSClient::BareDTLSClient() : state_(std::make_unique<State>()) {
  state_->context = SSL_CTX_new(DTLS_client_method());
  if (state_->context == nullptr) throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_read_ahead(state_->context, 1);
  state_->ssl = SSL_new(state_->context);
  state_->in = BIO_new(BIO_s_mem());
  state_->out = BIO_new(BIO_s_mem());
  // An empty memory BIO would otherwise report end of file. With -1 OpenSSL takes it as "try again
  // later", so the handshake pauses until Feed brings the next datagram.
  BIO_set_mem_eof_return(state_->in, -1);
  BIO_set_mem_eof_return(state_->out, -1);
  // SSL_set_bio hands both BIOs to the SSL object, so the destructor frees them through SSL_free
  // and must not free them itself.
  SSL_set_bio(state_->ssl, state_->in, state_->out);
  SSL_set_connect_state(state_->ssl);
}

BareDTLSClient::~BareDTLSClient() {
  SSL_free(state_->ssl);
  SSL_CTX_free(state_->context);
}

// Empties the outgoing buffer. A memory BIO keeps no boundaries between writes, so several records
// of one flight come back as one datagram, which DTLS permits. Nothing pending gives an empty
// array.
TqelBytes BareDTLSClient::Output() {
  TqelBytes bytes(static_cast<std::size_t>(BIO_pending(state_->out)));
  if (!bytes.empty()) BIO_read(state_->out, bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

TqelBytes BareDTLSClient::Step() {
  // The call returns an error code whenever it needs more input, which is normal in the middle of
  // a handshake, so progress is read from Finished() and the output instead.
  SSL_do_handshake(state_->ssl);
  return Output();
}

// The datagram goes in before the state is tested. During the handshake it drives the next step;
// afterwards SSL_read runs until nothing is left, which makes OpenSSL process alerts and repeated
// handshake messages. Application data is thrown away here.
TqelBytes BareDTLSClient::Feed(const TqelBytes& datagram) {
  BIO_write(state_->in, datagram.data(), static_cast<int>(datagram.size()));
  if (!Finished()) return Step();
  char buffer[2048];
  while (SSL_read(state_->ssl, buffer, sizeof buffer) > 0) {
  }
  return Output();
}

bool BareDTLSClient::Finished() const { return SSL_is_init_finished(state_->ssl) == 1; }

TqelBytes BareDTLSClient::Write(const std::string& text) {
  SSL_write(state_->ssl, text.data(), static_cast<int>(text.size()));
  return Output();
}

TqelBytes BareDTLSClient::CloseNotify() {
  // A single call sends our close_notify and returns without waiting for the one from the peer.
  SSL_shutdown(state_->ssl);
  return Output();
}

TqelBytes PlainFatalAlert(std::uint8_t description, std::uint64_t sequence) {
  // DTLS 1.2 record: type 21 (alert), version fe fd, epoch 0, 48-bit sequence, length 2.
  TqelBytes record = {21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, description};
  // Writes the low 48 bits, highest byte first, into bytes 5 to 10: 100 gives 0 0 0 0 0 100, and
  // 258 ends in 1 2. Bytes 13 and 14 hold the level (2, fatal) and the description.
  for (int i = 0; i < 6; ++i) record[5 + i] = static_cast<std::uint8_t>(sequence >> (8 * (5 - i)));
  return record;
}

}  // namespace qel::test

// ---- certificates for the trust tests ----

namespace qel::test {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Filled by position in the calls below, so the order of the fields matters. The default start
// lies a day back, which makes a new certificate valid at once.
struct CertificateRequest {
  std::string commonName;
  std::string subjectAltName;  // as in a config file; empty: none
  bool authority = false;
  long validFromDays = -1;  // relative to now
  long validToDays = 30;
};

// Builds the extension from its config-file text. X509_add_ext stores a copy, so the local one is
// freed here; -1 appends it.
void AddExtension(X509* certificate, X509V3_CTX& context, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for key, issued by issuer with issuerKey, or by itself when issuer is null.
CertificatePtr IssueCertificate(const CertificateRequest& request, EVP_PKEY* key, X509* issuer,
                                EVP_PKEY* issuerKey) {
  static std::atomic<long> serial{1};
  CertificatePtr certificate(X509_new(), &X509_free);
  X509* x = certificate.get();
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // The offset is in seconds from now: -60 days is -5184000.
  X509_gmtime_adj(X509_getm_notBefore(x), request.validFromDays * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), request.validToDays * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1, 0);
  // The subject name must be filled in by now, because a self-signed certificate copies it as its
  // issuer.
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  AddExtension(x, context, NID_basic_constraints, request.authority ? "critical,CA:TRUE" : "CA:FALSE");
  // A self-signed leaf may sign itself, or OpenSSL would not see it as self-signed.
  AddExtension(x, context, NID_key_usage,
               request.authority  ? "critical,keyCertSign,cRLSign"
               : issuer == nullptr ? "critical,digitalSignature,keyCertSign"
                                   : "critical,digitalSignature");
  // "hash" derives the identifier from the public key set above. The authority identifier next
  // copies the issuer's one, so a CA must carry this extension before it can issue.
  AddExtension(x, context, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExtension(x, context, NID_authority_key_identifier, "keyid:always");
  if (!request.subjectAltName.empty())
    AddExtension(x, context, NID_subject_alt_name, request.subjectAltName);
  // Signing comes last because the signature covers the fields and extensions set before it.
  if (X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0)
    throw std::runtime_error("could not sign a test certificate");
  return certificate;
}

// Either pointer may be null to leave that part out. The key is written unencrypted, so reading it
// takes no pass phrase. The file is closed before the result is checked, so a failed write does
// not leak it.
void WritePem(const std::string& path, EVP_PKEY* key, X509* certificate) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  const bool ok = (key == nullptr || PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) &&
                  (certificate == nullptr || PEM_write_X509(file, certificate) == 1);
  std::fclose(file);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

struct TrustFolderHolder {
  TrustFolder folder;
  TrustFolderHolder() {
    char pattern[] = "/tmp/qel-trust-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    TrustFolder& f = folder;
    f.dir = pattern;
    auto newKey = [] {
      KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
      if (!key) throw std::runtime_error("could not make a test key");
      return key;
    };
    const KeyPtr caKey = newKey();
    // The null issuer makes the CA sign itself. Its private key stays in memory for the leaves
    // below and is not written to the folder.
    const CertificatePtr ca = IssueCertificate({"Trust Test CA", "", true, -1, 30}, caKey.get(), nullptr, nullptr);
    f.caCert = f.dir + "/ca.crt";
    WritePem(f.caCert, nullptr, ca.get());
    const std::string localhost = "DNS:localhost,IP:127.0.0.1";
    // Makes a fresh key for each leaf and writes the same pair three ways: together, certificate
    // alone and key alone. byCA chooses between the CA's signature and the leaf's own.
    auto leaf = [&](const std::string& name, const CertificateRequest& request, bool byCA) {
      const KeyPtr key = newKey();
      const CertificatePtr certificate =
          IssueCertificate(request, key.get(), byCA ? ca.get() : nullptr, byCA ? caKey.get() : nullptr);
      TrustFolder::Leaf files{f.dir + "/" + name + ".pem", f.dir + "/" + name + ".crt", f.dir + "/" + name + ".key"};
      WritePem(files.pem, key.get(), certificate.get());
      WritePem(files.crt, nullptr, certificate.get());
      WritePem(files.key, key.get(), nullptr);
      return files;
    };
    f.serverLocalhost = leaf("server-localhost", {"localhost", localhost}, true);
    // Its chain to the CA is good but the name is another host's, so a check of the name is what
    // tells it apart from serverLocalhost.
    f.serverOtherName = leaf("server-other-name", {"other.example", "DNS:other.example"}, true);
    // Valid from 60 to 30 days ago, with the right name and issuer, so the dates are its one
    // defect.
    f.serverExpired = leaf("server-expired", {"localhost", localhost, false, -60, -30}, true);
    f.serverSelfSigned = leaf("server-self-signed", {"localhost", localhost}, false);
    f.clientByCA = leaf("client-by-ca", {"device-1", ""}, true);
    f.clientSelfSigned = leaf("client-self-signed", {"device-2", ""}, false);
  }
  ~TrustFolderHolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder.dir, ignored);
  }
};

}  // namespace

const TrustFolder& TrustFolder::Get() {
  static TrustFolderHolder holder;
  return holder.folder;
}

}  // namespace qel::test
