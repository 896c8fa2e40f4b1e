// The client program's window: host, port, DTLS and certificate settings, a message to send as
// one datagram, and a log of every datagram that comes back and every error.
//
// GUI thread only. The component delivers OnUDPRead and OnUDPException on the GUI thread
// (neAsynchronous); OnDTLSVerifyPeer runs on the thread doing the handshake and touches no control.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "UserFiles.h"
#include "qelP2P.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TFRMUDP_Client : public QWidget {
 public:
  explicit TFRMUDP_Client(QWidget* parent = nullptr);
  // Keeps what the fields show for the next run, then destroys the component first.
  ~TFRMUDP_Client() override;

  // The window's controls and its component, as the tests and the handlers reach them.
  QFrame* pnlTop;
  QLabel* Label2;
  QLineEdit* txtHost;
  QLabel* Default;
  QLineEdit* txtPort;
  QCheckBox* chkDTLS;
  QLabel* Label4;
  QLineEdit* txtCertFile;
  QLabel* Label5;
  QLineEdit* txtKeyFile;
  QLabel* Label6;
  QLineEdit* txtRootCertFile;
  QLineEdit* txtMessage;
  QPushButton* btnSendMessage;
  QPlainTextEdit* memoLog;
  QPushButton* Button1;
  std::unique_ptr<qel::TqelUDPCLient> client;

  void btnSendMessageClick();
  void clientUDPRead(qel::TObject* Sender, qel::TqelUDPSocket* Socket, const qel::TqelBytes& Bytes);
  void clientUDPException(qel::TObject* Sender, qel::TqelUDPSocket* Socket, const qel::Exception& E);
  // Throws qel::Exception with the reason when it refuses the server's certificate.
  bool clientDTLSVerifyPeer(qel::TObject* Sender, qel::TIdX509* Certificate, bool AOk,
                            int ADepth, int AError);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void DoLog(const std::string& aText);
  void CreateControls();
  void CreateClient();

  // Host, port, DTLS and the file names, as the user last entered them.
  qel::gui::RememberedFields remembered_{"qelUDPClient"};
};
