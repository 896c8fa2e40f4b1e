/*
 * Shows a window around a UDP echo server, with optional DTLS, and logs what the server does. The
 * constructor builds the controls, then the server, and finally clicks "Start", which copies the
 * fields into the server and activates it. Server events come back on the server's threads: their
 * log lines go through the message relay and button changes through the main-thread queue. Both
 * paths test alive_ before touching the window, and the host and port texts are shared under
 * editsMutex_.
 */
#include "FUDP_Server.h"

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Conversions.h"
#include "Exception.h"
#include "GuiSupport.h"
#include "MainThreadQueue.h"
#include "SelfSignedCertificate.h"
#include "WindowLayout.h"
#include "qelBase_Helpers.h"
#include "qelBase_Sync.h"

namespace {

using qel::gui::Grow;
using qel::gui::NewButton;
using qel::gui::NewEdit;
using qel::gui::NewLabel;
using qel::gui::NewPanel;

constexpr int kClientWidth = 527;
constexpr int kClientHeight = 561;

// The development certificate a first run makes, in the user's folder, and what it holds.
constexpr char kDevelopmentCertificate[] = "qel.pem";
// About ten years, so the file made on a first run serves later runs as well.
constexpr int kDevelopmentCertificateDays = 3650;

}  // namespace

// The order matters: FormCreate reads the fields and clicks "Start", so the controls and the
// server must both exist by then.
TFRMUDPServer::TFRMUDPServer(QWidget* parent) : QWidget(parent) {
  setWindowTitle("Velmoras UDP Server");
  setFont(qel::gui::ProgramFont());
  resize(kClientWidth, kClientHeight);
  CreateControls();
  CreateServer();
  qel::gui::CenterOnScreen(this);
  FormCreate();
}

TFRMUDPServer::~TFRMUDPServer() {
  // Saved while the fields it was given still exist.
  remembered_.Save();
  // The controls go first; the server's last stop line then finds empty edit boxes and no log.
  delete pnlLeft;
  delete pnlOptions;
  delete memoLog;
  // Deleting the panels also deleted the buttons, labels and fields, which are their Qt children.
  // The pointers are cleared because ShowRunning tests btnStart and DoSyncMessage tests memoLog
  // before using any control.
  pnlLeft = pnlOptions = nullptr;
  btnStart = btnStop = nullptr;
  Label1 = Label2 = Label3 = Default = Label4 = Label5 = Label6 = nullptr;
  txtHost = txtDefaultPort = txtCertFile = txtKeyFile = txtRootCertFile = nullptr;
  chkDTLS = nullptr;
  memoLog = nullptr;
  {
    // The server may still be running here, and its handlers read these texts on other threads.
    std::lock_guard lock(editsMutex_);
    hostText_.clear();
    portText_.clear();
  }
  // Stops the listeners before anything they call into goes away.
  server.reset();
}

void TFRMUDPServer::CreateControls() {
  pnlLeft = NewPanel(this, 8, 8, 113, 232);
  btnStart = NewButton(pnlLeft, 16, 15, 75, 25, "Start");
  btnStop = NewButton(pnlLeft, 16, 192, 75, 25, "Stop");

  pnlOptions = NewPanel(this, 127, 8, 385, 232);
  Label1 = NewLabel(pnlOptions, 16, 13, 43, 13, "Options");
  QFont bold = Label1->font();
  bold.setBold(true);
  Label1->setFont(bold);
  // Bold text can need more than the designed 43 pixels: a size hint of 50 widens the label to 50,
  // while one of 40 leaves it at 43.
  Label1->setGeometry(Label1->x(), Label1->y(), std::max(43, Label1->sizeHint().width()), 13);
  Label2 = NewLabel(pnlOptions, 16, 32, 26, 13, "Host:");
  txtHost = NewEdit(pnlOptions, 16, 47, 121, 21, "127.0.0.1");
  Label3 = NewLabel(pnlOptions, 155, 32, 24, 13, "Port:");
  Default = NewLabel(pnlOptions, 160, 50, 35, 13, "Default", Grow::Left);
  txtDefaultPort = NewEdit(pnlOptions, 201, 47, 57, 21, "5430");
  chkDTLS = new QCheckBox("DTLS", pnlOptions);
  chkDTLS->setGeometry(34, 97, 97, 17);
  chkDTLS->setChecked(true);
  Label4 = NewLabel(pnlOptions, 34, 123, 37, 13, "CertFile", Grow::Left);
  txtCertFile = NewEdit(pnlOptions, 77, 120, 200, 21, "qel.pem");
  Label5 = NewLabel(pnlOptions, 37, 150, 34, 13, "KeyFile", Grow::Left);
  txtKeyFile = NewEdit(pnlOptions, 77, 147, 200, 21, "qel.pem");
  Label6 = NewLabel(pnlOptions, 11, 177, 60, 13, "RootCertFile", Grow::Left);
  txtRootCertFile = NewEdit(pnlOptions, 77, 174, 200, 21, "");

  memoLog = new QPlainTextEdit(this);
  memoLog->setGeometry(8, 246, 504, 307);

  remembered_.Add("Host", txtHost);
  remembered_.Add("Port", txtDefaultPort,
                  [](const QString& text) { return qel::gui::IsPortText(text.toStdString()); });
  remembered_.Add("DTLS", chkDTLS);
  remembered_.Add("CertFile", txtCertFile);
  remembered_.Add("KeyFile", txtKeyFile);
  remembered_.Add("RootCertFile", txtRootCertFile);

  // The copy the server handlers read, whichever thread they run on.
  hostText_ = txtHost->text().toStdString();
  portText_ = txtDefaultPort->text().toStdString();
  // From here on each edit refreshes the copy; the two assignments above cover text set before the
  // signals were connected. Those need no lock, since the server and its threads do not exist yet.
  connect(txtHost, &QLineEdit::textChanged, this, [this](const QString& text) {
    std::lock_guard lock(editsMutex_);
    hostText_ = text.toStdString();
  });
  connect(txtDefaultPort, &QLineEdit::textChanged, this, [this](const QString& text) {
    std::lock_guard lock(editsMutex_);
    portText_ = text.toStdString();
  });

  connect(btnStart, &QPushButton::clicked, this, [this] { qel::gui::RunGuarded([this] { btnStartClick(); }); });
  connect(btnStop, &QPushButton::clicked, this, [this] { qel::gui::RunGuarded([this] { btnStopClick(); }); });
  ShowRunning(false);
}

// Creates the server with its fixed settings and handlers but does not start it. Port, bindings,
// DTLS and the certificate files are set again from the fields at each start.
void TFRMUDPServer::CreateServer() {
  server = std::make_unique<qel::TqelUDPServer>();
  server->SetPort(5430);
  server->SetIPVersion(qel::Id_IPv4);
  server->Bindings().Clear();
  qel::TqelUDPLogFile logFile = server->LogFile();
  logFile.Enabled = false;
  server->SetLogFile(logFile);
  server->SetNotifyEvents(qel::neNoSync);
  qel::TqelUDPWatchDogServer_Options watchDog = server->WatchDog();
  // While this is false StartWatchDog returns at once. If enabled, the interval of 10 would become
  // a 10000 ms timer, and 0 attempts would mean no limit, because ticks are counted only when
  // Attempts is above 0.
  watchDog.Enabled = false;
  watchDog.Interval = 10;
  watchDog.Attempts = 0;
  watchDog.Monitor.Enabled = false;
  watchDog.Monitor.TimeOut = 10;
  server->SetWatchDog(watchDog);
  server->SetDTLS(false);
  qel::TqelUDPDTLS_Options dtls = server->DTLSOptions();
  dtls.OpenSSL_Options().APIVersion = qel::oslAPI_1_1;
  dtls.OpenSSL_Options().LibPath = qel::oslpNone;
  dtls.OpenSSL_Options().UnixSymLinks = qel::oslsSymLinksDefault;
  dtls.VerifyCertificate = true;
  server->SetDTLSOptions(dtls);
  // An open echo service: it asks its clients for a certificate and serves every one, trusted
  // or not, and those that send none.
  server->OnDTLSVerifyPeer = [](qel::TObject*, qel::TIdX509*, bool, int, int) { return true; };

  // These handlers capture this without testing alive_. They rely on the destructor resetting the
  // server while the members they use still exist.
  server->OnStartup = [this](qel::TObject* Sender) { serverStartup(Sender); };
  server->OnShutdown = [this](qel::TObject* Sender) { serverShutdown(Sender); };
  server->OnUDPRead = [this](qel::TObject* Sender, qel::TqelUDPSocket* Socket, const qel::TqelBytes& Bytes) {
    serverUDPRead(Sender, Socket, Bytes);
  };
  server->OnUDPException = [this](qel::TObject* Sender, qel::TqelUDPSocket* Socket, const qel::Exception& E) {
    serverUDPException(Sender, Socket, E);
  };
}

// The relay's handler is set first so that the lines logged below reach the window. The
// certificate comes before the click because starting looks the file up.
void TFRMUDPServer::FormCreate() {
  qel::SyncMessages().SetOnMessage(
      [this, alive = std::weak_ptr<int>(alive_)](qel::TObject* Sender, const std::string& Value) {
        if (alive.lock()) DoSyncMessage(Sender, Value);
      });
  MakeDevelopmentCertificateIfMissing();
  // A click rather than a direct call, so the first start passes through RunGuarded like the
  // user's own.
  btnStart->click();
}

void TFRMUDPServer::MakeDevelopmentCertificateIfMissing() {
  // Applies only with DTLS checked and both fields naming the development file; with "my.pem" in
  // either one, nothing is made.
  if (!chkDTLS->isChecked() || txtCertFile->text() != kDevelopmentCertificate ||
      txtKeyFile->text() != kDevelopmentCertificate) {
    return;
  }
  std::error_code error;
  // With an error code, exists returns false on failure instead of throwing, so a failed check
  // goes on to the attempt below.
  if (std::filesystem::exists(qel::gui::FindFile(kDevelopmentCertificate), error)) return;
  // The user's own key, made on this machine; a second program that made one meanwhile wins.
  const std::string path = qel::gui::UserFolder() + "/" + kDevelopmentCertificate;
  // A failure here is logged and not passed on, so FormCreate still goes on to click "Start".
  try {
    qel::gui::MakeUserFolder();
    const qel::cert::SelfSignedCertificate made = qel::cert::MakeSelfSignedCertificate(
        "localhost", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}, kDevelopmentCertificateDays);
    if (qel::cert::WriteNewPrivateFile(path, made.pem)) {
      DoLog("#Made a development certificate: " + path + ", SHA-256 fingerprint " + made.fingerprint);
    }
  } catch (const std::exception& e) {
    DoLog(qel::gui::ExceptionLogLine(e.what()));
  }
}

void TFRMUDPServer::btnStartClick() {
  // Never touch the bindings of a running server.
  if (server->Active()) return;
  const std::string portText = txtDefaultPort->text().toStdString();
  // Converted before anything changes, so a bad text leaves the server as it was.
  const int port = qel::StrToPort(portText);
  server->SetPort(port);
  qel::TIdSocketHandles& bindings = server->Bindings();
  // Without this, each further start would add another binding to those of the last one.
  bindings.Clear();
  const qel::SocketBindingPtr binding = bindings.Add();
  binding->SetPort(static_cast<std::uint16_t>(port));
  binding->SetIP(txtHost->text().toStdString());
  server->SetDTLS(chkDTLS->isChecked());
  // Saved once the port text has converted but before activation, so the entries are kept even if
  // the start then fails.
  remembered_.Save();
  qel::TqelUDPDTLS_Options dtls = server->DTLSOptions();
  // A relative name not found here may be the user's own file (the development qel.pem).
  dtls.CertFile = qel::gui::FindFile(txtCertFile->text().toStdString());
  dtls.KeyFile = qel::gui::FindFile(txtKeyFile->text().toStdString());
  dtls.RootCertFile = qel::gui::FindFile(txtRootCertFile->text().toStdString());
  server->SetDTLSOptions(dtls);
  // Comes last, when every setting is in place. The buttons are not changed here; serverStartup
  // queues that when the server reports its start.
  server->SetActive(true);
}

void TFRMUDPServer::btnStopClick() { server->SetActive(false); }

std::string TFRMUDPServer::HostAndPortText() const {
  std::lock_guard lock(editsMutex_);
  return hostText_ + ":" + portText_;
}

void TFRMUDPServer::serverStartup(qel::TObject*) {
  DoLog("#Server Started: " + HostAndPortText());
  QueueShowRunning(true);
}

void TFRMUDPServer::serverShutdown(qel::TObject*) {
  DoLog("#Server Stopped: " + HostAndPortText());
  QueueShowRunning(false);
}

// The weak pointer is tested on the main thread, where the window is also destroyed, so the window
// cannot vanish between the test and ShowRunning.
void TFRMUDPServer::QueueShowRunning(bool running) {
  qel::MainThread::Queue([this, running, alive = std::weak_ptr<int>(alive_)] {
    if (alive.lock()) ShowRunning(running);
  });
}

void TFRMUDPServer::ShowRunning(bool running) {
  if (!btnStart) return;  // the controls are gone
  // "Start" would be ignored while running; "Stop" always writes its line, so it stays enabled.
  btnStart->setEnabled(!running);
  btnStart->setDefault(!running);
  btnStop->setDefault(running);
}

void TFRMUDPServer::serverUDPException(qel::TObject*, qel::TqelUDPSocket*, const qel::Exception& E) {
  DoLog(qel::gui::ExceptionLogLine(E.Message()));
}

// The received bytes go back unchanged; the conversion to text serves only the log. Without a
// socket the datagram is logged but not answered.
void TFRMUDPServer::serverUDPRead(qel::TObject*, qel::TqelUDPSocket* Socket, const qel::TqelBytes& Bytes) {
  DoLog(qel::SystemBytesToString(Bytes));
  if (Socket) Socket->WriteData(Bytes);
}

// The relay queues its own copy of the text, so handlers on any thread may call this. After
// ReleaseSyncMessages a new relay without a handler takes the text, and it is dropped.
void TFRMUDPServer::DoLog(const std::string& aText) { qel::SyncMessages().Queue(aText); }

// memoLog is null while the destructor waits for the server to go, a time when alive_ still holds.
void TFRMUDPServer::DoSyncMessage(qel::TObject*, const std::string& Value) {
  if (memoLog) memoLog->appendPlainText(QString::fromStdString(Value));
}
