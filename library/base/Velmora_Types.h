// Enumerations shared by the whole library; the byte type and the IP version come from the
// platform layer.
#pragma once

#include "PlatformTypes.h"

namespace qel {

// TqelTimer picks the thread for its tick by this: its own, the main thread without waiting, or
// the main thread while it waits. The using enum lines put all enumerators straight into qel, so
// their names must differ across these enums.
enum class TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };
using enum TwsNotifyEvent;

enum class TwsTransport {
  trpUndefined, trpRFC6455, trpHixie76, trpFlash, trpSSE, trpTCP, trpHTTP, trpRFC8441, trpHTTP2,
  trpUDP, trpQUIC
};
using enum TwsTransport;

enum class TwsIPVersion { ipV4, ipV6 };
using enum TwsIPVersion;

enum class TtcpEOFScanBuffer { eofScanNone, eofScanLatestBytes, eofScanAllBytes };
using enum TtcpEOFScanBuffer;

// SOCKS4A and SOCKS5 can pass a host name to the proxy; plain SOCKS4 takes only an IPv4 address.
enum class TwsProxy { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };
using enum TwsProxy;

enum class TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
using enum TwsOpenSSLAPI;

enum class TwsOpenSSLLibPath { oslpNone, oslpDefaultFolder, oslpCustomPath };
using enum TwsOpenSSLLibPath;

enum class TwsOpenSSLSymLinks {
  oslsSymLinksDefault, oslsSymLinksLoadFirst, oslsSymLinksLoad, oslsSymLinksDontLoad
};
using enum TwsOpenSSLSymLinks;

enum class TwsDTLSMode { dtlsmUndefined, dtlsmClient, dtlsmServer };
using enum TwsDTLSMode;

// There is no 1.1 because DTLS skipped that number.
enum class TwsDTLSVersions { dtlsUndefined, dtls1_0, dtls1_2 };
using enum TwsDTLSVersions;

}  // namespace qel
