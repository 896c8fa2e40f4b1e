/*
 * Sets up pre-shared keys for a DTLS context and explains handshakes that fail because of them.
 * InstallPSK checks the options, reads the key or the table, chooses the cipher suites and
 * attaches the result to the context, where the OpenSSL callbacks find it again during each
 * handshake. A client has one identity and key; a server looks the identity up in its table and
 * then asks the lookup handler. The functions at the end turn OpenSSL's error codes and the
 * handshake state into messages about the identity, and build the alert for a client whose key
 * differs.
 */
#include "qelDTLS_PSK.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "Exception.h"
#include "qelDTLS_Connection.h"
#include "qelDTLS_PrivateFile.h"

namespace qel {

// Used when PSKCiphers is empty, in order of preference. The ECDHE suites come first because they
// give forward secrecy; with the plain PSK ones, whoever learns the key later can read recorded
// traffic.
const char* const kDefaultPSKCiphers =
    "ECDHE-PSK-CHACHA20-POLY1305:ECDHE-PSK-AES128-CBC-SHA256:ECDHE-PSK-AES256-CBC-SHA384:"
    "PSK-AES128-GCM-SHA256:PSK-AES256-GCM-SHA384:PSK-CHACHA20-POLY1305:PSK-AES128-CCM:PSK-AES128-CCM8";

namespace {

// A key file larger than this is not one: a table of a few thousand devices fits.
constexpr std::size_t kMaxKeyFileBytes = 4 * 1024 * 1024;

// What a context's callbacks need; freed with the context.
struct PSKCredentials {
  std::string identity;  // client
  TqelDTLS_Secret key;   // client
  std::shared_ptr<const TqelDTLS_PSKTable> table;  // server
  TqelDTLSPSKLookup lookup;                        // server
};

// OpenSSL calls this when a context is freed, also for one that never got credentials; the pointer
// is then null and nothing happens.
void FreeCredentials(void*, void* credentials, CRYPTO_EX_DATA*, int, long, void*) {
  std::unique_ptr<PSKCredentials>(static_cast<PSKCredentials*>(credentials)).reset();
}

// The index is registered on first use and shared by all contexts of the process; a second
// registration would give a slot in which the credentials are not found.
int CredentialsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCredentials);
  return index;
}

const PSKCredentials* Credentials(const SSL* ssl) {
  return static_cast<const PSKCredentials*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CredentialsIndex()));
}

unsigned int ClientCallback(SSL* ssl, const char*, char* identity, unsigned int maxIdentity, unsigned char* psk,
                            unsigned int maxKey) {
  const PSKCredentials* credentials = Credentials(ssl);
  // OpenSSL's identity buffer has room for maxIdentity characters and the terminating zero.
  if (credentials == nullptr || credentials->key.Empty() || credentials->identity.size() > maxIdentity ||
      credentials->key.Size() > maxKey)
    return 0;
  // The extra byte is the terminating zero, by which OpenSSL finds the end of the identity. The
  // check above left room for it.
  std::memcpy(identity, credentials->identity.c_str(), credentials->identity.size() + 1);
  std::memcpy(psk, credentials->key.Data(), credentials->key.Size());
  return static_cast<unsigned int>(credentials->key.Size());
}

unsigned int ServerCallback(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxKey) {
  const PSKCredentials* credentials = Credentials(ssl);
  if (credentials == nullptr || identity == nullptr) return 0;
  const std::string name(identity);
  TqelDTLS_Secret key;
  // The table comes first; the lookup handler is asked only when the table does not know the
  // identity or there is no table.
  if (credentials->table) key = credentials->table->Find(name);
  const TqelDTLS_Connection* session = TqelDTLS_Connection::FromSSL(ssl);
  if (key.Empty() && credentials->lookup && session != nullptr) {
    // An exception must not unwind through OpenSSL's C frames, so it ends here. The handler fills
    // a separate object, so a key it leaves there while returning false is not used.
    try {
      TqelDTLS_Secret found;
      if (credentials->lookup(session->Peer, name, found)) key = found;
    } catch (...) {
      // a failing handler knows no key: the identity is refused
    }
  }
  // 0 makes OpenSSL refuse the identity with an unknown_psk_identity alert.
  if (key.Empty() || key.Size() > maxKey) return 0;
  std::memcpy(psk, key.Data(), key.Size());
  return static_cast<unsigned int>(key.Size());
}

Exception KeyFileError(const std::string& file, const std::string& what) {
  return Exception("DTLS_error: PSK key file " + file + ": " + what + ".", Errc::PSKFile, file);
}

Exception TableError(const std::string& file, const std::string& what) {
  return Exception("DTLS_error: PSK file " + file + ": " + what + ".", Errc::PSKFile, file);
}

Exception BadSetting(const std::string& message) { return Exception(message, Errc::BadOption); }

// Returns a view into the caller's text, which must outlive it. Carriage returns count as blank,
// so a file with CRLF line ends reads like any other.
std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The file's bytes, refused when too large or readable by others; message(what) words errors.
PrivateFileBytes ReadKeys(const std::string& file, const std::function<Exception(const std::string&)>& message) {
  // Asking for one byte above the limit lets the size check below tell a file of exactly the
  // limit, which is accepted, from a larger one.
  std::optional<PrivateFileBytes> read = ReadPrivateFile(file, kMaxKeyFileBytes + 1, message);
  if (!read) throw message("no such file");
  if (read->bytes.size() > kMaxKeyFileBytes) throw message("too large for a key file");
  return std::move(*read);
}

}  // namespace

// Reads a file that holds a single key. The handler below cuts the opening words off the FromHex
// message by their length alone, so the literal there and the wording of those messages must
// change together.
TqelDTLS_Secret ReadPSKKeyFile(const std::string& file) {
  const auto message = [&file](const std::string& what) { return KeyFileError(file, what); };
  const PrivateFileBytes read = ReadKeys(file, message);
  const std::string_view text(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
  try {
    return TqelDTLS_Secret::FromHex(text, PSK_MAX_PSK_LEN);
  } catch (const Exception& e) {
    // "DTLS_error: The pre-shared key is not hex." and the like: the cause without the prefix.
    std::string why = e.Message().substr(std::strlen("DTLS_error: The pre-shared key "));
    if (!why.empty() && why.back() == '.') why.pop_back();
    throw message("the key " + why + " (the file holds the key as hex)");
  }
}

// Builds the whole table or throws: a single bad line refuses the file, so no server runs with
// part of its identities.
std::shared_ptr<const TqelDTLS_PSKTable> TqelDTLS_PSKTable::Load(const std::string& file) {
  const auto message = [&file](const std::string& what) { return TableError(file, what); };
  const PrivateFileBytes read = ReadKeys(file, message);
  auto table = std::make_shared<TqelDTLS_PSKTable>();
  std::string_view rest(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
  // Blank lines and comments are counted too, so the number in a message is the one an editor
  // shows.
  for (int number = 1; !rest.empty(); ++number) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = Trimmed(rest.substr(0, end));
    // A last line without a newline gives npos: the line is then all that was left, and the empty
    // rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = "line " + std::to_string(number);
    // Splits at the last colon, so an identity may contain colons: 'dev:7:a1b2' is identity
    // 'dev:7' with key 'a1b2'. The key itself therefore cannot be written with colons.
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
      throw message(where + " is not identity:hexkey");
    // Blanks before the colon are not trimmed and belong to the identity: 'dev :a1b2' lists 'dev '
    // with the space.
    const std::string identity(line.substr(0, colon));
    // ServerCallback receives the identity as a C string, so an entry with a zero byte could never
    // match.
    if (identity.size() > PSK_MAX_IDENTITY_LEN || identity.find('\0') != std::string::npos)
      throw (message(where + ": the identity is longer than " + std::to_string(PSK_MAX_IDENTITY_LEN) +
                              " bytes or holds a zero byte"));
    TqelDTLS_Secret key;
    try {
      key = TqelDTLS_Secret::FromHex(line.substr(colon + 1), PSK_MAX_PSK_LEN);
    } catch (const Exception&) {
      throw (message(where + ": the key is not hex (one key of at most " + std::to_string(PSK_MAX_PSK_LEN) +
                              " bytes)"));
    }
    // A repeated identity is an error, as otherwise the order of the lines would silently decide
    // which key counts.
    if (!table->keys_.emplace(identity, key).second)
      throw message(where + ": identity " + PrintableIdentity(identity) + " is listed twice");
  }
  return table;
}

// An unknown identity gives an empty secret, which ServerCallback takes as the sign to go on to
// the lookup handler.
TqelDTLS_Secret TqelDTLS_PSKTable::Find(const std::string& identity) const {
  const auto found = keys_.find(identity);
  return found == keys_.end() ? TqelDTLS_Secret() : found->second;
}

// For a client, any one of the three settings is enough, so that half a configuration reaches
// InstallPSK and is reported there: an identity without a key raises an error instead of quietly
// going on without PSK. On a server, a hint alone enables nothing.
bool PSKEnabled(const TqelUDPDTLS_Options& options, bool haveLookup) {
  if (options.Mode == dtlsmClient)
    return !options.PSKIdentity.empty() || !options.PSKKey.Empty() || !options.PSKKeyFile.empty();
  return !options.PSKFile.empty() || haveLookup;
}

// On a server, call this after the certificate has been loaded: whether the context has one
// decides if its certificate suites are kept.
void InstallPSK(SSL_CTX* context, const TqelUDPDTLS_Options& options, TqelDTLSPSKLookup lookup) {
  const bool client = options.Mode == dtlsmClient;
  // Held here while the settings are checked, so a throw on the way frees the identity and the
  // key.
  auto credentials = std::make_unique<PSKCredentials>();
  if (client) {
    if (options.PSKIdentity.empty())
      throw BadSetting("DTLS_error: A pre-shared key needs its identity (PSKIdentity).");
    if (options.PSKIdentity.size() > PSK_MAX_IDENTITY_LEN || options.PSKIdentity.find('\0') != std::string::npos)
      throw BadSetting("DTLS_error: The PSK identity is longer than " + std::to_string(PSK_MAX_IDENTITY_LEN) +
                      " bytes or holds a zero byte.");
    if (!options.PSKKey.Empty() && !options.PSKKeyFile.empty())
      throw BadSetting("DTLS_error: Give the pre-shared key as PSKKey or as PSKKeyFile, not both.");
    if (options.PSKKey.Empty() && options.PSKKeyFile.empty())
      throw BadSetting("DTLS_error: The PSK identity needs a key (PSKKey or PSKKeyFile).");
    credentials->identity = options.PSKIdentity;
    credentials->key = options.PSKKey.Empty() ? ReadPSKKeyFile(options.PSKKeyFile) : options.PSKKey;
    // Matters for a PSKKey given in memory; a key read from a file was already held to this limit.
    if (credentials->key.Size() > PSK_MAX_PSK_LEN)
      throw BadSetting("DTLS_error: The pre-shared key is longer than " + std::to_string(PSK_MAX_PSK_LEN) + " bytes.");
  } else {
    if (!options.PSKFile.empty()) credentials->table = TqelDTLS_PSKTable::Load(options.PSKFile);
    credentials->lookup = std::move(lookup);
    if (!options.PSKIdentityHint.empty() && SSL_CTX_use_psk_identity_hint(context, options.PSKIdentityHint.c_str()) != 1)
      throw BadSetting("DTLS_error: The PSK identity hint is longer than " + std::to_string(PSK_MAX_IDENTITY_LEN) +
                      " bytes.");
  }
  const std::string suites = options.PSKCiphers.empty() ? kDefaultPSKCiphers : options.PSKCiphers;
  // A client offers its PSK suites alone; a server with a certificate keeps its certificate
  // suites and adds these, so each client gets what it asks for.
  const bool certificate = !client && SSL_CTX_get0_certificate(context) != nullptr;
  std::string list = suites;
  if (certificate) {
    // The context's default suites as they stand ("DEFAULT:..." would drop some PSK suites
    // for good, CCM8 among them), without their PSK ones, which come in our order after them.
    std::string others;
    // The list belongs to the context and is not freed here. The names are copied out before the
    // new list replaces it.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
      if (SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any) continue;  // TLS 1.3: set apart
      const int kx = SSL_CIPHER_get_kx_nid(cipher);
      if (kx == NID_kx_psk || kx == NID_kx_ecdhe_psk || kx == NID_kx_dhe_psk || kx == NID_kx_rsa_psk) continue;
      others += SSL_CIPHER_get_name(cipher);
      others += ':';
    }
    // Each name in others ends with a colon, so the two parts join directly, and others may be
    // empty.
    list = others + suites;
  }
  if (SSL_CTX_set_cipher_list(context, list.c_str()) != 1) {
    // Takes the failure off the thread's error queue, where a later OpenSSL call could be blamed
    // for it.
    ERR_clear_error();
    throw BadSetting("DTLS_error: No usable PSK suite in \"" + suites + "\".");
  }
  if (client)
    SSL_CTX_set_psk_client_callback(context, ClientCallback);
  else
    SSL_CTX_set_psk_server_callback(context, ServerCallback);
  SSL_CTX_set_ex_data(context, CredentialsIndex(), credentials.release());
}

// The identity can come from the peer, so whatever could break or forge a log line is written as
// hex: a, a double quote and a newline come out as "a\x22\x0a". A backslash is escaped too, so the
// result stays unambiguous.
std::string PrintableIdentity(const std::string& identity) {
  constexpr std::size_t kShown = 64;
  static const char kHex[] = "0123456789abcdef";
  std::string text = "\"";
  for (std::size_t i = 0; i < identity.size() && i < kShown; ++i) {
    // Unsigned, because a byte from 0x80 up could otherwise be negative and index kHex out of
    // range.
    const auto c = static_cast<unsigned char>(identity[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 0xF];
    }
  }
  // The dots stand outside the closing quote, so a shortened identity differs from one that ends
  // in dots. The limit of 64 counts bytes of the identity, which escaping can turn into 256
  // characters.
  text += identity.size() > kShown ? "\"..." : "\"";
  return text;
}

// Tells whether the pre-shared key itself is at stake. During a handshake the negotiated suite may
// still be pending, so that is asked first. A resumed session is excluded because its keys come
// from the earlier session, and a failure there says nothing about the pre-shared key.
bool FullPSKHandshake(const SSL* ssl) {
  const SSL_CIPHER* cipher = SSL_get_pending_cipher(ssl);
  if (cipher == nullptr) cipher = SSL_get_current_cipher(ssl);
  return cipher != nullptr && SSL_CIPHER_get_auth_nid(cipher) == NID_auth_psk && SSL_session_reused(ssl) == 0;
}

namespace {

std::string Identity(const SSL* ssl) {
  const char* identity = SSL_get_psk_identity(ssl);
  return PrintableIdentity(identity != nullptr ? identity : "");
}

}  // namespace

std::optional<Exception> PSKFailure(const SSL* ssl, unsigned long errCode) {
  // Once the handshake is finished, the same codes can come from ordinary records, so they are no
  // longer read as a key problem. An empty result leaves the wording to the caller.
  if (ERR_GET_LIB(errCode) != ERR_LIB_SSL || SSL_is_init_finished(ssl) == 1) return std::nullopt;
  const std::string failed = "DTLS_error: Handshake failed: ";
  const auto refused = [](const std::string& text) { return Exception(text, Errc::PSKRefused); };
  switch (ERR_GET_REASON(errCode)) {
    case SSL_R_PSK_IDENTITY_NOT_FOUND:
      return refused(failed + "unknown PSK identity " + Identity(ssl) + ".");
    case SSL_R_TLSV1_ALERT_UNKNOWN_PSK_IDENTITY:
      return refused(failed + "the server does not know the PSK identity " + Identity(ssl) + ".");
    // Alerts from the peer that could not verify our Finished. They point to the key only in a
    // full PSK handshake; decrypt_error is also what PSKMismatchAlert sends.
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
    case SSL_R_SSLV3_ALERT_BAD_RECORD_MAC:
      if (!FullPSKHandshake(ssl)) return std::nullopt;
      return refused(failed + "the server's pre-shared key for identity " + Identity(ssl) + " differs from ours.");
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
      // A CBC suite's Finished that fails its MAC check; OpenSSL has sent bad_record_mac.
      if (SSL_is_server(ssl) != 1 || !FullPSKHandshake(ssl)) return std::nullopt;
      return refused(PSKMismatchText(ssl));
    default:
      return std::nullopt;
  }
}

std::string PSKMismatchText(const SSL* ssl) {
  return "DTLS_error: Handshake failed: the client's pre-shared key for identity " + Identity(ssl) +
         " differs from ours (its Finished message does not decrypt).";
}

// Worded as a possibility, because silence does not show whether the key differs or the identity
// is unknown.
std::string PSKStallText(const SSL* ssl) {
  return "DTLS_error: Handshake failed: the server did not answer our Finished message: it may hold another "
         "pre-shared key for identity " + Identity(ssl) + ", or not know it.";
}

// Builds the record by hand: a 13-byte header and the two alert bytes. Epoch 0 means it is not
// encrypted, so a client whose keys differ from ours can still read it. The six sequence bytes 0 0
// 0 1 0 0 make 65536, and the length field is 2.
TqelBytes PSKMismatchAlert(const SSL* ssl) {
  constexpr std::uint8_t kAlert = 21, kFatal = 2, kDecryptError = 51;
  const int version = SSL_version(ssl);
  // Epoch 0 and a sequence number above any the handshake's flights used, or the client's
  // replay check would drop it.
  return TqelBytes{kAlert, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version & 0xFF),
                   0, 0, 0, 0, 0, 1, 0, 0, 0, 2, kFatal, kDecryptError};
}

}  // namespace qel
