#include "FUDP_Client.h"

#include "qelDTLS_PeerCertificate.h"

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include "Conversions.h"
#include "GuiSupport.h"
#include "qelBase_Helpers.h"
#include "qelDTLS_PeerCertificate.h"

namespace {

constexpr int kClientWidth = 638;
constexpr int kClientHeight = 652;
constexpr int kPanelHeight = 158;
// The gap an aligned control keeps to its neighbours and to the window's edges.
constexpr int kMargin = 3;

QLineEdit* NewEdit(QWidget* parent, int left, int top, int width, int height, const char* text) {
  auto* edit = new QLineEdit(QString::fromUtf8(text), parent);
  edit->setGeometry(left, top, width, height);
  return edit;
}

// The labels stand right before the control they name; a font wider than the one they were laid
// out for grows them to the left, so they never run into that control.
QLabel* NewLabel(QWidget* parent, int left, int top, int width, int height, const char* text) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  const int needed = label->sizeHint().width();
  if (needed > width) {
    left -= needed - width;
    width = needed;
  }
  label->setGeometry(left, top, width, height);
  return label;
}

}  // namespace

TFRMUDP_Client::TFRMUDP_Client(QWidget* parent) : QWidget(parent) {
  setWindowTitle("Velmora UDP Client");
  QFont font;
  font.setFamilies({"Tahoma", "DejaVu Sans Condensed", "DejaVu Sans"});
  font.setPixelSize(11);
  setFont(font);
  resize(kClientWidth, kClientHeight);
  CreateControls();
  CreateClient();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

TFRMUDP_Client::~TFRMUDP_Client() {
  // The component goes first: its read thread stops and its queued events are dropped while
  // the controls they would write to still exist.
  client.reset();
}

void TFRMUDP_Client::CreateControls() {
  // Created before the panel, so the panel covers it.
  Button1 = new QPushButton("Button1", this);
  Button1->setGeometry(528, 45, 75, 25);

  pnlTop = new QFrame(this);
  pnlTop->setFrameStyle(QFrame::Panel | QFrame::Raised);
  pnlTop->setLineWidth(1);
  // Opaque, or the covered button would show through.
  pnlTop->setAutoFillBackground(true);

  Label2 = NewLabel(pnlTop, 16, 8, 26, 13, "Host:");
  txtHost = NewEdit(pnlTop, 16, 23, 121, 21, "127.0.0.1");
  Default = NewLabel(pnlTop, 160, 26, 35, 13, "Default");
  txtPort = NewEdit(pnlTop, 201, 23, 57, 21, "5430");
  chkDTLS = new QCheckBox("DTLS", pnlTop);
  chkDTLS->setGeometry(303, 25, 48, 17);
  chkDTLS->setChecked(true);
  Label4 = NewLabel(pnlTop, 357, 26, 37, 13, "CertFile");
  txtCertFile = NewEdit(pnlTop, 400, 23, 200, 21, "qel.pem");
  Label5 = NewLabel(pnlTop, 360, 53, 34, 13, "KeyFile");
  txtKeyFile = NewEdit(pnlTop, 400, 50, 200, 21, "qel.pem");
  Label6 = NewLabel(pnlTop, 334, 80, 60, 13, "RootCertFile");
  txtRootCertFile = NewEdit(pnlTop, 400, 77, 200, 21, "");
  txtMessage = NewEdit(pnlTop, 16, 125, 495, 21, "Hello from Velmoras!!!");
  btnSendMessage = new QPushButton("Send Message", pnlTop);
  btnSendMessage->setGeometry(525, 123, 99, 25);

  memoLog = new QPlainTextEdit(this);

  // The panel's controls in their order, then the log, then the covered button.
  QWidget* const tabOrder[] = {btnSendMessage, txtMessage, txtHost,  txtPort, txtCertFile,
                               txtKeyFile,     txtRootCertFile, chkDTLS, memoLog, Button1};
  for (std::size_t i = 1; i < std::size(tabOrder); ++i) setTabOrder(tabOrder[i - 1], tabOrder[i]);
  btnSendMessage->setFocus();

  connect(btnSendMessage, &QPushButton::clicked, this,
          [this] { qel::gui::RunGuarded([this] { btnSendMessageClick(); }); });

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
  client->SetPort(qel::StrToInt(txtPort->text().toStdString()));
  client->SetDTLS(chkDTLS->isChecked());
  qel::TqelUDPDTLSClient_Options dtls = client->DTLSOptions();
  dtls.CertFile = txtCertFile->text().toStdString();
  dtls.KeyFile = txtKeyFile->text().toStdString();
  dtls.RootCertFile = txtRootCertFile->text().toStdString();
  client->SetDTLSOptions(dtls);
  client->WriteData(message);
  txtMessage->clear();
}

void TFRMUDP_Client::clientUDPRead(qel::TObject*, qel::TqelUDPSocket*, const qel::TqelBytes& Bytes) {
  DoLog(qel::AnsiBytesToString(Bytes));
}

void TFRMUDP_Client::clientUDPException(qel::TObject*, qel::TqelUDPSocket*, const qel::Exception& E) {
  // Socket errors carry a line break; an error stays one line of the log.
  std::string line = "#exception: ";
  bool inBreak = false;
  for (const char c : E.Message()) {
    const bool isBreak = c == '\r' || c == '\n';
    if (!isBreak) line += c;
    else if (!inBreak) line += ' ';
    inBreak = isBreak;
  }
  DoLog(line);
}

// Runs on the handshake thread and touches no control. The client names its server, so it
// accepts only a certificate that OpenSSL verified or the one it was given itself; certificates
// above the server's own are left to that decision.
bool TFRMUDP_Client::clientDTLSVerifyPeer(qel::TObject* Sender, qel::TIdX509* Certificate, bool AOk,
                                          int ADepth, int) {
  if (ADepth > 0) return true;
  auto* component = dynamic_cast<qel::TqelUDPCLient*>(Sender);
  if (component == nullptr) return false;
  const qel::TqelUDPDTLSClient_Options dtls = component->DTLSOptions();
  const std::string& trusted = dtls.RootCertFile.empty() ? dtls.CertFile : dtls.RootCertFile;
  return qel::AcceptPeerCertificate(Certificate, AOk, ADepth, trusted);
}

void TFRMUDP_Client::DoLog(const std::string& aText) {
  memoLog->appendPlainText(QString::fromStdString(aText));
}
