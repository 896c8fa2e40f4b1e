// The fleet key file and what is derived from it: the same keys in every process that reads one
// file, files that must be refused, which periods' tickets open, and a new file over an old one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "DTLSTestSupport.h"
#include "TestSupport.h"
#include "qelDTLS_FleetKeys.h"
#include "qelDTLS_TicketKeys.h"
#include "qelUDP_DTLS_Options.h"

using namespace qel;
using qel::test::CertificateFolder;
using qel::test::ErrorOf;

namespace {

constexpr std::uint32_t kRotate = 100;
constexpr std::int64_t kStart = 1'000'000;  // a period boundary: 10,000 × kRotate

std::string PathFor(const std::string& name) {
  return CertificateFolder::Get().dir + "/fleet-" + name + "-" + std::to_string(::getpid());
}

// A fresh fleet key file of the test's own, removed at the end.
struct FleetFile {
  std::string path;
  explicit FleetFile(const std::string& name) : path(PathFor(name)) {
    ::unlink(path.c_str());
    TqelDTLS_FleetKeys::MakeFile(path, kStart);
  }
  ~FleetFile() { ::unlink(path.c_str()); }
  std::vector<char> Bytes() const {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::vector<char>& bytes) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

// What a process derives from the file: the sealing key at `now` and the cookie secret.
std::vector<unsigned char> Derived(const std::string& path, std::int64_t now) {
  const TqelDTLS_FleetKeys keys(path);
  const auto key = keys.SealingKey(kRotate, now);
  std::vector<unsigned char> out(key.name.begin(), key.name.end());
  out.insert(out.end(), key.cipherKey.begin(), key.cipherKey.end());
  out.insert(out.end(), key.macKey.begin(), key.macKey.end());
  out.insert(out.end(), keys.CookieSecret().begin(), keys.CookieSecret().end());
  return out;
}

// The same, derived by a child process of its own and handed back through a pipe.
std::vector<unsigned char> DerivedInAnotherProcess(const std::string& path, std::int64_t now) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    int status = 1;
    try {
      const auto bytes = Derived(path, now);
      status = ::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : 1;
    } catch (...) {
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  std::vector<unsigned char> bytes(256);
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(fds[0], bytes.data() + got, bytes.size() - got)) > 0;) got += static_cast<std::size_t>(n);
  ::close(fds[0]);
  int status = -1;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  bytes.resize(got);
  return bytes;
}

}  // namespace

// Two processes that read one file seal with the same key in a period and make the same
// cookies; another period, another rotation length or another file gives other keys.
TEST(DTLSFleetKeys, OneFileGivesTheSameKeysInEveryProcess) {
  const FleetFile file("same"), other("other");
  const auto here = Derived(file.path, kStart + 10);
  ASSERT_EQ(here.size(), 16u + 32 + 32 + 32);
  EXPECT_EQ(DerivedInAnotherProcess(file.path, kStart + 10), here);
  EXPECT_EQ(Derived(file.path, kStart + kRotate - 1), here);  // the same period
  EXPECT_NE(Derived(file.path, kStart + kRotate), here);
  EXPECT_NE(Derived(other.path, kStart + 10), here);
  const TqelDTLS_FleetKeys keys(file.path);
  EXPECT_NE(keys.SealingKey(kRotate + 1, kStart + 10).name, keys.SealingKey(kRotate, kStart + 10).name);
  EXPECT_NE(TqelDTLS_FleetKeys(other.path).CookieSecret(), keys.CookieSecret());
}

// A file that others may read, that is not a fleet key file, or that was changed in any part
// is refused, with the reason and the file named.
TEST(DTLSFleetKeys, FilesThatCannotBeTrustedAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const FleetFile&)> spoil;
    const char* reason;
  };
  auto flip = [](std::size_t at) {
    return [at](const FleetFile& f) {
      auto bytes = f.Bytes();
      bytes.at(at) ^= 0x01;
      f.Write(bytes);
    };
  };
  const Case cases[] = {
      {"group may read", [](const FleetFile& f) { ::chmod(f.path.c_str(), 0640); }, "others may read it"},
      {"anyone may read", [](const FleetFile& f) { ::chmod(f.path.c_str(), 0604); }, "others may read it"},
      {"another file", [](const FleetFile& f) { f.Write(std::vector<char>(82, 'x')); }, "not a fleet key file"},
      {"cut short", [](const FleetFile& f) {
         auto bytes = f.Bytes();
         bytes.pop_back();
         f.Write(bytes);
       }, "damaged or edited"},
      {"one more byte", [](const FleetFile& f) {
         auto bytes = f.Bytes();
         bytes.push_back(0);
         f.Write(bytes);
       }, "damaged or edited"},
      {"a byte of the time changed", flip(12), "damaged or edited"},
      {"a byte of the secret changed", flip(30), "damaged or edited"},
      {"a byte of the check sum changed", flip(81), "damaged or edited"},
      {"no file", [](const FleetFile& f) { ::unlink(f.path.c_str()); }, "no such file"},
      {"a link to the file", [](const FleetFile& f) {
         const std::string target = f.path + ".target";
         ::rename(f.path.c_str(), target.c_str());
         ASSERT_EQ(::symlink(target.c_str(), f.path.c_str()), 0);
       }, "Ticket key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FleetFile file("refused");
    c.spoil(file);
    const std::string error = ErrorOf([&] { TqelDTLS_FleetKeys keys(file.path); });
    EXPECT_NE(error.find("DTLS_error: Ticket key file " + file.path + ": "), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Nor is a new secret written over it: its secret would be lost unseen.
    if (std::string(c.reason) != "no such file") {
      EXPECT_NE(ErrorOf([&] { TqelDTLS_FleetKeys::MakeFile(file.path, kStart); }), "(no error)");
    }
    ::unlink((file.path + ".target").c_str());
  }
}

// A ticket sealed in a period opens in that period (sealing key) and the next one (a new ticket
// follows), not in the one after; a key of a period ahead opens too (a clock a little ahead);
// a key of another file never. Through the server's ticket keys, as OpenSSL asks them.
TEST(DTLSFleetKeys, ThePreviousPeriodOpensAndTheOneBeforeItDoesNot) {
  const FleetFile file("periods"), other("periods-other");
  const TqelDTLS_FleetKeys fleet(file.path);
  TqelDTLS_TicketKeys keys(kRotate, file.path);
  keys.Load();
  const std::int64_t now = kStart + 5 * kRotate + 30;
  const std::int64_t period = TqelDTLS_FleetKeys::Period(kRotate, now);
  const struct {
    const char* name;
    std::int64_t sealedIn;
    bool otherFile;
    bool opens;
    bool sealing;
  } cases[] = {{"this period", period, false, true, true},
               {"the previous period", period - 1, false, true, false},
               {"two periods ago", period - 2, false, false, false},
               {"the next period", period + 1, false, true, false},
               {"two periods ahead", period + 2, false, false, false},
               {"this period of another file", period, true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TqelDTLS_FleetKeys source(c.otherFile ? other.path : file.path);
    const auto sealed = source.SealingKey(kRotate, c.sealedIn * kRotate);
    const auto found = keys.Find(sealed.name.data(), now);
    ASSERT_EQ(found.has_value(), c.opens);
    if (!found) continue;
    EXPECT_EQ(found->second, c.sealing);
    EXPECT_EQ(found->first.cipherKey, sealed.cipherKey);
    EXPECT_EQ(found->first.macKey, sealed.macKey);
  }
  EXPECT_EQ(keys.Current(now).name, fleet.SealingKey(kRotate, now).name);
  EXPECT_EQ(keys.CookieSecret(), fleet.CookieSecret());
}

// A new file over an old one seals with a new secret and keeps the old one's tickets (this
// period's and the previous one's) opening for one period from when it was made; a new file
// over that one forgets the first secret. The tool's file is the same as the library's.
TEST(DTLSFleetKeys, ANewFileKeepsTheOldSecretOpeningForOnePeriod) {
  const std::string path = PathFor("rolled");
  ::unlink(path.c_str());
  EXPECT_FALSE(MakeFleetKeyFile(path));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const TqelDTLS_FleetKeys first(path);
  EXPECT_FALSE(first.HasPrevious());

  const std::int64_t rolled = kStart + 3 * kRotate + 40;
  ASSERT_TRUE(TqelDTLS_FleetKeys::MakeFile(path, rolled));
  const TqelDTLS_FleetKeys second(path);
  EXPECT_TRUE(second.HasPrevious());
  EXPECT_EQ(second.Since(), rolled);
  EXPECT_NE(second.SealingKey(kRotate, rolled).name, first.SealingKey(kRotate, rolled).name);
  EXPECT_NE(second.CookieSecret(), first.CookieSecret());
  auto opens = [](const TqelDTLS_FleetKeys& keys, const TqelDTLS_FleetKeys::Key& key, std::int64_t now) {
    for (const auto& k : keys.OpeningKeys(kRotate, now))
      if (k.name == key.name) return true;
    return false;
  };
  const auto oldNow = first.SealingKey(kRotate, rolled);
  const auto oldBefore = first.SealingKey(kRotate, rolled - kRotate);
  EXPECT_TRUE(opens(second, oldNow, rolled));
  EXPECT_TRUE(opens(second, oldBefore, rolled));
  EXPECT_TRUE(opens(second, oldNow, rolled + kRotate - 1));
  EXPECT_FALSE(opens(second, oldNow, rolled + kRotate));
  EXPECT_FALSE(opens(second, first.SealingKey(kRotate, rolled + kRotate), rolled + kRotate));

  ASSERT_TRUE(TqelDTLS_FleetKeys::MakeFile(path, rolled + 10));
  const TqelDTLS_FleetKeys third(path);
  EXPECT_FALSE(opens(third, oldNow, rolled + 10));
  EXPECT_TRUE(opens(third, second.SealingKey(kRotate, rolled + 10), rolled + 10));
  ::unlink(path.c_str());
}

// A ticket key file that is a fleet key file is only read: sealing in later periods changes
// nothing in it, and a new fleet file there is taken at the next load (a server's start). One
// that is no fleet key file any more is refused: keys of the server's own would seal what the
// rest of the fleet cannot open.
TEST(DTLSFleetKeys, AFleetFileAsTheTicketKeyFileIsOnlyReadAndReadAgainAtEveryLoad) {
  const FleetFile file("read-only");
  const auto before = file.Bytes();
  TqelDTLS_TicketKeys keys(kRotate, file.path);
  keys.Load();
  const auto first = keys.Current(kStart);
  for (int period = 1; period <= 3; ++period) keys.Current(kStart + period * kRotate);
  EXPECT_EQ(file.Bytes(), before);
  EXPECT_EQ(keys.Current(kStart).name, first.name);

  ASSERT_TRUE(TqelDTLS_FleetKeys::MakeFile(file.path, kStart));
  keys.Load();
  EXPECT_NE(keys.Current(kStart).name, first.name);
  EXPECT_TRUE(keys.Find(first.name.data(), kStart).has_value());  // the previous secret

  ::unlink(file.path.c_str());
  EXPECT_NE(ErrorOf([&] { keys.Load(); }).find("is no longer a fleet key file"), std::string::npos);
}
