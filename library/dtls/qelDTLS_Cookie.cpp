#include "qelDTLS_Cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "qelDTLS_Connection.h"

namespace qel {

namespace {

using Secret = std::array<unsigned char, 32>;

// The cookie secret: random, made once per process.
const Secret* ProcessSecret() {
  static std::once_flag once;
  static std::array<unsigned char, 32> secret;
  static bool valid = false;
  std::call_once(once, [] { valid = RAND_bytes(secret.data(), secret.size()) == 1; });
  return valid ? &secret : nullptr;
}

constexpr unsigned kCookieLength = 16;

struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

void FreeSecret(void*, void* secret, CRYPTO_EX_DATA*, int, long, void*) {
  // Owned by the context since InstallCookieCheck released it.
  std::unique_ptr<Secret> owned(static_cast<Secret*>(secret));
  if (owned) OPENSSL_cleanse(owned->data(), owned->size());
}

int SecretIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSecret);
  return index;
}

// The secret of the context's cookies.
const Secret* CookieSecret(const SSL* ssl) {
  const auto* own = static_cast<const Secret*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SecretIndex()));
  return own != nullptr ? own : ProcessSecret();
}

// This thread's HMAC-SHA256 keyed with the secret, or null. Keyed again only when the secret
// changes: a one-shot HMAC per cookie fetched the digest and built its contexts again for every
// ClientHello.
EVP_MAC_CTX* CookieMac(const Secret& secret) {
  struct Keyed {
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> context;
    Secret secret{};
  };
  thread_local Keyed keyed = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    Keyed made{std::unique_ptr<EVP_MAC_CTX, MacContextFree>(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr), {}};
    EVP_MAC_free(mac);
    return made;
  }();
  static const Secret kNone{};
  if (!keyed.context) return nullptr;
  if (CRYPTO_memcmp(keyed.secret.data(), secret.data(), secret.size()) != 0 ||
      CRYPTO_memcmp(keyed.secret.data(), kNone.data(), kNone.size()) == 0) {
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    keyed.secret = kNone;
    if (EVP_MAC_init(keyed.context.get(), secret.data(), secret.size(), params) != 1) return nullptr;
    keyed.secret = secret;
  }
  return keyed.context.get();
}

// HMAC-SHA256 of the peer's key under the secret, cut to kCookieLength bytes, so a cookie is
// only good for the address and port it was issued to.
bool PeerCookie(const SSL* ssl, unsigned char* cookie) {
  const Secret* secret = CookieSecret(ssl);
  const TqelDTLS_Connection* session = TqelDTLS_Connection::FromSSL(ssl);
  if (secret == nullptr || session == nullptr) return false;
  EVP_MAC_CTX* mac = CookieMac(*secret);
  const DTLSPeerKey& key = session->Key;
  const unsigned char tail[] = {static_cast<unsigned char>(key.family), static_cast<unsigned char>(key.port >> 8),
                                static_cast<unsigned char>(key.port & 0xFF)};
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  // A null key starts over with the key already set.
  if (mac == nullptr || EVP_MAC_init(mac, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(mac, key.address.data(), key.address.size()) != 1 ||
      EVP_MAC_update(mac, tail, sizeof tail) != 1 ||
      EVP_MAC_update(mac, reinterpret_cast<const unsigned char*>(key.name.data()), key.name.size()) != 1 ||
      EVP_MAC_final(mac, digest, &length, sizeof digest) != 1 || length < kCookieLength)
    return false;
  std::copy(digest, digest + kCookieLength, cookie);
  return true;
}

int DTLSGenerateCookie(SSL* ssl, unsigned char* cookie, unsigned int* cookieLength) {
  if (!PeerCookie(ssl, cookie)) return 0;
  *cookieLength = kCookieLength;
  return 1;
}

int DTLSVerifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int cookieLength) {
  unsigned char expected[kCookieLength];
  if (cookieLength != kCookieLength || !PeerCookie(ssl, expected)) return 0;
  if (CRYPTO_memcmp(cookie, expected, kCookieLength) != 0) return 0;
  TqelDTLS_Connection::FromSSL(ssl)->SetCookieVerified();
  return 1;
}

}  // namespace

void InstallCookieCheck(SSL_CTX* context, const std::optional<std::array<unsigned char, 32>>& secret) {
  if (secret) {
    auto copy = std::make_unique<Secret>(*secret);
    if (SSL_CTX_set_ex_data(context, SecretIndex(), copy.get()) == 1) copy.release();  // FreeSecret frees it
  }
  SSL_CTX_set_cookie_generate_cb(context, DTLSGenerateCookie);
  SSL_CTX_set_cookie_verify_cb(context, DTLSVerifyCookie);
}

}  // namespace qel
