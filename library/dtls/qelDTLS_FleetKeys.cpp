/*
 * Derives ticket keys and a cookie secret from one shared 32-byte secret, and reads and writes the
 * file that carries it. Nothing derived is stored in the file: a ticket key is a function of the
 * secret, the rotation length and the period number, so nodes with the same file and setting agree
 * without talking to each other. Making a new file moves the old current secret into the previous
 * slot, and opening tickets accepts that one for a limited time. Reader and writer must keep to
 * the same byte layout, check sum last.
 */
#include "qelDTLS_FleetKeys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>


#include <cstring>
#include <memory>

#include "Exception.h"
#include "qelDTLS_PrivateFile.h"

namespace qel {

namespace {

// magic | version | secrets (1 or 2) | since (8, big-endian) | current | [previous] | SHA-256 of
// everything before it, so a damaged or edited file is refused rather than read as other keys.
constexpr char kMagic[8] = {'q', 'e', 'l', 'f', 'l', 'e', 'e', 't'};
constexpr unsigned char kVersion = 1;
// 8 + 2 + 8 = 18 bytes, so a valid file has 18 + 32 + 32 = 82 bytes with one secret and 114 with
// two.
constexpr std::size_t kHeader = sizeof kMagic + 2 + 8;
constexpr std::size_t kSecret = 32;
constexpr std::size_t kDigest = 32;
// Part of every derivation: nodes with a different salt would get different keys from the same
// file. Its terminating zero is left out when it is used.
constexpr unsigned char kSalt[] = "qel fleet keys";

// A rotation of 0 seconds counts as 1, which keeps Period from dividing by zero.
std::int64_t Length(std::uint32_t rotateSeconds) { return rotateSeconds > 0 ? rotateSeconds : 1; }

// A fleet key file is a TicketKeyFile: its failures are that option's.
Exception FileError(const std::string& file, const std::string& what) {
  return Exception("DTLS_error: Ticket key file " + file + ": " + what + ".", Errc::TicketKeyFile, file);
}

struct KdfContextFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// HKDF-SHA256 of the secret; `info` says what the bytes are for.
void Derive(const TqelDTLS_FleetKeys::Secret& secret, const std::vector<unsigned char>& info,
            unsigned char* out, std::size_t length) {
  // Fetched once and kept for the life of the process. If the fetch fails, hkdf stays null, no
  // context is made and each call ends in the exception below.
  static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  const std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(hkdf != nullptr ? EVP_KDF_CTX_new(hkdf) : nullptr);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(kSalt), sizeof kSalt - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  if (!context || EVP_KDF_derive(context.get(), out, length, params) != 1)
    throw Exception("DTLS_error: The fleet keys could not be derived (HKDF-SHA256).");
}

std::vector<unsigned char> Label(const char* text) {
  return std::vector<unsigned char>(text, text + std::strlen(text));
}

// Appends the value big-endian in a fixed width: 0x0102 in 4 bytes becomes 00 00 01 02. GetNumber
// is the reverse.
void PutNumber(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

std::uint64_t GetNumber(const unsigned char* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | in[i];
  return value;
}

std::array<unsigned char, kDigest> Digest(const unsigned char* data, std::size_t length) {
  std::array<unsigned char, kDigest> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data, length, digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != kDigest)
    throw Exception("DTLS_error: No SHA-256 for the fleet key file.");
  return digest;
}

struct FileContents {
  TqelDTLS_FleetKeys::Secret current{};
  std::int64_t since = 0;
  std::optional<TqelDTLS_FleetKeys::Secret> previous;
};

// The file's contents, checked; std::nullopt when there is no such file, or (otherKinds) when
// it is a file of another kind.
std::optional<FileContents> ReadFile(const std::string& file, bool otherKinds = false) {
  // The limit is 115 bytes, one more than the largest valid file, so a longer file cannot pass for
  // a whole one.
  const std::optional<PrivateFileBytes> read = ReadPrivateFile(
      file, kHeader + 2 * kSecret + kDigest + 1, [&file](const std::string& what) { return FileError(file, what); });
  if (!read) return std::nullopt;
  const std::vector<unsigned char>& bytes = read->bytes;
  const bool fleet = bytes.size() >= sizeof kMagic && std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0;
  // Only a file without the magic counts as another kind. One that has it but is damaged or of
  // another version still throws, even for Open.
  if (!fleet && otherKinds) return std::nullopt;
  if (!fleet || bytes.size() < kHeader || bytes[sizeof kMagic] != kVersion)
    throw FileError(file, "not a fleet key file (make one with qeludp ticket-keys)");
  const unsigned count = bytes[sizeof kMagic + 1];
  // The exact length is settled before anything is read by offset, so the copies below stay within
  // the bytes.
  if (count < 1 || count > 2 || bytes.size() != kHeader + count * kSecret + kDigest)
    throw FileError(file, "damaged or edited (its length is wrong)");
  const std::size_t body = bytes.size() - kDigest;
  if (CRYPTO_memcmp(Digest(bytes.data(), body).data(), bytes.data() + body, kDigest) != 0)
    throw FileError(file, "damaged or edited (its check sum does not match)");
  FileContents contents;
  contents.since = static_cast<std::int64_t>(GetNumber(bytes.data() + sizeof kMagic + 2, 8));
  std::memcpy(contents.current.data(), bytes.data() + kHeader, kSecret);
  if (count == 2) {
    contents.previous.emplace();
    std::memcpy(contents.previous->data(), bytes.data() + kHeader + kSecret, kSecret);
  }
  return contents;
}

// The label keeps this secret apart from the ticket keys. No period goes in, so it changes only
// when the current secret does.
TqelDTLS_FleetKeys::Secret CookieSecretOf(const TqelDTLS_FleetKeys::Secret& secret) {
  TqelDTLS_FleetKeys::Secret cookie{};
  Derive(secret, Label("cookie"), cookie.data(), cookie.size());
  return cookie;
}

}  // namespace

TqelDTLS_FleetKeys::TqelDTLS_FleetKeys(const std::string& file) {
  const std::optional<FileContents> contents = ReadFile(file);
  if (!contents) throw FileError(file, "there is no such file (make one with qeludp ticket-keys)");
  current_ = contents->current;
  since_ = contents->since;
  previous_ = contents->previous;
  cookie_ = CookieSecretOf(current_);
}

std::shared_ptr<const TqelDTLS_FleetKeys> TqelDTLS_FleetKeys::Open(const std::string& file) {
  const std::optional<FileContents> contents = ReadFile(file, true);
  if (!contents) return nullptr;
  return std::make_shared<const TqelDTLS_FleetKeys>(contents->current, contents->since, contents->previous);
}

TqelDTLS_FleetKeys::TqelDTLS_FleetKeys(const Secret& current, std::int64_t since, std::optional<Secret> previous)
    : current_(current), since_(since), previous_(previous), cookie_(CookieSecretOf(current)) {}

bool TqelDTLS_FleetKeys::MakeFile(const std::string& file, std::int64_t now) {
  // Read before anything is written: a damaged file or one of another kind throws here and is left
  // as it was. Just one older secret is carried over: after A, B and C were made in turn, the file
  // holds C and B, and what A sealed no longer opens.
  const std::optional<FileContents> old = ReadFile(file);
  FileContents contents;
  if (RAND_priv_bytes(contents.current.data(), contents.current.size()) != 1)
    throw Exception("DTLS_error: No random bytes for a fleet key.");
  contents.since = now;
  if (old) contents.previous = old->current;
  std::vector<unsigned char> bytes(kMagic, kMagic + sizeof kMagic);
  bytes.push_back(kVersion);
  bytes.push_back(contents.previous ? 2 : 1);
  PutNumber(bytes, static_cast<std::uint64_t>(contents.since), 8);
  bytes.insert(bytes.end(), contents.current.begin(), contents.current.end());
  if (contents.previous) bytes.insert(bytes.end(), contents.previous->begin(), contents.previous->end());
  const auto digest = Digest(bytes.data(), bytes.size());
  bytes.insert(bytes.end(), digest.begin(), digest.end());
  // The buffer holds the secrets in plain form, so it is wiped whether or not the write succeeds.
  try {
    WritePrivateFile(file, bytes, [&file](const std::string& what) { return FileError(file, what); });
  } catch (...) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    throw;
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return old.has_value();
}

// Rounds down for negative times too, where plain division would round towards zero. With 3600
// seconds, 7300 is in period 2, and -1 and -3600 are both in period -1.
std::int64_t TqelDTLS_FleetKeys::Period(std::uint32_t rotateSeconds, std::int64_t now) {
  const std::int64_t length = Length(rotateSeconds);
  return now >= 0 ? now / length : (now - length + 1) / length;
}

TqelDTLS_FleetKeys::Key TqelDTLS_FleetKeys::TicketKey(const Secret& secret, std::uint32_t rotateSeconds,
                                                     std::int64_t period) {
  // The period's length is part of what is derived: nodes that rotate differently share no key.
  std::vector<unsigned char> info = Label("ticket");
  PutNumber(info, static_cast<std::uint64_t>(period), 8);
  PutNumber(info, rotateSeconds, 4);
  // One derivation yields 80 bytes, cut into 16 for the name, 32 for the cipher key and 32 for the
  // MAC key. Changing the order or sizes would make nodes disagree.
  unsigned char bytes[16 + 32 + 32];
  Derive(secret, info, bytes, sizeof bytes);
  Key key;
  std::memcpy(key.name.data(), bytes, 16);
  std::memcpy(key.cipherKey.data(), bytes + 16, 32);
  std::memcpy(key.macKey.data(), bytes + 48, 32);
  OPENSSL_cleanse(bytes, sizeof bytes);
  // The start of the period, not the moment of derivation, so it too is the same on each node:
  // period 2 of 3600 seconds gives 7200.
  key.created = period * Length(rotateSeconds);
  return key;
}

TqelDTLS_FleetKeys::Key TqelDTLS_FleetKeys::SealingKey(std::uint32_t rotateSeconds, std::int64_t now) const {
  return TicketKey(current_, rotateSeconds, Period(rotateSeconds, now));
}

std::vector<TqelDTLS_FleetKeys::Key> TqelDTLS_FleetKeys::OpeningKeys(std::uint32_t rotateSeconds,
                                                                    std::int64_t now) const {
  const std::int64_t period = Period(rotateSeconds, now);
  std::vector<Key> keys;
  for (const std::int64_t p : {period, period - 1, period + 1}) keys.push_back(TicketKey(current_, rotateSeconds, p));
  // With since_ 10000 and 3600 seconds, the previous secret counts until 13599. At 10000, in
  // period 2, that makes five keys: 2, 1 and 3 of the current secret, then 2 and 1 of the previous
  // one. From 13600 on there are three.
  if (previous_ && now < since_ + Length(rotateSeconds))
    for (const std::int64_t p : {period, period - 1}) keys.push_back(TicketKey(*previous_, rotateSeconds, p));
  return keys;
}

}  // namespace qel
