// Both program windows in one process, as a user drives them: the client's message reaches the
// server's log and comes back to the client's log.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "DTLSTestSupport.h"
#include "FUDP_Client.h"
#include "FUDP_Server.h"
#include "GuiSupport.h"
#include "WindowTestSupport.h"

namespace {

using qel::test::Lines;
using qel::test::WaitFor;



class Programs : public ::testing::TestWithParam<bool> {};

TEST_P(Programs, SendMessageReachesTheServerLogAndComesBackToTheClientLog) {
  const bool dtls = GetParam();
  const QString certificate = QString::fromStdString(qel::test::CertificateFolder::Get().server);
  std::vector<std::string> errors;
  qel::gui::SetExceptionHandler([&](const std::string& message) { errors.push_back(message); });
  qel::test::TemporaryUserFolder userFolder;
  userFolder.Remember("qelUDPServer", "Port", "0");
  {
    // Server first, as scripts/run opens them; then off 5430 (which may be taken) to an
    // ephemeral port.
    TFRMUDPServer server;
    server.show();
    QTest::mouseClick(server.btnStop, Qt::LeftButton);
    server.chkDTLS->setChecked(dtls);
    server.txtCertFile->setText(certificate);
    server.txtKeyFile->setText(certificate);
    server.txtDefaultPort->setText("0");
    QTest::mouseClick(server.btnStart, Qt::LeftButton);
    ASSERT_TRUE(server.server->Active());
    const std::uint16_t port = server.server->Bindings().Items(0)->Port();
    server.memoLog->clear();

    TFRMUDP_Client client;
    client.show();
    client.chkDTLS->setChecked(dtls);
    client.txtCertFile->setText(certificate);
    client.txtKeyFile->setText(certificate);
    client.txtPort->setText(QString::number(port));
    if (dtls) {
      // A generous handshake wait for a loaded machine; the window's own is 500 ms.
      qel::TqelUDPDTLSClient_Options options = client.client->DTLSOptions();
      options.ConnectTimeout = 10000;
      client.client->SetDTLSOptions(options);
    }
    const std::string message = client.txtMessage->text().toStdString();
    EXPECT_EQ(message, "Hello from Velmoras!!!");
    QTest::mouseClick(client.btnSendMessage, Qt::LeftButton);

    ASSERT_TRUE(WaitFor([&] { return !Lines(client.memoLog).empty(); }))
        << "errors: " << ::testing::PrintToString(errors)
        << "\nserver log: " << server.memoLog->toPlainText().toStdString();
    EXPECT_EQ(Lines(client.memoLog), std::vector<std::string>{message});
    EXPECT_EQ(Lines(server.memoLog), std::vector<std::string>{message});
    EXPECT_TRUE(client.txtMessage->text().isEmpty());

    // The server is stopped and started on the same port: the first or the second message
    // after that comes back (a DTLS server has lost the session meanwhile).
    server.txtDefaultPort->setText(QString::number(port));
    QTest::mouseClick(server.btnStop, Qt::LeftButton);
    QTest::mouseClick(server.btnStart, Qt::LeftButton);
    ASSERT_TRUE(server.server->Active());
    client.memoLog->clear();
    bool echoed = false;
    for (int attempt = 0; attempt < 2 && !echoed; ++attempt) {
      client.txtMessage->setText("after the restart");
      QTest::mouseClick(client.btnSendMessage, Qt::LeftButton);
      echoed = WaitFor([&] { return !Lines(client.memoLog).empty(); },
                       attempt == 0 ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(10000));
    }
    EXPECT_TRUE(echoed) << "errors: " << ::testing::PrintToString(errors);
    EXPECT_EQ(Lines(client.memoLog), std::vector<std::string>{"after the restart"});
  }
  EXPECT_TRUE(errors.empty());
  qel::gui::SetExceptionHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transport, Programs, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "DTLS" : "Plain");
                         });

}  // namespace
