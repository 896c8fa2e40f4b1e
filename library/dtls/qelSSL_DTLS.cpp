#include "qelSSL_DTLS.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "Exception.h"
#include "qelBase_Helpers.h"
#include "qelDTLS_RecordSniffing.h"

namespace qel {

namespace {

// The earlier of two waits, where -1 means none.
int EarlierWait(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

std::uint64_t NextEngineId() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

bool HandshakeReplaced(const TqelDTLS_Connection& session, const TqelBytes& random) {
  return std::find(session.EarlierRandoms.begin(), session.EarlierRandoms.end(), random) !=
         session.EarlierRandoms.end();
}

using detail::kTimeoutMessage;
using detail::Trim;

// The peer a text form names: a literal as it is, a name resolved (IPv6 when it has a colon).
SocketAddress PeerFromText(const std::string& aIPAddress, std::uint16_t aPort) {
  const std::string text = Trim(aIPAddress);
  return ResolveAddress(text, aPort, text.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TqelDTLS_Component

TqelDTLS_Component::TqelDTLS_Component(TComponent*)
    : FDTLSOptions(std::make_unique<TqelUDPDTLS_Options>()),
      FId(NextEngineId()),
      FConnections(std::make_unique<TqelDTLS_Connections>()) {}

TqelDTLS_Component::~TqelDTLS_Component() {
  BeginDestroy();
  FConnections.reset();
}

void TqelDTLS_Component::SetDTLSOptions(const TqelUDPDTLS_Options& value) {
  std::lock_guard guard(FOptionsLock);
  FDTLSOptions->Assign(value);
  FServerMode = FDTLSOptions->Mode != dtlsmClient;
}

void TqelDTLS_Component::SetTicketKeys(std::shared_ptr<TqelDTLS_TicketKeys> keys) {
  std::lock_guard guard(FOptionsLock);
  FTicketKeys = std::move(keys);
}

void TqelDTLS_Component::SetSessionCache(std::shared_ptr<TqelDTLS_SessionCache> cache) {
  std::lock_guard guard(FOptionsLock);
  FSessionCache = std::move(cache);
}

std::shared_ptr<TqelDTLS_SessionCache> TqelDTLS_Component::SessionCache() {
  std::lock_guard guard(FOptionsLock);
  return FSessionCache;
}

std::unique_ptr<TqelUDPDTLS_Options> TqelDTLS_Component::OptionsSnapshot() {
  std::lock_guard guard(FOptionsLock);
  auto copy = std::make_unique<TqelUDPDTLS_Options>();
  copy->Assign(*FDTLSOptions);
  return copy;
}


void TqelDTLS_Component::Connect(const std::string& aIPAddress, std::uint16_t aPort) {
  Connect(PeerFromText(aIPAddress, aPort));
}

void TqelDTLS_Component::Connect(const SocketAddress& aPeer) {
  {
    std::lock_guard guard(FOptionsLock);
    FDTLSOptions->Mode = dtlsmClient;
    FServerMode = false;
  }
  Initialize();
  const std::shared_ptr<TqelDTLS_Connection> session = GetConnection(DTLSPeerKey::From(aPeer), aPeer, {});
  session->Connect();
  Settle(session);
}

void TqelDTLS_Component::Read(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes) {
  Read(PeerFromText(aIPAddress, aPort), aBytes);
}

void TqelDTLS_Component::Read(const SocketAddress& aPeer, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  Initialize();
  if (ServerMode() && StartsWithInitialClientHello(aBytes)) {
    // A client whose resend timer ran out just as our cookie request came sends its first hello
    // again in front of the one with the cookie, in one datagram: the last one counts, also for
    // a peer with a session here. Answering the first would ask for a cookie again, and the
    // client drops that request as stale.
    const std::vector<TqelBytes> records = openssl::SplitRecords(aBytes, 0);
    if (records.size() > 1) {
      const auto last = std::find_if(records.rbegin(), records.rend(), [](const TqelBytes& record) {
        return StartsWithInitialClientHello(record);
      });
      // Records too short to be a hello (a forged length) leave the datagram as it came.
      if (last != records.rend()) {
        Read(aPeer, *last, aRoute);  // one record: it comes back no further
        return;
      }
    }
  }
  const DTLSPeerKey key = DTLSPeerKey::From(aPeer);
  std::shared_ptr<TqelDTLS_Connection> session = FindSession(key);
  // A successor whose established session was dropped meanwhile carries on alone.
  if (session == nullptr) session = FConnections->Successor(key);
  if (session == nullptr) {
    // No state for a source before it shows it receives at its address: a flood of hellos from
    // forged addresses costs no memory. A client talks only to peers it wrote to.
    if (ServerMode() && StartsWithInitialClientHello(aBytes)) AcceptHandshake(key, aPeer, aBytes, aRoute);
    return;
  }
  if (session->Mode == dtlsmServer) {
    // A peer that dropped its side (or restarted) opens a new handshake from the same address;
    // a resent or late copy of a hello already answered goes to the handshake it belongs to.
    std::shared_ptr<TqelDTLS_Connection> successor = FConnections->Successor(key);
    if (StartsWithInitialClientHello(aBytes)) {
      const TqelBytes random = ClientRandom(aBytes);
      if (successor != nullptr && successor->HelloRandom == random) {
        session = std::move(successor);
      } else if (session->HelloRandom == random && !random.empty()) {
        if (session->Connected()) return;  // its handshake is done: nothing to answer
      } else if (session->Connected() && HandshakeReplaced(*session, random)) {
        // A late copy of a hello whose handshake the established one replaced. Against an
        // unfinished handshake it restarts that one: a stale hello wins only until the client
        // resends the hello of the handshake it is really in.
        return;
      } else {
        AcceptHandshake(key, aPeer, aBytes, aRoute);
        return;
      }
    } else if (successor != nullptr && CarriesHandshake(aBytes)) {
      session = std::move(successor);
    }
  }
  if (aRoute.NamesBinding()) session->SetRoute(aRoute);
  const bool handshaking = !session->Connected();
  const bool endedBefore = session->Ended();  // reported by whoever ended it
  session->Read(aBytes, aRoute);
  if (handshaking && !endedBefore) ReportHandshakeFailure(*session, aRoute);
  Settle(session);
  if (handshaking) TimersChanged(*session);
}

void TqelDTLS_Component::AcceptHandshake(const DTLSPeerKey& key, const SocketAddress& aPeer,
                                         const TqelBytes& aHello, const TqelDTLSRoute& aRoute) {
  std::shared_ptr<TqelDTLS_Connection> fresh = NewConnection(key, aPeer, aRoute);
  fresh->HelloRandom = ClientRandom(aHello);
  std::shared_ptr<ListenerContext> holder;
  ListenerContext& own = ThisListenerContext(holder);
  if (own.context) fresh->ContextKeeper = holder;
  fresh->InitializeSSL(own.context ? own.context.get() : Context(), std::move(own.spare));
  if (!fresh->AcceptClientHello(aHello, aRoute)) {
    if (openssl::SslPtr spare = fresh->ReleaseSSL()) own.spare = std::move(spare);
    return;
  }
  // The handshakes this one may replace, and those they replaced.
  for (const auto& earlier : {FConnections->Find(key), FConnections->Successor(key)}) {
    if (earlier == nullptr) continue;
    for (const TqelBytes& random : earlier->EarlierRandoms)
      if (!HandshakeReplaced(*fresh, random)) fresh->EarlierRandoms.push_back(random);
    if (!earlier->HelloRandom.empty() && !HandshakeReplaced(*fresh, earlier->HelloRandom))
      fresh->EarlierRandoms.push_back(earlier->HelloRandom);
  }
  constexpr std::size_t kRemembered = 8;
  if (fresh->EarlierRandoms.size() > kRemembered)
    fresh->EarlierRandoms.erase(fresh->EarlierRandoms.begin(),
                                fresh->EarlierRandoms.end() - static_cast<std::ptrdiff_t>(kRemembered));
  // Room is made first: the session list never holds more than the limits allow, not even
  // for a moment another thread could see.
  EnforceLimits(/*room=*/1);
  {
    std::lock_guard guard(FPendingLock);  // GetConnection never sees the peer without a session
    // An established session keeps serving until the new handshake finishes.
    const std::shared_ptr<TqelDTLS_Connection> listed = FConnections->Find(key);
    if (listed != nullptr && listed->Connected() && !listed->Ended())
      FConnections->AddSuccessor(fresh);
    else
      FConnections->Add(fresh);
  }
  fresh->Connect(aRoute);
  ReportHandshakeFailure(*fresh, aRoute);
  Settle(fresh);
  TimersChanged(*fresh);
}

int TqelDTLS_Component::Write(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes) {
  return Write(PeerFromText(aIPAddress, aPort), aBytes);
}

int TqelDTLS_Component::Write(const SocketAddress& aPeer, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  Initialize();
  const DTLSPeerKey key = DTLSPeerKey::From(aPeer);
  std::shared_ptr<TqelDTLS_Connection> session;
  if (ServerMode()) {
    // Only a peer starts a handshake with a server: a session that is not there now will not
    // come within a writer's wait.
    session = FConnections->Use(key, TickCount());
    if (session == nullptr || session->Ended())
      throw Exception("DTLS_error: No DTLS session with " +
                      (aPeer.IPVersion() == Id_IPv6 ? "[" + aPeer.IP() + "]" : aPeer.IP()) + ":" +
                      std::to_string(aPeer.Port()) + ": a server writes only to a peer that has handshaken with it.",
                      Errc::NoSession);
  } else {
    session = GetConnection(key, aPeer, aRoute);
  }
  const std::uint32_t quiet = AutoHandshakeTimeout();
  if (quiet > 0 && session->Mode == dtlsmClient && session->Connected() &&
      TickDiff(session->LastReceived(), TickCount()) >= quiet) {
    // The peer may have lost the session meanwhile: start over rather than write into the void.
    // One that still holds it hears the old one closed (a server that serves one peer at a time
    // waits for that before it takes the new handshake).
    FConnections->Remove(key, session.get());
    session->Close();
    session = GetConnection(key, aPeer, aRoute);
  }
  // The binding the peer is heard on, whichever one the writer chose.
  TqelDTLSRoute route = session->Route();
  route.Replies = aRoute.Replies;
  try {
    const int result = session->Write(aBytes, route);
    Settle(session);
    return result;
  } catch (...) {
    Settle(session);
    throw;
  }
}

bool TqelDTLS_Component::DeleteConnection(const std::string& aIPAddress, std::uint16_t aPort) {
  return FConnections->Remove(DTLSPeerKey::From(aIPAddress, aPort));
}

bool TqelDTLS_Component::DeleteConnection(const SocketAddress& aPeer) {
  return FConnections->Remove(DTLSPeerKey::From(aPeer));
}

bool TqelDTLS_Component::DropUnreachable(const std::string& aIPAddress, std::uint16_t aPort,
                                         const Exception& aReason, const TqelBytes& aFailedHead) {
  const DTLSPeerKey key = DTLSPeerKey::From(aIPAddress, aPort);
  std::shared_ptr<TqelDTLS_Connection> session = FConnections->Find(key);
  if (session == nullptr) {
    // A writer's ClientHello is out and its session about to be listed: the report may be
    // about that hello.
    std::unique_lock lock(FPendingLock);
    const auto it = FPending.find(key);
    if (it != FPending.end() && it->second->creator != std::this_thread::get_id()) {
      const std::shared_ptr<Pending> pending = it->second;
      FPendingDone.wait(lock, [&] { return pending->done; });
    }
    lock.unlock();
    session = FConnections->Find(key);
    if (session == nullptr) return false;
  }
  // A DTLS record header: content type 20 to 25, then version, then the epoch.
  constexpr std::size_t kEpochAt = 3;
  if (aFailedHead.size() >= kEpochAt + 2 && aFailedHead[0] >= 20 && aFailedHead[0] <= 25) {
    const bool aboutEstablished = (aFailedHead[kEpochAt] | aFailedHead[kEpochAt + 1]) != 0;
    if (aboutEstablished != session->Connected()) return false;  // about another session
  }
  session->End(aReason);
  return FConnections->Remove(key, session.get());
}

void TqelDTLS_Component::ForgetResumableSession(const std::string& aIPAddress, std::uint16_t aPort) {
  if (const auto cache = SessionCache()) cache->Drop(DTLSPeerKey::From(aIPAddress, aPort));
}

std::uint64_t TqelDTLS_Component::HandshakeStallLimit(const TqelDTLS_Connection& session) const {
  if (session.Mode != dtlsmClient) return kHandshakeStallMs;
  // Never before the writer that waits for this handshake has given up on it.
  return std::max<std::uint64_t>(kClientHandshakeStallMs, ConnectTimeout());
}

int TqelDTLS_Component::HandleTimeouts() {
  FTimersDue = 0;  // a change meanwhile may be missed by this run: it raises the event
  int next = -1;
  for (const std::shared_ptr<TqelDTLS_Connection>& session : FConnections->Pending()) {
    const std::uint64_t silent = TickDiff(session->LastReceived(), TickCount());
    const std::uint64_t stall = HandshakeStallLimit(*session);
    if (silent >= stall) {
      session->End(session->StallReason());
    } else {
      next = EarlierWait(next, session->HandleTimeout());
      next = EarlierWait(next, static_cast<int>(stall - silent));
    }
    Settle(session);
  }
  std::uint32_t idleMs;
  {
    std::lock_guard guard(FOptionsLock);
    idleMs = FDTLSOptions->SessionIdleTimeout;
  }
  if (idleMs > 0) next = EarlierWait(next, FConnections->DropIdle(TickCount(), idleMs));
  FTimersDue = next < 0 ? kNoTimers : TickCount() + static_cast<std::uint64_t>(next);
  return next;
}

void TqelDTLS_Component::Settle(const std::shared_ptr<TqelDTLS_Connection>& session) {
  if (!session->Ended()) return;
  FConnections->Remove(session->Key, session.get());
  // A failed handshake may have been a resumption the server no longer wants, or one the
  // current options would refuse: the next one is a full handshake.
  if (session->Mode == dtlsmClient && !session->Connected())
    if (const auto cache = SessionCache()) cache->Drop(session->Key);
}

void TqelDTLS_Component::ReportHandshakeFailure(const TqelDTLS_Connection& session,
                                                const TqelDTLSRoute& aRoute) {
  if (!session.Ended() || session.Connected() || !OnHandshakeFailed) return;
  OnHandshakeFailed(session.Peer, session.EndFailure(), aRoute);
}

void TqelDTLS_Component::SetVerifyName(const std::string& value) {
  std::lock_guard guard(FOptionsLock);
  FVerifyName = value;
}

void TqelDTLS_Component::TimersChanged(TqelDTLS_Connection& session) {
  if (!OnTimersChanged) return;
  const std::uint64_t due = FTimersDue.load();
  if (due != 0) {
    // What HandleTimeouts would wait for this session: its resend and stall timers while it
    // handshakes, its idle time once established, nothing once ended.
    const std::uint64_t now = TickCount();
    int wait = -1;
    if (session.Ended()) {
      return;
    } else if (!session.Connected()) {
      const std::uint64_t stall = HandshakeStallLimit(session);
      const std::uint64_t silent = TickDiff(session.LastReceived(), now);
      wait = EarlierWait(session.TimerWait(), static_cast<int>(stall - std::min(silent, stall)));
    } else {
      std::uint32_t idleMs;
      {
        std::lock_guard guard(FOptionsLock);
        idleMs = FDTLSOptions->SessionIdleTimeout;
      }
      if (idleMs == 0) return;
      wait = static_cast<int>(idleMs - std::min<std::uint64_t>(TickDiff(session.LastActivity(), now), idleMs));
    }
    if (now + static_cast<std::uint64_t>(wait) >= due) return;  // the planned run comes first
  }
  OnTimersChanged();
}

std::string TqelDTLS_Component::GetConnectionID(const std::string& aIPAddress,
                                                std::uint16_t aPort) {
  return Trim(aIPAddress) + "_" + std::to_string(aPort);
}

std::shared_ptr<TqelDTLS_Connection> TqelDTLS_Component::GetConnection(
    const std::string& aIPAddress, std::uint16_t aPort) {
  const SocketAddress peer = PeerFromText(aIPAddress, aPort);
  return GetConnection(DTLSPeerKey::From(peer), peer, {});
}

std::shared_ptr<TqelDTLS_Connection> TqelDTLS_Component::FindSession(const DTLSPeerKey& key) {
  if (auto found = FConnections->Use(key, TickCount())) return found;
  // A session being made for the peer (a writer's ClientHello is out) gets this datagram.
  std::unique_lock lock(FPendingLock);
  for (;;) {
    if (auto found = FConnections->Use(key, TickCount())) return found;
    const auto it = FPending.find(key);
    if (it == FPending.end()) return nullptr;
    const std::shared_ptr<Pending> pending = it->second;
    if (pending->creator == std::this_thread::get_id()) return pending->connection;
    FPendingDone.wait(lock, [&] { return pending->done; });
  }
}

std::shared_ptr<TqelDTLS_Connection> TqelDTLS_Component::GetConnection(
    const DTLSPeerKey& key, const SocketAddress& aPeer, const TqelDTLSRoute& aRoute) {
  std::unique_lock lock(FPendingLock);
  std::shared_ptr<Pending> pending;
  for (;;) {
    if (auto found = FConnections->Use(key, TickCount())) {
      if (!found->Ended()) return found;
      FConnections->Remove(key, found.get());  // ended meanwhile: start over
    }
    auto it = FPending.find(key);
    if (it == FPending.end()) break;
    pending = it->second;
    // The creating thread itself, back from the new session's first OnWrite: hand it the
    // session it is making rather than waiting for itself.
    if (pending->creator == std::this_thread::get_id()) return pending->connection;
    FPendingDone.wait(lock, [&] { return pending->done; });
  }
  pending = std::make_shared<Pending>();
  pending->creator = std::this_thread::get_id();
  FPending[key] = pending;
  lock.unlock();

  auto finish = [&](bool created) {
    std::lock_guard guard(FPendingLock);
    if (created) FConnections->Add(pending->connection);
    FPending.erase(key);
    pending->done = true;
    FPendingDone.notify_all();
  };
  try {
    // Only this thread reads it before done is set.
    pending->connection = NewConnection(key, aPeer, aRoute);
    // A client session sends its ClientHello from here, and may come back for itself.
    pending->connection->InitializeSSL(Context());
  } catch (...) {
    finish(false);
    throw;
  }
  finish(true);
  EnforceLimits();
  TimersChanged(*pending->connection);
  return pending->connection;
}

std::shared_ptr<TqelDTLS_Connection> TqelDTLS_Component::NewConnection(const DTLSPeerKey& key,
                                                                      const SocketAddress& aPeer,
                                                                      const TqelDTLSRoute& aRoute) {
  const auto snapshot = OptionsSnapshot();
  const TqelUDPDTLS_Options& options = *snapshot;
  auto connection = std::make_shared<TqelDTLS_Connection>();
  connection->Peer = aPeer;
  connection->Key = key;
  connection->ConnectTimeout = ConnectTimeout();
  connection->VerifyDepth = options.VerifyDepth;
  connection->MTU = options.MTU;
  if (OnPathMTU) connection->OnPathMTU = [this, aPeer] { return OnPathMTU(aPeer); };
  connection->Mode = options.Mode == dtlsmClient ? dtlsmClient : dtlsmServer;
  if (connection->Mode == dtlsmClient && options.VerifyCertificate) {
    std::lock_guard guard(FOptionsLock);
    connection->VerifyName = FVerifyName;
  }
  connection->SetRoute(aRoute);
  if (connection->Mode == dtlsmClient)
    if (const auto cache = SessionCache()) connection->Offer = cache->Find(key);
  connection->OnRead = [this](TObject* s, const TqelBytes& b, const TqelDTLSRoute& r) { OnConnectionRead(s, b, r); };
  connection->OnWrite = [this](TObject* s, const TqelBytes& b, const TqelDTLSRoute& r) { OnConnectionWrite(s, b, r); };
  connection->OnConnected = [this](TObject* s) { OnConnectionConnected(s); };
  connection->OnVerifyPeer = [this](TIdX509& c, bool ok, int depth, int error) {
    return OnConnectionVerifyPeer(c, ok, depth, error);
  };
  if (OnHandshakeMessage)
    connection->OnHandshakeMessage = [this, aPeer](const TqelDTLSHandshakeMessage& m) { OnHandshakeMessage(aPeer, m); };
  return connection;
}

bool TqelDTLS_Component::ServerMode() { return FServerMode.load(); }

void TqelDTLS_Component::EnforceLimits(std::size_t room) {
  std::int32_t pendingLimit, sessionLimit;
  {
    std::lock_guard guard(FOptionsLock);
    pendingLimit = FDTLSOptions->MaxPendingHandshakes;
    sessionLimit = FDTLSOptions->MaxSessions;
  }
  const auto keep = [room](std::int32_t limit) {
    return static_cast<std::size_t>(limit) > room ? static_cast<std::size_t>(limit) - room : 0;
  };
  if (pendingLimit > 0) FConnections->DropOldestPending(keep(pendingLimit));
  if (sessionLimit > 0) FConnections->DropLeastRecentlyUsed(keep(sessionLimit));
}

void TqelDTLS_Component::OnConnectionRead(TObject* sender, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  DoRead(static_cast<TqelDTLS_Connection*>(sender)->Peer, aBytes, aRoute);
}

void TqelDTLS_Component::OnConnectionWrite(TObject* sender, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  DoWrite(static_cast<TqelDTLS_Connection*>(sender)->Peer, aBytes, aRoute);
}

void TqelDTLS_Component::OnConnectionConnected(TObject* sender) {
  // A new handshake of a peer takes its old session's place once it is done, before the
  // event, so what follows already goes through it.
  auto* session = static_cast<TqelDTLS_Connection*>(sender);
  FConnections->Promote(session);
  if (session->Mode == dtlsmClient)
    if (const auto cache = SessionCache()) cache->Keep(session->Key, session->ResumableSession());
  DoConnected();
}

bool TqelDTLS_Component::OnConnectionVerifyPeer(TIdX509& certificate, bool AOk, int ADepth,
                                                int AError) {
  return DoVerifyPeer(certificate, AOk, ADepth, AError);
}

void TqelDTLS_Component::DoRead(const SocketAddress& aPeer, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  if (OnPeerRead)
    OnPeerRead(this, aPeer, aBytes, aRoute);
  else if (OnRead)
    OnRead(this, aPeer.IP(), aPeer.Port(), aBytes, nullptr);
}

void TqelDTLS_Component::DoWrite(const SocketAddress& aPeer, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  if (OnPeerWrite)
    OnPeerWrite(this, aPeer, aBytes, aRoute);
  else if (OnWrite)
    OnWrite(this, aPeer.IP(), aPeer.Port(), aBytes, nullptr);
}

void TqelDTLS_Component::DoConnected() {
  if (OnConnected) OnConnected(this);
}

bool TqelDTLS_Component::DoVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError) {
  return OnVerifyPeer ? OnVerifyPeer(certificate, AOk, ADepth, AError) : AOk;
}

}  // namespace qel
