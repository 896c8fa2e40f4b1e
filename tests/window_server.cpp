// The server window on Qt's offscreen platform, against plain loopback sockets. On a first run
// the window starts on 127.0.0.1:5430 as it opens; the other tests open it as if an earlier run
// had kept port 0 and plain UDP, so none depends on 5430 being free.
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DTLSTestSupport.h"
#include "FUDP_Server.h"
#include "GuiSupport.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"
#include "PlainUdpPeer.h"
#include "qelBase_Sync.h"

namespace {

using qel::test::Lines;
using qel::test::WaitFor;

using qel::TqelBytes;
using qel::test::PlainUdpPeer;


using qel::test::Bytes;


class ServerWindow : public ::testing::Test {
 protected:
  explicit ServerWindow(bool firstRun = false) : firstRun_(firstRun) {}
  void SetUp() override {
    qel::gui::SetExceptionHandler([this](const std::string& message) { errors.push_back(message); });
    if (!firstRun_) {
      userFolder.Remember("qelUDPServer", "Port", "0");
      userFolder.Remember("qelUDPServer", "DTLS", false);
    }
    window = std::make_unique<TFRMUDPServer>();
    window->show();
  }
  void TearDown() override {
    window.reset();
    qel::gui::SetExceptionHandler(nullptr);
  }

  std::vector<std::string> LogLines() const { return Lines(window->memoLog); }
  // The click is delivered before this returns, so tests read the server's state and the lines of
  // a button press right afterwards, without WaitFor.
  void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
  // Gives null unless there is exactly one binding, so callers check the pointer before using it.
  // The binding is still there after a stop, which lets tests compare it across a stop and a
  // refused start.
  qel::SocketBindingPtr Binding() const {
    qel::TIdSocketHandles& bindings = window->server->Bindings();
    return bindings.Count() == 1 ? bindings.Items(0) : nullptr;
  }
  // "Stop", port "0", "Start": the server runs on an ephemeral port, returned; the log is emptied.
  // Plain unless asked for DTLS, which then uses a test certificate.
  std::uint16_t MoveToEphemeralPort(bool dtls = false) {
    // A start on a running server changes nothing, so without this stop the new port and DTLS
    // setting would not be taken up.
    Click(window->btnStop);
    window->txtDefaultPort->setText("0");
    window->chkDTLS->setChecked(dtls);
    if (dtls) {
      const QString certificate = QString::fromStdString(qel::test::CertificateFolder::Get().server);
      window->txtCertFile->setText(certificate);
      window->txtKeyFile->setText(certificate);
    }
    Click(window->btnStart);
    EXPECT_TRUE(window->server->Active());
    window->memoLog->clear();
    const qel::SocketBindingPtr binding = Binding();
    // A result of 0 means there was no single binding; a running server's binding has a real port
    // by now.
    return binding ? binding->Port() : 0;
  }
  // Sends bytes from a fresh peer and returns the echo (fails the test when none comes).
  TqelBytes EchoOf(std::uint16_t port, const TqelBytes& bytes) {
    PlainUdpPeer peer;
    EXPECT_TRUE(peer.Bound());
    EXPECT_TRUE(peer.SendTo(port, bytes));
    TqelBytes echo;
    std::uint16_t from = 0;
    // The result of Receive matters as much as the bytes: an echo of an empty datagram and no echo
    // at all both leave `echo` empty.
    EXPECT_TRUE(peer.Receive(echo, from));
    // The reply must come from the port the datagram went to, not merely from some socket on
    // loopback.
    EXPECT_EQ(from, port);
    return echo;
  }

  const bool firstRun_;
  qel::test::TemporaryUserFolder userFolder;
  std::vector<std::string> errors;
  std::unique_ptr<TFRMUDPServer> window;
};

// Nothing kept from an earlier run: the specified defaults, with DTLS on 5430.
class ServerWindowFirstRun : public ServerWindow {
 protected:
  ServerWindowFirstRun() : ServerWindow(true) {}
};

TEST_F(ServerWindowFirstRun, OpensWithItsCaptionControlsAndSettingsAndStartsAtOnce) {
  EXPECT_EQ(window->windowTitle().toStdString(), "Velmoras UDP Server");
  EXPECT_EQ(window->size(), QSize(527, 561));
  EXPECT_EQ(window->font().pixelSize(), 11);

  const struct {
    QWidget* control;
    QWidget* parent;
    QRect geometry;
    const char* text;
  } controls[] = {
      {window->pnlLeft, window.get(), {8, 8, 113, 232}, ""},
      {window->btnStart, window->pnlLeft, {16, 15, 75, 25}, "Start"},
      {window->btnStop, window->pnlLeft, {16, 192, 75, 25}, "Stop"},
      {window->pnlOptions, window.get(), {127, 8, 385, 232}, ""},
      {window->txtHost, window->pnlOptions, {16, 47, 121, 21}, "127.0.0.1"},
      {window->txtDefaultPort, window->pnlOptions, {201, 47, 57, 21}, "5430"},
      {window->chkDTLS, window->pnlOptions, {34, 97, 97, 17}, "DTLS"},
      {window->txtCertFile, window->pnlOptions, {77, 120, 200, 21}, "qel.pem"},
      {window->txtKeyFile, window->pnlOptions, {77, 147, 200, 21}, "qel.pem"},
      {window->txtRootCertFile, window->pnlOptions, {77, 174, 200, 21}, ""},
      {window->memoLog, window.get(), {8, 246, 504, 307}, ""},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.control->parentWidget(), c.parent);
    EXPECT_EQ(c.control->geometry(), c.geometry);
    QString text;
    if (auto* edit = qobject_cast<QLineEdit*>(c.control)) text = edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(c.control)) text = button->text();
    EXPECT_EQ(text.toStdString(), c.text);
    // "Start" applies only while the server is stopped.
    EXPECT_EQ(c.control->isEnabled(), c.control != window->btnStart || !window->server->Active());
  }
  EXPECT_TRUE(window->chkDTLS->isChecked());

  // Labels above a control keep their left edge; labels before one keep their right edge.
  const struct {
    QLabel* label;
    int top, left, right;  // -1: not fixed
    const char* text;
  } labels[] = {{window->Label1, 13, 16, -1, "Options"}, {window->Label2, 32, 16, -1, "Host:"},
                {window->Label3, 32, 155, -1, "Port:"},  {window->Default, 50, -1, 195, "Default"},
                {window->Label4, 123, -1, 71, "CertFile"}, {window->Label5, 150, -1, 71, "KeyFile"},
                {window->Label6, 177, -1, 71, "RootCertFile"}};
  for (const auto& l : labels) {
    SCOPED_TRACE(l.text);
    EXPECT_EQ(l.label->parentWidget(), window->pnlOptions);
    EXPECT_EQ(l.label->text().toStdString(), l.text);
    EXPECT_EQ(l.label->y(), l.top);
    if (l.left >= 0) {
      EXPECT_EQ(l.label->x(), l.left);
    }
    if (l.right >= 0) {
      EXPECT_EQ(l.label->x() + l.label->width(), l.right);
    }
  }
  EXPECT_TRUE(window->Label1->font().bold());
  EXPECT_FALSE(window->Label2->font().bold());

  // FormCreate hooked the relay, made the user's certificate (there is no qel.pem anywhere) and
  // pressed "Start": the start, or why it failed (5430 may be taken on this machine), but never
  // for want of a certificate.
  EXPECT_TRUE(qel::SyncMessages().OnMessage());
  const std::string certificate = userFolder.QelFolder() + "/qel.pem";
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("#Made a development certificate: " + certificate + ", SHA-256 fingerprint ", 0), 0u)
      << lines[0];
  if (window->server->Active()) {
    EXPECT_EQ(lines[1], "#Server Started: 127.0.0.1:5430");
    ASSERT_TRUE(Binding());
    EXPECT_EQ(Binding()->IP(), "127.0.0.1");
    EXPECT_EQ(Binding()->Port(), 5430);
  } else {
    EXPECT_EQ(lines[1].rfind("#exception: Socket Error # ", 0), 0u) << lines[1];
  }

  qel::TqelUDPServer& server = *window->server;
  EXPECT_EQ(server.Port(), 5430);
  EXPECT_EQ(server.Host(), "");
  EXPECT_EQ(server.IPVersion(), qel::Id_IPv4);
  EXPECT_EQ(server.NotifyEvents(), qel::neNoSync);
  EXPECT_FALSE(server.LogFile().Enabled);
  const qel::TqelUDPWatchDogServer_Options watchDog = server.WatchDog();
  EXPECT_FALSE(watchDog.Enabled);
  EXPECT_EQ(watchDog.Interval, 10);
  EXPECT_EQ(watchDog.Attempts, 0);
  EXPECT_FALSE(watchDog.Monitor.Enabled);
  EXPECT_EQ(watchDog.Monitor.TimeOut, 10);
  // The ticked box reached the component with the start.
  EXPECT_TRUE(server.DTLS());
  const qel::TqelUDPDTLS_Options dtls = server.DTLSOptions();
  EXPECT_EQ(dtls.CertFile, certificate);
  EXPECT_EQ(dtls.KeyFile, certificate);
  EXPECT_EQ(dtls.RootCertFile, "");
  EXPECT_TRUE(dtls.VerifyCertificate);
  EXPECT_EQ(dtls.OpenSSL_Options().APIVersion, qel::oslAPI_1_1);
  EXPECT_EQ(dtls.OpenSSL_Options().LibPath, qel::oslpNone);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ServerWindow, StartAndStopWriteTheirLinesAndEveryStopWritesOne) {
  Click(window->btnStop);
  window->txtDefaultPort->setText("0");
  window->chkDTLS->setChecked(false);
  Click(window->btnStart);
  ASSERT_TRUE(window->server->Active());
  Click(window->btnStop);
  Click(window->btnStop);
  EXPECT_FALSE(window->server->Active());
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines, (std::vector<std::string>{"#Server Started: 127.0.0.1:0", "#Server Stopped: 127.0.0.1:0",
                                             "#Server Started: 127.0.0.1:0", "#Server Stopped: 127.0.0.1:0",
                                             "#Server Stopped: 127.0.0.1:0"}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(ServerWindow, StartAndStopOnAServerThreadStillLogThroughTheRelay) {
  MoveToEphemeralPort();
  // Calls the component directly instead of pressing the button, so the line is waited for.
  // Waiting for it before Start also fixes the order of the two lines.
  window->server->Stop();
  ASSERT_TRUE(WaitFor([&] { return LogLines().size() == 1; }));
  EXPECT_EQ(LogLines().back(), "#Server Stopped: 127.0.0.1:0");
  window->server->Start();
  ASSERT_TRUE(WaitFor([&] { return LogLines().size() == 2; }));
  EXPECT_EQ(LogLines().back(), "#Server Started: 127.0.0.1:0");
  EXPECT_TRUE(window->server->Active());
}

TEST_F(ServerWindow, HostTheMachineDoesNotHaveWritesOneExceptionLineAndNoStartLine) {
  MoveToEphemeralPort();
  Click(window->btnStop);
  // This address belongs to a range reserved for documentation, so no machine should own it and
  // the bind fails.
  window->txtHost->setText("192.0.2.1");
  Click(window->btnStart);
  EXPECT_FALSE(window->server->Active());
  const std::vector<std::string> lines = LogLines();
  // Exactly two lines, the stop and the exception, also proves that no start line was written.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "#Server Stopped: 127.0.0.1:0");
  EXPECT_EQ(lines[1].rfind("#exception: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("Socket Error #"), std::string::npos) << lines[1];
  // A failed start is reported in the log only; the exception handler sees nothing. Bad port text
  // goes the other way, to the handler and not to the log.
  EXPECT_TRUE(errors.empty());
}

TEST_F(ServerWindow, DtlsWithoutItsCertificateFileWritesOneExceptionLineAndNoStartLine) {
  MoveToEphemeralPort();
  Click(window->btnStop);
  window->chkDTLS->setChecked(true);
  window->txtCertFile->setText("no such file.pem");
  window->txtKeyFile->setText("no such file.pem");
  Click(window->btnStart);
  EXPECT_FALSE(window->server->Active());
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "#Server Stopped: 127.0.0.1:0");
  // The file as typed, where it was looked for, and what is wrong with it.
  EXPECT_EQ(lines[1], "#exception: DTLS_error: Certificate not found! 'no such file.pem' (" +
                          std::filesystem::current_path().string() + "/no such file.pem) does not exist.");
  EXPECT_TRUE(errors.empty());
}

TEST_F(ServerWindow, PortTextThatIsNotAPortShowsTheErrorAndLeavesTheServerAsItWas) {
  MoveToEphemeralPort();
  Click(window->btnStop);
  const int port = window->server->Port();
  // Kept to compare by pointer later: an equal pointer means the binding was not dropped and
  // rebuilt.
  const qel::SocketBindingPtr binding = Binding();
  ASSERT_TRUE(binding);
  const std::uint16_t boundPort = binding->Port();
  window->memoLog->clear();
  // Two kinds of refusal: text that is no integer, including empty text, and integers outside the
  // port range. "70000" converts but exceeds 65535, so it gets the second message.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {{"5430x", "'5430x' is not a valid integer value"},
               {"", "'' is not a valid integer value"},
               {"70000", "'70000' is not a valid port number (0 to 65535)"},
               {"-1", "'-1' is not a valid port number (0 to 65535)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    errors.clear();
    // Host and DTLS change together with the bad port, so the checks below would catch a start
    // that applied either of them before rejecting the port. The client window differs: it has
    // already taken the new host when its port is refused.
    window->txtHost->setText("127.0.0.2");
    window->chkDTLS->setChecked(true);
    window->txtDefaultPort->setText(c.text);
    Click(window->btnStart);
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
    EXPECT_FALSE(window->server->Active());
    EXPECT_EQ(window->server->Port(), port);
    EXPECT_FALSE(window->server->DTLS());
    EXPECT_EQ(Binding(), binding);
    EXPECT_EQ(binding->IP(), "127.0.0.1");
    EXPECT_EQ(binding->Port(), boundPort);
    EXPECT_TRUE(LogLines().empty());
  }
}

// "Start" is offered while the server is stopped and "Stop" marked while it runs, whoever started
// or stopped it. "Stop" stays enabled: every press writes its line.
TEST_F(ServerWindow, StartIsOfferedOnlyWhileTheServerIsStopped) {
  const auto expectRunning = [&](bool running) {
    EXPECT_EQ(window->server->Active(), running);
    EXPECT_EQ(window->btnStart->isEnabled(), !running);
    EXPECT_EQ(window->btnStart->isDefault(), !running);
    EXPECT_EQ(window->btnStop->isDefault(), running);
    EXPECT_TRUE(window->btnStop->isEnabled());
  };
  expectRunning(true);  // started as it opened
  Click(window->btnStop);
  expectRunning(false);
  window->txtHost->setText("192.0.2.1");  // not this machine's: the start fails
  Click(window->btnStart);
  expectRunning(false);
  window->txtHost->setText("127.0.0.1");
  Click(window->btnStart);
  expectRunning(true);
  // From the server's own threads, as its watchdog restarts it.
  window->server->Stop();
  ASSERT_TRUE(WaitFor([&] { return window->btnStart->isEnabled(); }));
  expectRunning(false);
  window->server->Start();
  ASSERT_TRUE(WaitFor([&] { return !window->btnStart->isEnabled(); }));
  expectRunning(true);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ServerWindow, RemembersHostPortDTLSAndFilesAsTheUserLastEnteredThem) {
  Click(window->btnStop);
  window->txtHost->setText("127.0.0.2");
  window->txtDefaultPort->setText("0");
  window->chkDTLS->setChecked(false);
  window->txtCertFile->setText("mine.pem");
  window->txtKeyFile->setText("mine.key");
  window->txtRootCertFile->setText("roots.pem");
  Click(window->btnStart);
  ASSERT_TRUE(window->server->Active());
  // What the window is closed with counts too, but a port text that is no port is not kept.
  window->txtDefaultPort->setText("70000");
  window.reset();

  window = std::make_unique<TFRMUDPServer>();
  const struct {
    QLineEdit* edit;
    const char* text;
  } fields[] = {{window->txtHost, "127.0.0.2"},   {window->txtDefaultPort, "0"},
                {window->txtCertFile, "mine.pem"}, {window->txtKeyFile, "mine.key"},
                {window->txtRootCertFile, "roots.pem"}};
  for (const auto& f : fields) EXPECT_EQ(f.edit->text().toStdString(), f.text);
  EXPECT_FALSE(window->chkDTLS->isChecked());
  // And it starts on them as it opens.
  EXPECT_EQ(LogLines(), std::vector<std::string>{"#Server Started: 127.0.0.2:0"});
  ASSERT_TRUE(Binding());
  EXPECT_EQ(Binding()->IP(), "127.0.0.2");
  EXPECT_FALSE(window->server->DTLS());
  EXPECT_TRUE(errors.empty());
}

// A name the machine resolves binds to its address, as the user types it.
TEST_F(ServerWindow, HostNamedLocalhostListensOnItsLoopbackAddress) {
  Click(window->btnStop);
  window->txtHost->setText("localhost");
  window->memoLog->clear();
  Click(window->btnStart);
  ASSERT_TRUE(window->server->Active()) << ::testing::PrintToString(LogLines());
  EXPECT_EQ(LogLines(), std::vector<std::string>{"#Server Started: localhost:0"});
  ASSERT_TRUE(Binding());
  EXPECT_EQ(EchoOf(Binding()->Port(), Bytes("to localhost")), Bytes("to localhost"));
  EXPECT_TRUE(errors.empty());
}

TEST_F(ServerWindow, EveryDatagramIsLoggedAsOneLineInTheSystemCharacterSetAndEchoedUnchanged) {
  const std::uint16_t port = MoveToEphemeralPort();
  ASSERT_NE(port, 0);
  Click(window->btnStop);
  Click(window->btnStart);  // a line before the first datagram, so an empty one shows as a line
  ASSERT_EQ(LogLines().size(), 2u);
  // In {0xC3, 0x28} the first byte opens a two-byte UTF-8 sequence that 0x28 cannot continue, so
  // both bytes are shown singly. The empty datagram must still add one blank line.
  const struct {
    TqelBytes bytes;
    std::string line;
  } cases[] = {
      {Bytes("Hello from Velmoras!!!"), "Hello from Velmoras!!!"},
      {Bytes("h\xC3\xA9llo \xE2\x82\xAC"), "h\xC3\xA9llo \xE2\x82\xAC"},  // héllo €
      {{0xC3, 0x28}, "\xC3\x83("},  // not UTF-8: the byte shows as in Windows-1252
      {{}, ""},
      {{0x80, 0x41, 0x9F}, "\xE2\x82\xAC" "A\xC5\xB8"},
  };
  // Read again because the restart with "0" bound anew and may have been given another port than
  // `port`.
  const std::uint16_t newPort = Binding()->Port();
  // Counts the stop and start lines already in the log; the five cases take it to 7.
  std::size_t lines = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(EchoOf(newPort, c.bytes), c.bytes);
    ++lines;
    // The echo can arrive before the log line is shown, hence the wait. The exact comparison after
    // it catches a datagram that produced more than one line.
    ASSERT_TRUE(WaitFor([&] { return LogLines().size() >= lines; }));
    EXPECT_EQ(LogLines().size(), lines);
    EXPECT_EQ(LogLines().back(), c.line);
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(ServerWindow, ReceiveErrorIsOneExceptionLine) {
  const std::uint16_t port = MoveToEphemeralPort();
  PlainUdpPeer peer;
  // Longer than the server's receive buffer: reported, not delivered.
  ASSERT_TRUE(peer.SendTo(port, TqelBytes(9000, 'x')));
  ASSERT_TRUE(WaitFor([&] { return !LogLines().empty(); }));
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("#exception: ", 0), 0u) << lines[0];
  // The space after 90 keeps a longer number that begins with 90 from matching.
  EXPECT_NE(lines[0].find("Socket Error # 90 "), std::string::npos) << lines[0];
  // Counts paragraphs in the log box itself, so a line break inside the error text would show up
  // here.
  EXPECT_EQ(window->memoLog->document()->blockCount(), 1);
  // The server keeps serving.
  EXPECT_EQ(EchoOf(port, Bytes("after")), Bytes("after"));
}

TEST_F(ServerWindow, StartWhileRunningLeavesTheServerAndItsBindingAlone) {
  const std::uint16_t port = MoveToEphemeralPort();
  const qel::SocketBindingPtr binding = Binding();
  ASSERT_TRUE(binding);
  // All three settings differ from the running ones, so a start that applied any of them would be
  // noticed below.
  window->txtHost->setText("127.0.0.2");
  window->txtDefaultPort->setText("1");
  window->chkDTLS->setChecked(true);
  Click(window->btnStart);
  EXPECT_TRUE(window->server->Active());
  EXPECT_EQ(Binding(), binding);
  EXPECT_EQ(binding->IP(), "127.0.0.1");
  EXPECT_EQ(binding->Port(), port);
  EXPECT_FALSE(window->server->DTLS());
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(EchoOf(port, Bytes("still here")), Bytes("still here"));
  EXPECT_TRUE(errors.empty());
}

// An open echo service: it asks its DTLS clients for a certificate and serves them all, the one
// signed by itself, qeludp's throw-away one, and an s_client that shows none.
TEST_F(ServerWindow, DtlsEchoesEveryClientWhateverItsCertificate) {
  const std::uint16_t port = MoveToEphemeralPort(true);
  ASSERT_NE(port, 0);
  const qel::test::CertificateFolder& certs = qel::test::CertificateFolder::Get();
  {
    qel::TqelUDPCLient client;
    qel::test::DTLSClientProbe probe;
    probe.Attach(client, port, certs.client, certs.server, /*connectTimeout=*/10000);
    client.WriteData(std::string("from a client"));
    EXPECT_TRUE(WaitFor([&] { return probe.reads.Size() == 1; }));
    EXPECT_TRUE(probe.Errors().empty());
  }
  {
    const auto sClient = qel::test::StartOpenSSLClient(port);
    // The newline is sent along with the text, which is one reason the log is searched by prefix
    // further down.
    sClient->WriteInput("from s_client\n");
    EXPECT_TRUE(sClient->WaitForOutput("from s_client\n", 20000)) << sClient->Output();
  }
  {
    qel::test::ChildProcess qeludp(std::vector<std::string>{QELUDP_PATH, "send", "127.0.0.1", std::to_string(port), "--dtls",
                                    "from qeludp", "--timeout", "10000"});
    EXPECT_TRUE(qeludp.WaitForOutput("\"from qeludp\"", 20000)) << qeludp.Output();
  }
  EXPECT_TRUE(WaitFor([&] { return LogLines().size() >= 3; }));
  const std::vector<std::string> lines = LogLines();
  for (const char* message : {"from a client", "from s_client", "from qeludp"}) {
    // Looks for each message anywhere in the log, so the order of the lines does not matter.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(message, 0) == 0; }),
              lines.end())
        << message;
  }
  for (const std::string& line : lines) EXPECT_EQ(line.find("#exception"), std::string::npos) << line;
  EXPECT_TRUE(errors.empty());
}

TEST_F(ServerWindow, UntickingDtlsThenStopAndStartRestartsOnTheSameHostAndPort) {
  const std::uint16_t port = MoveToEphemeralPort(true);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(window->server->DTLS());
  const std::string portText = std::to_string(port);
  // Replaces the "0" before the stop. Otherwise the restart would ask for any free port, and the
  // stop line, which follows the box, would name 0.
  window->txtDefaultPort->setText(QString::fromStdString(portText));
  // Unticking does not touch the running server; the setting is taken up by the next start.
  window->chkDTLS->setChecked(false);
  Click(window->btnStop);
  Click(window->btnStart);
  ASSERT_TRUE(window->server->Active());
  EXPECT_FALSE(window->server->DTLS());
  ASSERT_TRUE(Binding());
  EXPECT_EQ(Binding()->IP(), "127.0.0.1");
  EXPECT_EQ(Binding()->Port(), port);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"#Server Stopped: 127.0.0.1:" + portText,
                                                  "#Server Started: 127.0.0.1:" + portText}));
  // The peer speaks plain UDP, so an unchanged echo confirms that the restarted server no longer
  // expects DTLS.
  EXPECT_EQ(EchoOf(port, Bytes("plain")), Bytes("plain"));
}

TEST_F(ServerWindow, ClosingDropsTheLastStopLineAndLeavesNothingBehind) {
  const std::uint16_t port = MoveToEphemeralPort();
  // A datagram whose line is still queued when the window goes.
  EXPECT_EQ(EchoOf(port, Bytes("late")), Bytes("late"));
  // The program's exit sequence: the relay first, then the window, whose server stops and logs
  // to a relay without a handler.
  qel::ReleaseSyncMessages();
  window.reset();
  qel::gui::RunPendingCalls();  // the queued line of "late" runs against the released relay
  // A new relay starts without a handler; a window destroyed while still hooked drops texts too.
  EXPECT_FALSE(qel::SyncMessages().OnMessage());
  // This round leaves out the release, covering the other order: the window goes while the relay
  // lives on.
  window = std::make_unique<TFRMUDPServer>();
  window.reset();
  qel::SyncMessages().Queue("after the window");
  EXPECT_TRUE(errors.empty());
}

}  // namespace
