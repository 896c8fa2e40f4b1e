#include "FUDP_Client.h"

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <openssl/x509_vfy.h>

#include "Conversions.h"
#include "GuiSupport.h"
#include "WindowLayout.h"
#include "qelBase_Helpers.h"
#include "qelDTLS_PeerCertificate.h"

namespace {

using qel::gui::Grow;
using qel::gui::NewButton;
using qel::gui::NewEdit;
using qel::gui::NewLabel;
using qel::gui::NewPanel;

constexpr int kClientWidth = 638;
constexpr int kClientHeight = 652;
constexpr int kPanelHeight = 158;
// The gap an aligned control keeps to its neighbours and to the window's edges.
constexpr int kMargin = 3;

}  // namespace

TFRMUDP_Client::TFRMUDP_Client(QWidget* parent) : QWidget(parent) {
  setWindowTitle("Velmora UDP Client");
  setFont(qel::gui::ProgramFont());
  resize(kClientWidth, kClientHeight);
  CreateControls();
  CreateClient();
  qel::gui::CenterOnScreen(this);
}

TFRMUDP_Client::~TFRMUDP_Client() {
  remembered_.Save();
  // The component goes first: its read thread stops and its queued events are dropped while
  // the controls they would write to still exist.
  client.reset();
}

void TFRMUDP_Client::CreateControls() {
  // Created before the panel, so the panel covers it.
  Button1 = NewButton(this, 528, 45, 75, 25, "Button1");

  pnlTop = NewPanel(this, 0, 0, kClientWidth, kPanelHeight);
  // Opaque, or the covered button would show through.
  pnlTop->setAutoFillBackground(true);

  Label2 = NewLabel(pnlTop, 16, 8, 26, 13, "Host:");
  txtHost = NewEdit(pnlTop, 16, 23, 121, 21, "127.0.0.1");
  Default = NewLabel(pnlTop, 160, 26, 35, 13, "Default", Grow::Left);
  txtPort = NewEdit(pnlTop, 201, 23, 57, 21, "5430");
  chkDTLS = new QCheckBox("DTLS", pnlTop);
  chkDTLS->setGeometry(303, 25, 48, 17);
  chkDTLS->setChecked(true);
  Label4 = NewLabel(pnlTop, 357, 26, 37, 13, "CertFile", Grow::Left);
  txtCertFile = NewEdit(pnlTop, 400, 23, 200, 21, "qel.pem");
  Label5 = NewLabel(pnlTop, 360, 53, 34, 13, "KeyFile", Grow::Left);
  txtKeyFile = NewEdit(pnlTop, 400, 50, 200, 21, "qel.pem");
  Label6 = NewLabel(pnlTop, 334, 80, 60, 13, "RootCertFile", Grow::Left);
  txtRootCertFile = NewEdit(pnlTop, 400, 77, 200, 21, "");
  txtMessage = NewEdit(pnlTop, 16, 125, 495, 21, "Hello from Velmoras!!!");
  btnSendMessage = NewButton(pnlTop, 525, 123, 99, 25, "Send Message");

  memoLog = new QPlainTextEdit(this);

  remembered_.Add("Host", txtHost);
  remembered_.Add("Port", txtPort, [](const QString& text) { return qel::gui::IsPortText(text.toStdString()); });
  remembered_.Add("DTLS", chkDTLS);
  remembered_.Add("CertFile", txtCertFile);
  remembered_.Add("KeyFile", txtKeyFile);
  remembered_.Add("RootCertFile", txtRootCertFile);

  // The panel's controls in their order, then the log, then the covered button.
  QWidget* const tabOrder[] = {btnSendMessage, txtMessage, txtHost,  txtPort, txtCertFile,
                               txtKeyFile,     txtRootCertFile, chkDTLS, memoLog, Button1};
  for (std::size_t i = 1; i < std::size(tabOrder); ++i) setTabOrder(tabOrder[i - 1], tabOrder[i]);
  btnSendMessage->setFocus();

  connect(btnSendMessage, &QPushButton::clicked, this,
          [this] { qel::gui::RunGuarded([this] { btnSendMessageClick(); }); });
  // Return in any of the edits presses "Send Message", as a dialog's default button.
  btnSendMessage->setDefault(true);
  for (QLineEdit* edit : {txtHost, txtPort, txtCertFile, txtKeyFile, txtRootCertFile, txtMessage}) {
    connect(edit, &QLineEdit::returnPressed, btnSendMessage, &QPushButton::click);
  }

  resizeEvent(nullptr);
}

void TFRMUDP_Client::CreateClient() {
  client = std::make_unique<qel::TqelUDPCLient>();
  client->SetHost("127.0.0.1");
  client->SetPort(5430);
  client->SetIPVersion(qel::Id_IPv4);
  qel::TqelUDPLogFile logFile = client->LogFile();
  logFile.Enabled = false;
  client->SetLogFile(logFile);
  qel::TqelUDPProxy_Options proxy = client->Proxy();
  proxy.Enabled = false;
  proxy.Port = 0;
  proxy.ProxyType = qel::pxySocks5;
  client->SetProxy(proxy);
  client->SetNotifyEvents(qel::neAsynchronous);
  client->SetDTLS(false);
  qel::TqelUDPDTLSClient_Options dtls = client->DTLSOptions();
  dtls.OpenSSL_Options().APIVersion = qel::oslAPI_1_1;
  dtls.OpenSSL_Options().LibPath = qel::oslpNone;
  dtls.OpenSSL_Options().UnixSymLinks = qel::oslsSymLinksDefault;
  dtls.VerifyCertificate = true;
  dtls.ConnectTimeout = 500;
  // A server that was stopped and started again has lost the session; a message sent after
  // more than one handshake wait of quiet handshakes anew, which costs a few milliseconds.
  dtls.AutoHandshakeTimeout = 500;
  client->SetDTLSOptions(dtls);
  client->OnUDPRead = [this](qel::TObject* Sender, qel::TqelUDPSocket* Socket, const qel::TqelBytes& Bytes) {
    clientUDPRead(Sender, Socket, Bytes);
  };
  client->OnUDPException = [this](qel::TObject* Sender, qel::TqelUDPSocket* Socket, const qel::Exception& E) {
    clientUDPException(Sender, Socket, E);
  };
  client->OnDTLSVerifyPeer = [this](qel::TObject* Sender, qel::TIdX509* Certificate, bool AOk,
                                    int ADepth, int AError) {
    return clientDTLSVerifyPeer(Sender, Certificate, AOk, ADepth, AError);
  };
}

void TFRMUDP_Client::resizeEvent(QResizeEvent* event) {
  // The panel keeps to the top, the log fills the rest.
  pnlTop->setGeometry(kMargin, kMargin, width() - 2 * kMargin, kPanelHeight);
  const int logTop = kMargin + kPanelHeight + 2 * kMargin;
  memoLog->setGeometry(kMargin, logTop, width() - 2 * kMargin, height() - logTop - kMargin);
  if (event) QWidget::resizeEvent(event);
}

void TFRMUDP_Client::btnSendMessageClick() {
  const std::string message = txtMessage->text().toStdString();
  if (message.empty()) return;
  client->SetHost(txtHost->text().toStdString());
  client->SetPort(qel::StrToPort(txtPort->text().toStdString()));
  client->SetDTLS(chkDTLS->isChecked());
  remembered_.Save();
  qel::TqelUDPDTLSClient_Options dtls = client->DTLSOptions();
  // A relative name not found here may be the user's own file (the server's qel.pem).
  const std::string certFile = qel::gui::FindFile(txtCertFile->text().toStdString());
  const std::string keyFile = qel::gui::FindFile(txtKeyFile->text().toStdString());
  const std::string rootCertFile = qel::gui::FindFile(txtRootCertFile->text().toStdString());
  // Setting the options drops the sessions the client would resume: only when they changed.
  if (dtls.CertFile != certFile || dtls.KeyFile != keyFile || dtls.RootCertFile != rootCertFile) {
    dtls.CertFile = certFile;
    dtls.KeyFile = keyFile;
    dtls.RootCertFile = rootCertFile;
    client->SetDTLSOptions(dtls);
  }
  client->WriteData(message);
  txtMessage->clear();
}

void TFRMUDP_Client::clientUDPRead(qel::TObject*, qel::TqelUDPSocket*, const qel::TqelBytes& Bytes) {
  DoLog(qel::SystemBytesToString(Bytes));
}

void TFRMUDP_Client::clientUDPException(qel::TObject*, qel::TqelUDPSocket*, const qel::Exception& E) {
  DoLog(qel::gui::ExceptionLogLine(E.Message()));
}

// Runs on the handshake thread and touches no control. The client names its server, so it
// accepts only its pinned certificate as the leaf, or a chain OpenSSL verified at every depth.
// Depths above 0 are left to depth 0, which comes last: an error OpenSSL let through higher up
// (a root nobody trusts) is still in AError there, even when AOk is set. A refused leaf raises
// why (not the pinned certificate, a pin file that is missing or holds none), and the handshake's
// error says so.
bool TFRMUDP_Client::clientDTLSVerifyPeer(qel::TObject* Sender, qel::TIdX509* Certificate, bool AOk,
                                          int ADepth, int AError) {
  if (ADepth > 0) return true;
  auto* component = dynamic_cast<qel::TqelUDPCLient*>(Sender);
  if (component == nullptr) return false;
  const qel::TqelUDPDTLSClient_Options dtls = component->DTLSOptions();
  const std::string& trusted = dtls.RootCertFile.empty() ? dtls.CertFile : dtls.RootCertFile;
  return qel::CheckPeerCertificate(Certificate, AOk && AError == X509_V_OK, ADepth, trusted);
}

void TFRMUDP_Client::DoLog(const std::string& aText) {
  memoLog->appendPlainText(QString::fromStdString(aText));
}
