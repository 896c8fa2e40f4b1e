// The server program's window: host, port, DTLS and certificate settings, "Start" and "Stop", and
// a log of the server's start and stop, every error and every datagram it echoes.
//
// GUI thread only, except the server handlers: the component runs them on the thread that
// produces the event (neNoSync), so they touch no control. Every log line travels through the
// main-thread relay, and the start and stop lines read host and port from a copy of the edit
// boxes that the GUI thread keeps up to date.
#pragma once

#include <QWidget>

#include <memory>
#include <mutex>
#include <string>

#include "UserFiles.h"
#include "qelP2P.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TFRMUDPServer : public QWidget {
 public:
  // Builds the window and its server, then runs FormCreate, which starts the server.
  explicit TFRMUDPServer(QWidget* parent = nullptr);
  // Keeps what the fields show for the next run; destroys the controls, then the server (whose
  // last stop line goes nowhere).
  ~TFRMUDPServer() override;

  // The window's controls and its component, as the tests and the handlers reach them. The
  // controls are null once the destructor has removed them.
  QFrame* pnlLeft;
  QPushButton* btnStart;
  QPushButton* btnStop;
  QFrame* pnlOptions;
  QLabel* Label1;
  QLabel* Label2;
  QLineEdit* txtHost;
  QLabel* Label3;
  QLabel* Default;
  QLineEdit* txtDefaultPort;
  QCheckBox* chkDTLS;
  QLabel* Label4;
  QLineEdit* txtCertFile;
  QLabel* Label5;
  QLineEdit* txtKeyFile;
  QLabel* Label6;
  QLineEdit* txtRootCertFile;
  QPlainTextEdit* memoLog;
  std::unique_ptr<qel::TqelUDPServer> server;

  void FormCreate();
  void btnStartClick();
  void btnStopClick();
  void serverStartup(qel::TObject* Sender);
  void serverShutdown(qel::TObject* Sender);
  void serverUDPException(qel::TObject* Sender, qel::TqelUDPSocket* Socket, const qel::Exception& E);
  void serverUDPRead(qel::TObject* Sender, qel::TqelUDPSocket* Socket, const qel::TqelBytes& Bytes);

 private:
  void DoLog(const std::string& aText);
  void DoSyncMessage(qel::TObject* Sender, const std::string& Value);
  void CreateControls();
  void CreateServer();
  std::string HostAndPortText() const;
  // Makes the user's own qel.pem when DTLS is to start with that name and it is nowhere.
  void MakeDevelopmentCertificateIfMissing();
  // "Start" applies while the server is stopped, "Stop" while it runs (GUI thread).
  void ShowRunning(bool running);
  // The same from any thread: the buttons change on the GUI thread.
  void QueueShowRunning(bool running);

  // Host, port, DTLS and the file names, as the user last entered them.
  qel::gui::RememberedFields remembered_{"qelUDPServer"};

  // What txtHost and txtDefaultPort show, for handlers on any thread; empty once they are gone.
  mutable std::mutex editsMutex_;
  std::string hostText_;
  std::string portText_;
  // The relay keeps our handler after we are gone; the handler checks this first (GUI thread).
  const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
