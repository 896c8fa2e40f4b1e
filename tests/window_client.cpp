// The client window against a loopback echo peer, on Qt's offscreen platform. Component events
// reach the window through the Qt event loop, as in the program.
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FUDP_Client.h"
#include "GuiSupport.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"
#include "MainThreadQueue.h"
#include "DTLSTestSupport.h"
#include "UdpEchoPeer.h"
#include "X509Certificate.h"
#include "qelP2P.h"

namespace {

using qel::test::Lines;
using qel::test::WaitFor;

using qel::TqelBytes;
using qel::test::UdpEchoPeer;


using qel::test::Bytes;

class ClientWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::gui::SetExceptionHandler([this](const std::string& message) { errors.push_back(message); });
    window.show();
  }
  void TearDown() override { qel::gui::SetExceptionHandler(nullptr); }

  // Points the window at the echo peer, in plain.
  void AimAtPeer() {
    window.txtHost->setText("127.0.0.1");
    window.txtPort->setText(QString::number(peer.Port()));
    window.chkDTLS->setChecked(false);
  }
  void Send(const std::string& message) {
    window.txtMessage->setText(QString::fromStdString(message));
    QTest::mouseClick(window.btnSendMessage, Qt::LeftButton);
  }
  std::vector<std::string> LogLines() const { return Lines(window.memoLog); }
  bool WaitForLogLines(std::size_t count) {
    return WaitFor([&] { return LogLines().size() >= count; });
  }
  // Sends one message through the echo, waits for its line and empties the log again; returns
  // the client's port as the peer saw it.
  std::uint16_t ClientPortAfterOneEcho() {
    AimAtPeer();
    Send("ping");
    EXPECT_TRUE(peer.WaitForCount(1));
    EXPECT_TRUE(WaitForLogLines(1));
    window.memoLog->clear();
    return peer.Received().at(0).fromPort;
  }

  qel::test::TemporaryUserFolder userFolder;  // before the window, which reads and keeps its fields there
  std::vector<std::string> errors;
  UdpEchoPeer peer;
  TFRMUDP_Client window;
};

TEST_F(ClientWindow, StartsWithItsCaptionSizeControlsAndSettings) {
  EXPECT_EQ(window.windowTitle().toStdString(), "Velmora UDP Client");
  EXPECT_EQ(window.size(), QSize(638, 652));
  EXPECT_EQ(window.font().pixelSize(), 11);
  EXPECT_EQ(window.pnlTop->geometry(), QRect(3, 3, 632, 158));
  EXPECT_EQ(window.memoLog->geometry(), QRect(3, 167, 632, 482));
  EXPECT_TRUE(window.memoLog->toPlainText().isEmpty());

  const struct {
    QWidget* control;
    QRect geometry;
    const char* text;
  } controls[] = {
      {window.txtHost, {16, 23, 121, 21}, "127.0.0.1"},
      {window.txtPort, {201, 23, 57, 21}, "5430"},
      {window.chkDTLS, {303, 25, 48, 17}, "DTLS"},
      {window.txtCertFile, {400, 23, 200, 21}, "qel.pem"},
      {window.txtKeyFile, {400, 50, 200, 21}, "qel.pem"},
      {window.txtRootCertFile, {400, 77, 200, 21}, ""},
      {window.txtMessage, {16, 125, 495, 21}, "Hello from Velmoras!!!"},
      {window.btnSendMessage, {525, 123, 99, 25}, "Send Message"},
      {window.Button1, {528, 45, 75, 25}, "Button1"},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.control->geometry(), c.geometry);
    QString text;
    if (auto* edit = qobject_cast<QLineEdit*>(c.control)) text = edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(c.control)) text = button->text();
    EXPECT_EQ(text.toStdString(), c.text);
  }
  EXPECT_TRUE(window.chkDTLS->isChecked());

  // Labels end where they ended in the original layout, whatever the font.
  const struct {
    QLabel* label;
    int top, right;
    const char* text;
  } labels[] = {{window.Default, 26, 195, "Default"},
                {window.Label4, 26, 394, "CertFile"},
                {window.Label5, 53, 394, "KeyFile"},
                {window.Label6, 80, 394, "RootCertFile"}};
  for (const auto& l : labels) {
    SCOPED_TRACE(l.text);
    EXPECT_EQ(l.label->text().toStdString(), l.text);
    EXPECT_EQ(l.label->y(), l.top);
    EXPECT_EQ(l.label->x() + l.label->width(), l.right);
  }
  EXPECT_EQ(window.Label2->text().toStdString(), "Host:");

  // Button1 lies under the panel: on the form, inside the panel's area, stacked below it.
  EXPECT_EQ(window.Button1->parentWidget(), &window);
  EXPECT_TRUE(window.pnlTop->geometry().contains(window.Button1->geometry()));
  QWidget* const atButton1 = window.childAt(window.Button1->geometry().center());
  EXPECT_TRUE(atButton1 == window.pnlTop || window.pnlTop->isAncestorOf(atButton1));
  // Nothing of it shows: the window looks the same without it.
  const QImage withButton1 = window.grab().toImage();
  window.Button1->hide();
  EXPECT_EQ(window.grab().toImage(), withButton1);
  window.Button1->show();

  const std::vector<QWidget*> tabOrder = {window.btnSendMessage, window.txtMessage, window.txtHost,
                                          window.txtPort,        window.txtCertFile, window.txtKeyFile,
                                          window.txtRootCertFile, window.chkDTLS,    window.memoLog,
                                          window.Button1};
  // The focus chain also holds the widgets inside the log box; keep only the window's controls.
  std::vector<QWidget*> chain;
  QWidget* w = window.btnSendMessage;
  do {
    if (std::find(tabOrder.begin(), tabOrder.end(), w) != tabOrder.end()) chain.push_back(w);
    w = w->nextInFocusChain();
  } while (w != window.btnSendMessage && chain.size() <= tabOrder.size());
  EXPECT_EQ(chain, tabOrder);

  EXPECT_EQ(window.client->Host(), "127.0.0.1");
  EXPECT_EQ(window.client->Port(), 5430);
  EXPECT_EQ(window.client->IPVersion(), qel::Id_IPv4);
  EXPECT_EQ(window.client->NotifyEvents(), qel::neAsynchronous);
  EXPECT_FALSE(window.client->DTLS());
  EXPECT_FALSE(window.client->LogFile().Enabled);
  EXPECT_FALSE(window.client->Proxy().Enabled);
  EXPECT_EQ(window.client->Proxy().Port, 0);
  EXPECT_EQ(window.client->Proxy().ProxyType, qel::pxySocks5);
  EXPECT_TRUE(window.clientDTLSVerifyPeer(window.client.get(), nullptr, false, 3, 10));
}

TEST_F(ClientWindow, SendMessageSendsOneDatagramClearsTheBoxAndLogsOnlyTheEcho) {
  const struct {
    std::string typed;
    std::string logged;  // the echo in the system's character set (UTF-8 in the window tests)
  } cases[] = {{"Hello from Velmoras!!!", "Hello from Velmoras!!!"},
               {"h\xC3\xA9llo \xE2\x82\xAC", "h\xC3\xA9llo \xE2\x82\xAC"}};
  AimAtPeer();
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    window.memoLog->clear();
    Send(c.typed);
    ++sent;
    EXPECT_TRUE(window.txtMessage->text().isEmpty());
    ASSERT_TRUE(peer.WaitForCount(sent));
    const qel::test::Datagram got = peer.Received().at(sent - 1);
    EXPECT_EQ(got.bytes, Bytes(c.typed));
    // The peer echoed before it recorded; a marker sent now arrives after the echo, so once the
    // marker is shown the log is complete. A logged sent text would stand before the echo.
    peer.SendTo("127.0.0.1", got.fromPort, "end");
    ASSERT_TRUE(WaitFor([&] { return !LogLines().empty() && LogLines().back() == "end"; }));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{c.logged, "end"}));
  }
  EXPECT_EQ(peer.Count(), sent);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ClientWindow, ReceivedBytesShowInTheSystemCharacterSetAndTheRestAsWindows1252) {
  const std::uint16_t clientPort = ClientPortAfterOneEcho();
  const struct {
    TqelBytes bytes;
    std::string line;
  } cases[] = {
      {{0x48, 0x69}, "Hi"},
      {Bytes("h\xC3\xA9llo \xE2\x82\xAC"), "h\xC3\xA9llo \xE2\x82\xAC"},  // héllo €
      {{0xE9, 0x20, 0xC3}, "\xC3\xA9 \xC3\x83"},  // not UTF-8: é and a cut-off sequence as Ã
      {{0x80, 0x41, 0x9F}, "\xE2\x82\xAC" "A\xC5\xB8"},  // € A Ÿ
  };
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    peer.SendTo("127.0.0.1", clientPort, c.bytes);
    ASSERT_TRUE(WaitForLogLines(++lines));
    EXPECT_EQ(LogLines().back(), c.line);
  }
  EXPECT_EQ(LogLines().size(), lines);
}

TEST_F(ClientWindow, EmptyMessageSendsAndLogsNothing) {
  AimAtPeer();
  Send("");
  EXPECT_TRUE(LogLines().empty());
  // Datagrams from one socket arrive in order over loopback: the first one the peer sees must
  // be the one sent after the empty press.
  Send("after");
  ASSERT_TRUE(peer.WaitForCount(1));
  ASSERT_TRUE(WaitForLogLines(1));
  EXPECT_EQ(peer.Received().at(0).bytes, Bytes("after"));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"after"});
  EXPECT_TRUE(errors.empty());
}

TEST_F(ClientWindow, PortTextThatIsNotAPortShowsTheErrorAndSendsNothing) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {{"5430x", "'5430x' is not a valid integer value"},
               {"abc", "'abc' is not a valid integer value"},
               {"-1", "'-1' is not a valid port number (0 to 65535)"},
               {"65536", "'65536' is not a valid port number (0 to 65535)"},
               {"99999", "'99999' is not a valid port number (0 to 65535)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    errors.clear();
    AimAtPeer();
    window.txtHost->setText("localhost");
    window.txtPort->setText(c.text);
    Send("kept");
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
    EXPECT_EQ(window.txtMessage->text().toStdString(), "kept");
    EXPECT_EQ(window.client->Host(), "localhost");
    EXPECT_EQ(window.client->Port(), 5430);
    EXPECT_TRUE(LogLines().empty());
  }

  // The first datagram the peer sees is the one sent once the port is right.
  errors.clear();
  AimAtPeer();
  QTest::mouseClick(window.btnSendMessage, Qt::LeftButton);
  ASSERT_TRUE(peer.WaitForCount(1));
  EXPECT_EQ(peer.Received().at(0).bytes, Bytes("kept"));
  ASSERT_TRUE(WaitForLogLines(1));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"kept"});
  EXPECT_TRUE(errors.empty());
}

// The ends of the range are ports: the datagram leaves for them, and what the network says about
// it is the component's to report.
TEST_F(ClientWindow, PortTextAtTheEndsOfTheRangeIsSent) {
  for (const int port : {0, 65535}) {
    SCOPED_TRACE(port);
    errors.clear();
    AimAtPeer();
    window.txtPort->setText(QString::number(port));
    Send("to the edge");
    EXPECT_EQ(window.client->Port(), port);
    EXPECT_TRUE(window.txtMessage->text().isEmpty());  // written: the box is cleared
    for (const std::string& error : errors) EXPECT_EQ(error.find("is not a valid"), std::string::npos) << error;
  }
}

TEST_F(ClientWindow, ReturnInAnyEditPressesSendMessage) {
  EXPECT_TRUE(window.btnSendMessage->isDefault());
  AimAtPeer();
  std::size_t sent = 0;
  for (QLineEdit* edit : {window.txtMessage, window.txtHost, window.txtPort, window.txtCertFile}) {
    SCOPED_TRACE(edit->geometry().x());
    const std::string message = "by Return " + std::to_string(sent);
    window.txtMessage->setText(QString::fromStdString(message));
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(peer.WaitForCount(++sent));
    EXPECT_EQ(peer.Received().at(sent - 1).bytes, Bytes(message));
    EXPECT_TRUE(window.txtMessage->text().isEmpty());
  }
  EXPECT_TRUE(errors.empty());
}

// The fixture's window is a first run: its fields show the defaults (the test above). Windows
// opened after it show what the last one was left with; the message is always the default.
TEST_F(ClientWindow, RemembersHostPortDTLSAndFilesAsTheUserLastEnteredThem) {
  {
    TFRMUDP_Client first;
    first.txtHost->setText("127.0.0.1");
    first.txtPort->setText(QString::number(peer.Port()));
    first.chkDTLS->setChecked(false);
    first.txtCertFile->setText("mine.pem");
    first.txtKeyFile->setText("mine.key");
    first.txtRootCertFile->setText("roots.pem");
    first.txtMessage->setText("sent");
    QTest::mouseClick(first.btnSendMessage, Qt::LeftButton);
    ASSERT_TRUE(peer.WaitForCount(1));
    // Kept at the press already, as a program that is killed later still has it.
    const QSettings kept(QString::fromStdString(userFolder.QelFolder()) + "/qelUDPClient.conf",
                         QSettings::IniFormat);
    EXPECT_EQ(kept.value("Port").toString(), QString::number(peer.Port()));
    EXPECT_EQ(kept.value("DTLS").toBool(), false);
    // What the window is closed with counts too, but a port text that is no port is not kept.
    first.txtHost->setText("localhost");
    first.txtPort->setText("99999");
  }
  TFRMUDP_Client second;
  const struct {
    QLineEdit* edit;
    std::string text;
  } fields[] = {{second.txtHost, "localhost"},
                {second.txtPort, std::to_string(peer.Port())},
                {second.txtCertFile, "mine.pem"},
                {second.txtKeyFile, "mine.key"},
                {second.txtRootCertFile, "roots.pem"},
                {second.txtMessage, "Hello from Velmoras!!!"}};
  for (const auto& f : fields) EXPECT_EQ(f.edit->text().toStdString(), f.text);
  EXPECT_FALSE(second.chkDTLS->isChecked());
  // The component keeps its own settings until "Send Message" copies the fields.
  EXPECT_EQ(second.client->Host(), "127.0.0.1");
  EXPECT_EQ(second.client->Port(), 5430);
  EXPECT_TRUE(errors.empty());
}

// Typed as the user would: the family of a literal address, or of the addresses of a name.
TEST_F(ClientWindow, HostTypedAsIPv6IPv4OrANameReachesItsPeer) {
  const struct {
    const char* host;
    const char* peerAddress;
  } cases[] = {{"::1", "::1"}, {"127.0.0.1", "127.0.0.1"}, {"localhost", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    UdpEchoPeer echo(true, c.peerAddress);
    window.memoLog->clear();
    window.txtHost->setText(c.host);
    window.txtPort->setText(QString::number(echo.Port()));
    window.chkDTLS->setChecked(false);
    Send(std::string("to ") + c.host);
    ASSERT_TRUE(echo.WaitForCount(1)) << ::testing::PrintToString(errors) << " " << ::testing::PrintToString(LogLines());
    ASSERT_TRUE(WaitForLogLines(1));
    EXPECT_EQ(LogLines(), std::vector<std::string>{std::string("to ") + c.host});
  }
  EXPECT_TRUE(errors.empty());
}

// A certificate file that is neither here nor in the user's folder: the error box names it and
// says what is wrong, and nothing is sent.
TEST_F(ClientWindow, DTLSWithACertificateFileThatIsNowhereSaysWhichAndWhy) {
  AimAtPeer();
  window.chkDTLS->setChecked(true);
  window.txtCertFile->setText("missing.pem");
  window.txtKeyFile->setText("missing.pem");
  Send("kept");
  EXPECT_EQ(errors, std::vector<std::string>{"DTLS_error: Certificate not found! 'missing.pem' (" +
                                             std::filesystem::current_path().string() +
                                             "/missing.pem) does not exist."});
  EXPECT_EQ(window.txtMessage->text().toStdString(), "kept");
  // Nothing left: the first datagram the peer sees is the plain one sent next.
  window.chkDTLS->setChecked(false);
  QTest::mouseClick(window.btnSendMessage, Qt::LeftButton);
  ASSERT_TRUE(peer.WaitForCount(1));
  EXPECT_EQ(peer.Received().at(0).bytes, Bytes("kept"));
}

TEST_F(ClientWindow, ComponentErrorShowsAsOneExceptionLine) {
  const std::uint16_t clientPort = ClientPortAfterOneEcho();
  // Longer than the client's receive buffer: reported as a receive error, not delivered.
  peer.SendTo("127.0.0.1", clientPort, TqelBytes(9000, 'x'));
  ASSERT_TRUE(WaitForLogLines(1));
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("#exception: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Socket Error # 90"), std::string::npos) << lines[0];
  EXPECT_TRUE(errors.empty());
}

TEST_F(ClientWindow, QueuedCallThatThrowsGoesToTheDefaultHandlerAndLaterCallsStillRun) {
  std::atomic<bool> laterRan{false};
  std::thread worker([&] {
    qel::MainThread::Queue([] { throw qel::Exception("queued failure"); });
    qel::MainThread::Queue([&] { laterRan = true; });
  });
  worker.join();
  ASSERT_TRUE(WaitFor([&] { return laterRan.load(); }));
  EXPECT_EQ(errors, std::vector<std::string>{"queued failure"});
}

}  // namespace

// A DTLS echo server component on an ephemeral loopback port with the given certificate and
// key; with a chain file, it presents that chain (leaf first) instead.
struct DTLSEchoServer {
  qel::TqelUDPServer server;
  DTLSEchoServer(const std::string& cert, const std::string& key, const std::string& chain = "") {
    server.SetHost("127.0.0.1");
    server.SetPort(0);
    server.SetDTLS(true);
    qel::TqelUDPDTLS_Options options;
    options.CertFile = cert;
    options.KeyFile = key;
    options.RootCertFile = chain;
    server.SetDTLSOptions(options);
    server.OnUDPRead = [](qel::TObject*, qel::TqelUDPSocket* socket, const TqelBytes& bytes) {
      socket->WriteData(bytes);
    };
    server.SetActive(true);
  }
  std::uint16_t Port() { return server.Bindings().Items(0)->Port(); }
};

// The window's own decision, seen from outside: every (depth, verdict) it returned.
struct VerifyRecorder {
  std::mutex mutex;
  std::vector<std::pair<int, bool>> calls;
  void Attach(TFRMUDP_Client& window) {
    window.client->OnDTLSVerifyPeer = [this, &window](qel::TObject* sender, qel::TIdX509* cert, bool ok,
                                                      int depth, int error) {
      bool verdict = false;
      try {
        verdict = window.clientDTLSVerifyPeer(sender, cert, ok, depth, error);
      } catch (...) {
        Record(depth, false);  // a refusal with its reason
        throw;
      }
      Record(depth, verdict);
      return verdict;
    };
  }
  void Record(int depth, bool verdict) {
    std::lock_guard lock(mutex);
    calls.emplace_back(depth, verdict);
  }
  std::vector<std::pair<int, bool>> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void Clear() {
    std::lock_guard lock(mutex);
    calls.clear();
  }
};

// The client pins one certificate (RootCertFile if set, else CertFile). A server that sends a
// leaf with a root it made itself is accepted only when that leaf is the pinned certificate.
TEST_F(ClientWindow, DTLSTickedAcceptsOnlyThePinnedCertificateOrAVerifiedChain) {
  const auto& certs = qel::test::CertificateFolder::Get();
  const struct {
    const char* name;
    std::string serverCert, serverKey, serverChain;
    std::string clientCert, clientKey, clientRoot;
    bool accepted;
  } cases[] = {
      {"same self-signed certificate", certs.server, certs.server, "", certs.server, certs.server, "", true},
      {"other self-signed certificate", certs.client, certs.client, "", certs.server, certs.server, "", false},
      {"leaf and its own root, another certificate pinned", certs.leafCert, certs.leafKey, certs.leafChain,
       certs.server, certs.server, "", false},
      {"leaf and its own root, the root file pinned", certs.leafCert, certs.leafKey, certs.leafChain,
       certs.server, certs.dir + "/ca.key", certs.caCert, false},
      {"leaf and its own root, that leaf pinned as CertFile", certs.leafCert, certs.leafKey, certs.leafChain,
       certs.leafCert, certs.leafKey, "", true},
      {"leaf and its own root, that chain pinned as RootCertFile", certs.leafCert, certs.leafKey,
       certs.leafChain, certs.server, certs.leafKey, certs.leafChain, true},
  };
  VerifyRecorder verify;
  verify.Attach(window);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.memoLog->clear();
    errors.clear();
    verify.Clear();
    DTLSEchoServer echo(c.serverCert, c.serverKey, c.serverChain);
    ASSERT_TRUE(echo.server.Active());
    window.txtHost->setText("127.0.0.1");
    window.txtPort->setText(QString::number(echo.Port()));
    window.chkDTLS->setChecked(true);
    window.txtCertFile->setText(QString::fromStdString(c.clientCert));
    window.txtKeyFile->setText(QString::fromStdString(c.clientKey));
    window.txtRootCertFile->setText(QString::fromStdString(c.clientRoot));
    // A generous handshake wait for a loaded machine (the window's own is 500 ms); a refusal
    // ends it at once.
    qel::TqelUDPDTLSClient_Options options = window.client->DTLSOptions();
    options.ConnectTimeout = 10000;
    window.client->SetDTLSOptions(options);
    Send("over DTLS");
    const auto calls = verify.Calls();
    ASSERT_FALSE(calls.empty());  // the handshake got as far as the certificate check
    if (c.accepted) {
      ASSERT_TRUE(WaitForLogLines(1));
      EXPECT_EQ(LogLines(), std::vector<std::string>{"over DTLS"});
      EXPECT_TRUE(window.txtMessage->text().isEmpty());
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(calls.back(), std::make_pair(0, false));  // refused at the server's own certificate
      ASSERT_EQ(errors.size(), 1u);  // the refusal ends the write with its reason
      // With the reason: the leaf is not the certificate of the file the window pins.
      const std::string pinned = c.clientRoot.empty() ? c.clientCert : c.clientRoot;
      EXPECT_EQ(errors[0], "DTLS_error: Handshake failed: the certificate at depth 0 was refused (it is not the "
                           "pinned certificate, the first in '" + pinned + "').");
      EXPECT_EQ(window.txtMessage->text().toStdString(), "over DTLS");
    }
    window.client->ClearDTLS();  // the next case starts a fresh session
  }
}

// OpenSSL reports each depth from the root down; an error it reported higher up stays in AError
// at depth 0. Above depth 0 the window defers, so a pinned leaf still counts under any root.
TEST_F(ClientWindow, DTLSVerifyDecidesAtDepthZeroOnOpenSSLsErrorOrThePin) {
  const auto& certs = qel::test::CertificateFolder::Get();
  std::unique_ptr<X509, decltype(&X509_free)> leaf(nullptr, &X509_free);
  if (FILE* file = std::fopen(certs.leafCert.c_str(), "r")) {
    leaf.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
  }
  ASSERT_TRUE(leaf);
  qel::TIdX509 view(leaf.get());
  const struct {
    const char* name;
    std::string pinned;
    bool ok;
    int depth;
    int error;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"chain verified without error", certs.server, true, 0, X509_V_OK, ""},
      {"ok at depth 0 after a root nobody trusts", certs.server, true, 0, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
       "it is not the pinned certificate, the first in '" + certs.server + "'"},
      {"not ok at depth 0", certs.server, false, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       "it is not the pinned certificate, the first in '" + certs.server + "'"},
      {"not ok, the pinned file is nowhere", certs.dir + "/nowhere.pem", false, 0,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       "the pinned certificate's file '" + certs.dir + "/nowhere.pem' does not exist"},
      {"pinned leaf after a root nobody trusts", certs.leafCert, true, 0, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, ""},
      {"pinned leaf, not ok", certs.leafCert, false, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, ""},
      {"above depth 0, not ok: left to depth 0", certs.server, false, 1, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel::TqelUDPDTLSClient_Options options = window.client->DTLSOptions();
    options.CertFile = c.pinned;
    options.RootCertFile = "";
    window.client->SetDTLSOptions(options);
    std::string refusal;
    bool accepted = false;
    try {
      accepted = window.clientDTLSVerifyPeer(window.client.get(), &view, c.ok, c.depth, c.error);
    } catch (const qel::Exception& e) {
      refusal = e.Message();
    }
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(accepted, c.refusal.empty());
  }
}
