/*
 * Gives the fuzz targets their DTLS engines, their input format and their starting inputs. Both
 * kinds of engine load the certificate file made here, and whatever an engine sends lands in a
 * list instead of on a socket. RecordHandshake carries those lists back and forth between a client
 * and a server; a target packs the recorded datagrams with JoinDatagrams, stores them through
 * WriteSeeds, and later takes each fuzz input apart with SplitInput. The two packing functions
 * must therefore agree on the same byte layout.
 */
#include "FuzzSupport.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "qelDTLS_SessionCache.h"
#include "qelDTLS_TicketKeys.h"

namespace qel::fuzz {

namespace {

struct TemporaryCertificate {
  std::string dir;
  std::string file;

  TemporaryCertificate() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and holds
    // the real path afterwards.
    char pattern[] = "/tmp/qel-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    file = dir + "/fuzz.pem";
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (key == nullptr || certificate == nullptr) throw std::runtime_error("no key or certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equal to subject makes it self-signed. The name is filled in before this copy, and
    // signing comes last because the signature covers the fields set above.
    X509_set_issuer_name(certificate, name);
    if (X509_sign(certificate, key, EVP_sha256()) == 0) throw std::runtime_error("sign failed");
    FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("cannot write " + file);
    PEM_write_X509(out, certificate);
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  ~TemporaryCertificate() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace

const std::string& CertificateFile() {
  static TemporaryCertificate certificate;
  return certificate.file;
}

std::string TicketKeyFile() {
  const char* file = std::getenv("QEL_FUZZ_TICKET_KEYS");
  if (file != nullptr && *file != '\0') return file;
  // Asking for the certificate's path creates its folder if need be; keys kept there disappear
  // with it at exit.
  return std::filesystem::path(CertificateFile()).parent_path() / "ticket-keys";
}

// peerCount must not be 0. With peerCount 3, the bytes 04 00 05 61 62 give peer 4 % 3 = 1 and a
// length of 5, cut to the 2 bytes left. One or two stray bytes at the end are too short for a
// header and are ignored.
std::vector<Datagram> SplitInput(const std::uint8_t* data, std::size_t size, std::size_t peerCount) {
  std::vector<Datagram> out;
  std::size_t at = 0;
  while (at + 3 <= size) {
    Datagram datagram;
    datagram.peer = data[at] % peerCount;
    std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    length = std::min(length, size - at);
    datagram.bytes.assign(data + at, data + at + length);
    at += length;
    out.push_back(std::move(datagram));
  }
  return out;
}

// SplitInput restores the same list if each peer index is below its peerCount and fits in a byte,
// and each payload has at most 65535 bytes. A payload of 300 bytes gets the length bytes 01 2C.
TqelBytes JoinDatagrams(const std::vector<Datagram>& datagrams) {
  TqelBytes out;
  for (const Datagram& datagram : datagrams) {
    out.push_back(static_cast<std::uint8_t>(datagram.peer));
    out.push_back(static_cast<std::uint8_t>(datagram.bytes.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(datagram.bytes.size() & 0xFF));
    out.insert(out.end(), datagram.bytes.begin(), datagram.bytes.end());
  }
  return out;
}

void WriteSeeds(const std::vector<TqelBytes>& seeds) {
  const char* dir = std::getenv("QEL_FUZZ_SEEDS");
  if (dir == nullptr || *dir == '\0') return;
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(std::string(dir) + "/seed-" + std::to_string(i), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seeds[i].data()),
              static_cast<std::streamsize>(seeds[i].size()));
  }
}

}  // namespace qel::fuzz

namespace qel::fuzz {

// The write handler captures this, so the object must stay at its address while the engine can
// still write.
RecordingEngine::RecordingEngine(bool server) : engine(std::make_unique<TqelDTLS_Component>()) {
  TqelUDPDTLS_Options options;
  options.CertFile = CertificateFile();
  options.KeyFile = CertificateFile();
  options.Mode = server ? dtlsmServer : dtlsmClient;
  engine->SetDTLSOptions(options);
  // Keys that stay for years: a ticket in the corpus keeps opening.
  constexpr std::uint32_t kRotateSeconds = 10u * 365 * 24 * 3600;
  if (server)
    engine->SetTicketKeys(std::make_shared<TqelDTLS_TicketKeys>(kRotateSeconds, TicketKeyFile()));
  else
    engine->SetSessionCache(std::make_shared<TqelDTLS_SessionCache>());
  engine->OnWrite = [this](TObject*, const std::string&, std::uint16_t, const TqelBytes& bytes, const void*) {
    written.push_back(bytes);
  };
  engine->Initialize();
}

// Swapping leaves the list empty, so each call returns only what was written since the one before.
std::vector<TqelBytes> RecordingEngine::Take() {
  std::vector<TqelBytes> out;
  out.swap(written);
  return out;
}

std::vector<Flight> RecordHandshake(RecordingEngine& client, RecordingEngine& server,
                                    const std::string& clientIP, std::uint16_t clientPort) {
  const std::string serverIP = "127.0.0.1";
  const std::uint16_t serverPort = 4433;
  std::vector<Flight> flights;
  // Output left from earlier use would otherwise be recorded as part of this handshake.
  client.Take();
  server.Take();
  client.engine->Connect(serverIP, serverPort);
  std::vector<TqelBytes> toServer = client.Take();
  // A handshake takes a handful of flights; the bound only stops a misbehaving exchange.
  for (int round = 0; round < 16 && !toServer.empty(); ++round) {
    // The whole client flight is delivered before the server's answers are taken, which keeps the
    // record in flight order; the server target relies on this when it reads the second entry as
    // the HelloVerifyRequest.
    for (const TqelBytes& datagram : toServer) {
      flights.push_back({true, datagram});
      server.engine->Read(clientIP, clientPort, datagram);
    }
    const std::vector<TqelBytes> toClient = server.Take();
    for (const TqelBytes& datagram : toClient) {
      flights.push_back({false, datagram});
      client.engine->Read(serverIP, serverPort, datagram);
    }
    toServer = client.Take();
  }
  return flights;
}

}  // namespace qel::fuzz
