/*
 * Supplies the keys with which OpenSSL seals and opens session tickets. The callback takes a key
 * from the object attached to the SSL_CTX, by Current for sealing or by Find for opening, and sets
 * up the cipher and MAC with it. Keys come either from a fleet key file or from a pair, current
 * and previous, that rotates by age and is saved to the object's own file if it has one. One mutex
 * guards this state: the public methods take it, and the private helpers rely on their caller
 * holding it.
 */
#include "qelDTLS_TicketKeys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>


#include <chrono>
#include <cstring>
#include <vector>

#include "Exception.h"
#include "qelDTLS_FleetKeys.h"
#include "qelDTLS_PrivateFile.h"

namespace qel {

namespace {

constexpr char kMagic[8] = {'q', 'e', 'l', 't', 'k', 'e', 'y', '1'};
// One stored key takes 88 bytes: name at 0, cipher key at 16, MAC key at 48, creation time at 80.
// Put and Get must agree on this layout.
constexpr std::size_t kKeyBytes = 16 + 32 + 32 + 8;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TqelDTLS_TicketKeys::Key NewKey(std::int64_t now) {
  TqelDTLS_TicketKeys::Key key;
  if (RAND_bytes(key.name.data(), key.name.size()) != 1 ||
      RAND_bytes(key.cipherKey.data(), key.cipherKey.size()) != 1 ||
      RAND_bytes(key.macKey.data(), key.macKey.size()) != 1)
    throw Exception("DTLS_error: No random bytes for a session ticket key.", Errc::DTLSUnavailable);
  key.created = now;
  return key;
}

void Put(std::vector<unsigned char>& out, const TqelDTLS_TicketKeys::Key& key) {
  out.insert(out.end(), key.name.begin(), key.name.end());
  out.insert(out.end(), key.cipherKey.begin(), key.cipherKey.end());
  out.insert(out.end(), key.macKey.begin(), key.macKey.end());
  // The time is written high byte first, so the file does not depend on the machine's byte order;
  // Get shifts it back in the same order.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(key.created >> shift));
}

TqelDTLS_TicketKeys::Key Get(const unsigned char* in) {
  TqelDTLS_TicketKeys::Key key;
  std::memcpy(key.name.data(), in, 16);
  std::memcpy(key.cipherKey.data(), in + 16, 32);
  std::memcpy(key.macKey.data(), in + 48, 32);
  std::uint64_t created = 0;
  for (int i = 0; i < 8; ++i) created = created << 8 | in[80 + i];
  key.created = static_cast<std::int64_t>(created);
  return key;
}

Exception FileError(const std::string& file, const std::string& what) {
  return Exception("DTLS_error: Ticket key file " + file + ": " + what + ".", Errc::TicketKeyFile, file);
}

// The slot index is allocated once per process, since Install and the callback must use the same
// one.
int TicketKeyIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The ticket cipher, fetched once and kept for the process: OpenSSL's built-in handle
// (EVP_aes_256_cbc) is looked up in the provider again on every ticket sealed or opened.
const EVP_CIPHER* TicketCipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

// OpenSSL's ticket callback: 1 sealed or opened, 2 opened with the previous key (a new ticket
// follows), 0 not ours (a full handshake), -1 failure.
int TicketKeyCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                      EVP_MAC_CTX* mac, int seal) {
  auto* keys = static_cast<TqelDTLS_TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TicketKeyIndex()));
  // Without keys a ticket cannot be sealed, which is an error, whereas one that cannot be opened
  // merely costs the client a full handshake. The catch below draws the same line, and also keeps
  // exceptions from passing through OpenSSL's C frames.
  if (keys == nullptr) return seal ? -1 : 0;
  // A copy of its own, so a rotation on another thread cannot change the key while the cipher and
  // MAC are being set up.
  TqelDTLS_TicketKeys::Key key;
  int result = 1;
  try {
    if (seal) {
      key = keys->Current(Now());
      std::memcpy(name, key.name.data(), key.name.size());
      if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
    } else {
      const auto found = keys->Find(name, Now());
      if (!found) return 0;
      key = found->first;
      result = found->second ? 1 : 2;
    }
  } catch (...) {
    return seal ? -1 : 0;
  }
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.macKey.data(), key.macKey.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  const EVP_CIPHER* aes = TicketCipher();
  if (aes == nullptr || EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
  const int ok = seal ? EVP_EncryptInit_ex(cipher, aes, nullptr, key.cipherKey.data(), iv)
                      : EVP_DecryptInit_ex(cipher, aes, nullptr, key.cipherKey.data(), iv);
  return ok == 1 ? result : -1;
}

}  // namespace

// A period of 0 becomes 1 second, as a key with no lifetime would be due for replacement at every
// call.
TqelDTLS_TicketKeys::TqelDTLS_TicketKeys(std::uint32_t rotateSeconds, std::string file)
    : rotateSeconds_(rotateSeconds > 0 ? rotateSeconds : 1), file_(std::move(file)) {}

TqelDTLS_TicketKeys::~TqelDTLS_TicketKeys() = default;

// Call this before keys are used: with no current key, Current and Find would make a new one and
// save it over those in the file. Later calls do nothing for own keys but read a fleet file again.
void TqelDTLS_TicketKeys::Load() {
  std::lock_guard guard(mutex_);
  if (loaded_ && !fleet_) return;
  if (!file_.empty()) {
    if (auto fleet = TqelDTLS_FleetKeys::Open(file_)) {
      fleet_ = std::move(fleet);
      // Forgets which period the cached keys belong to, so the next FleetKeys call derives them
      // from the newly opened file.
      fleetKeysFor_.reset();
      loaded_ = true;
      return;
    }
    // Keys of our own would seal what the rest of the fleet cannot open.
    if (fleet_) throw FileError(file_, "is no longer a fleet key file");
    LoadFile();
  }
  RotateIfDue(Now());
  loaded_ = true;
}

void TqelDTLS_TicketKeys::LoadFile() {
  // The keys open every ticket: a file others may read gives them every session.
  const std::optional<PrivateFileBytes> read = ReadPrivateFile(
      file_, sizeof kMagic + 2 + 2 * kKeyBytes + 1, [this](const std::string& what) { return FileError(file_, what); });
  if (!read) return;  // the first key is saved there
  const std::vector<unsigned char>& bytes = read->bytes;
  if (bytes.size() < sizeof kMagic + 2 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    throw FileError(file_, "not a ticket key file");
  const unsigned count = bytes[sizeof kMagic];
  if (count < 1 || count > 2 || bytes.size() != sizeof kMagic + 2 + count * kKeyBytes)
    throw FileError(file_, "not a ticket key file");
  const unsigned char* at = bytes.data() + sizeof kMagic + 2;
  current_ = Get(at);
  previous_.reset();
  if (count == 2) previous_ = Get(at + kKeyBytes);
}

std::optional<std::array<unsigned char, 32>> TqelDTLS_TicketKeys::CookieSecret() {
  std::lock_guard guard(mutex_);
  if (!fleet_) return std::nullopt;
  return fleet_->CookieSecret();
}

const std::vector<TqelDTLS_TicketKeys::Key>& TqelDTLS_TicketKeys::FleetKeys(std::int64_t now) {
  // The cached list is rebuilt when the period number changes or when the first rotateSeconds_
  // after Since() run out. The pair is stored only after OpeningKeys returns, so a throw there
  // leads to another try at the next call.
  const std::pair<std::int64_t, bool> wanted{TqelDTLS_FleetKeys::Period(rotateSeconds_, now),
                                             now < fleet_->Since() + static_cast<std::int64_t>(rotateSeconds_)};
  if (fleetKeysFor_ != wanted) {
    fleetKeys_ = fleet_->OpeningKeys(rotateSeconds_, now);
    fleetKeysFor_ = wanted;
  }
  return fleetKeys_;
}

TqelDTLS_TicketKeys::Key TqelDTLS_TicketKeys::Current(std::int64_t now) {
  std::lock_guard guard(mutex_);
  if (fleet_) return FleetKeys(now).front();
  RotateIfDue(now);
  return *current_;
}

// The flag is true for the key that seals new tickets, which in a fleet is the first of the list;
// false makes the callback answer 2, so the client gets a fresh ticket.
std::optional<std::pair<TqelDTLS_TicketKeys::Key, bool>> TqelDTLS_TicketKeys::Find(const unsigned char* name,
                                                                                 std::int64_t now) {
  std::lock_guard guard(mutex_);
  if (fleet_) {
    const std::vector<Key>& keys = FleetKeys(now);
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (std::memcmp(keys[i].name.data(), name, 16) == 0) return std::make_pair(keys[i], i == 0);
    return std::nullopt;
  }
  RotateIfDue(now);
  if (std::memcmp(current_->name.data(), name, 16) == 0) return std::make_pair(*current_, true);
  // The previous key opens tickets until the current one is a period old.
  if (previous_ && std::memcmp(previous_->name.data(), name, 16) == 0 &&
      now < current_->created + static_cast<std::int64_t>(rotateSeconds_))
    return std::make_pair(*previous_, false);
  return std::nullopt;
}

// With a period of 3600 and a key created at 1000, nothing happens before 4600. From 4600 to 8199
// that key becomes the previous one, and from 8200 it is dropped. Afterwards current_ is set,
// which Current, Find and Save rely on.
void TqelDTLS_TicketKeys::RotateIfDue(std::int64_t now) {
  if (current_ && now < current_->created + static_cast<std::int64_t>(rotateSeconds_)) return;
  // A key older than two periods (a server that was off meanwhile) opens nothing any more.
  if (current_ && now < current_->created + 2 * static_cast<std::int64_t>(rotateSeconds_))
    previous_ = current_;
  else
    previous_.reset();
  current_ = NewKey(now);
  Save();
}

void TqelDTLS_TicketKeys::Save() const {
  if (file_.empty()) return;
  std::vector<unsigned char> bytes(kMagic, kMagic + sizeof kMagic);
  // After the magic come the key count and a zero byte that LoadFile skips without checking, then
  // the current key ahead of the previous one, the order in which LoadFile reads them.
  bytes.push_back(previous_ ? 2 : 1);
  bytes.push_back(0);
  Put(bytes, *current_);
  if (previous_) Put(bytes, *previous_);
  WritePrivateFile(file_, bytes, [this](const std::string& what) { return FileError(file_, what); });
}

void TqelDTLS_TicketKeys::Install(SSL_CTX* context) {
  // The context stores a bare pointer, so this object must outlive every handshake that uses the
  // context.
  SSL_CTX_set_ex_data(context, TicketKeyIndex(), this);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(context, TicketKeyCallback);
  // A ticket lives as long as its key may open it.
  SSL_CTX_set_timeout(context, 2 * static_cast<long>(rotateSeconds_));
}

}  // namespace qel
