#include "DTLSTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "qelSSL_DTLS.h"

namespace qel::test {

bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

namespace {
struct FolderHolder {
  CertificateFolder folder;
  FolderHolder() {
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
    const std::string selfSigned =
        "openssl req -x509 -newkey rsa:2048 -noenc -days 30 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 ";
    const std::string quiet = " 2>/dev/null";
    bool ok = RunCommand(selfSigned + "-keyout " + f.server + " -out " + f.server + quiet) &&
              RunCommand(selfSigned + "-keyout " + f.client + " -out " + f.client + quiet) &&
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
    std::error_code ignored;
    std::filesystem::remove_all(folder.dir, ignored);
  }
};
}  // namespace

const CertificateFolder& CertificateFolder::Get() {
  static FolderHolder holder;
  return holder.folder;
}

void BytesLog::Add(const TqelBytes& bytes) {
  std::lock_guard guard(mutex_);
  items_.push_back(bytes);
}

std::vector<TqelBytes> BytesLog::Items() const {
  std::lock_guard guard(mutex_);
  return items_;
}

std::size_t BytesLog::Size() const {
  std::lock_guard guard(mutex_);
  return items_.size();
}

Inbox::Inbox(qel::TqelDTLS_Component& engine, std::string address, std::uint16_t port)
    : engine_(engine), address_(std::move(address)), port_(port), thread_([this] { Run(); }) {}

Inbox::~Inbox() {
  {
    std::lock_guard guard(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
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
    if (stop_) return;
    TqelBytes datagram = std::move(queue_.front());
    queue_.pop_front();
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
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);  // a `timeout` wrapper passes it on to its child
    waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::WriteInput(const std::string& text) {
  if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("write to child failed");
}

bool ChildProcess::WaitForOutput(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(out_, buffer, sizeof buffer);
    if (got <= 0) return output_.find(text) != std::string::npos;
    output_.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

std::string ChildProcess::Output() { return output_; }

}  // namespace qel::test
