// Both program windows in one process, as a user drives them: the client's message reaches the
// server's log and comes back to the client's log.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "DTLSTestSupport.h"
#include "FUDP_Client.h"
#include "FUDP_Server.h"
#include "GuiSupport.h"
#include "IsolatedNetwork.h"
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

// A name whose only address is IPv6: the server window listens on it and the client window sends
// to it, although both are set up for IPv4.
TEST(Names, NameWithOnlyAnIPv6AddressWorksInBothWindows) {
  // First, while the process has one thread: its own hosts file.
  const std::string reason = qel::test::UseHostsFile("::1 v6only.qel.test\n");
  if (!reason.empty()) GTEST_SKIP() << reason;
  std::vector<std::string> errors;
  qel::gui::SetExceptionHandler([&](const std::string& message) { errors.push_back(message); });
  qel::test::TemporaryUserFolder userFolder;
  userFolder.Remember("qelUDPServer", "Host", "v6only.qel.test");
  userFolder.Remember("qelUDPServer", "Port", "0");
  userFolder.Remember("qelUDPServer", "DTLS", false);
  {
    TFRMUDPServer server;
    ASSERT_TRUE(server.server->Active()) << ::testing::PrintToString(Lines(server.memoLog));
    EXPECT_EQ(Lines(server.memoLog), std::vector<std::string>{"#Server Started: v6only.qel.test:0"});
    const std::uint16_t port = server.server->Bindings().Items(0)->Port();
    server.memoLog->clear();

    TFRMUDP_Client client;
    client.txtHost->setText("v6only.qel.test");
    client.txtPort->setText(QString::number(port));
    client.chkDTLS->setChecked(false);
    client.txtMessage->setText("over IPv6");
    QTest::mouseClick(client.btnSendMessage, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return !Lines(client.memoLog).empty(); })) << ::testing::PrintToString(errors);
    EXPECT_EQ(Lines(client.memoLog), std::vector<std::string>{"over IPv6"});
    EXPECT_EQ(Lines(server.memoLog), std::vector<std::string>{"over IPv6"});
  }
  EXPECT_TRUE(errors.empty());
  qel::gui::SetExceptionHandler(nullptr);
}

// Installed, both windows start from a folder without qel.pem: the server makes the user's own
// development certificate in the configuration folder on its first run, and the client finds
// that file to present and to pin.
TEST(FirstRun, ServerMakesTheUsersCertificateAndTheClientPinsIt) {
  std::vector<std::string> errors;
  qel::gui::SetExceptionHandler([&](const std::string& message) { errors.push_back(message); });
  qel::test::TemporaryUserFolder userFolder;
  ASSERT_FALSE(std::filesystem::exists("qel.pem"));
  const std::string path = userFolder.QelFolder() + "/qel.pem";
  std::string fingerprint;
  {
    TFRMUDPServer server;
    qel::test::ChildProcess openssl({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", path});
    ASSERT_TRUE(openssl.WaitForLine("sha256 Fingerprint=", fingerprint, 10000)) << openssl.Output();
    const std::vector<std::string> lines = Lines(server.memoLog);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "#Made a development certificate: " + path + ", SHA-256 fingerprint " + fingerprint);
    // The start, or why it failed: 5430 may be taken here, but the certificate is there.
    EXPECT_TRUE(lines[1] == "#Server Started: 127.0.0.1:5430" || lines[1].rfind("#exception: Socket Error # ", 0) == 0)
        << lines[1];

    // Its own key, for its owner's eyes only, and the certificate made for it.
    struct stat file {}, folder {};
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    ASSERT_EQ(stat(userFolder.QelFolder().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    std::unique_ptr<FILE, int (*)(FILE*)> pem(std::fopen(path.c_str(), "r"), &std::fclose);
    ASSERT_TRUE(pem);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(pem.get(), nullptr, nullptr, nullptr),
                                                         &EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(pem.get(), nullptr, nullptr, nullptr), &X509_free);
    ASSERT_TRUE(key && cert);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);

    // The window's defaults (DTLS, qel.pem) on a free port, and the client's defaults.
    QTest::mouseClick(server.btnStop, Qt::LeftButton);
    server.txtDefaultPort->setText("0");
    QTest::mouseClick(server.btnStart, Qt::LeftButton);
    ASSERT_TRUE(server.server->Active()) << ::testing::PrintToString(Lines(server.memoLog));
    EXPECT_EQ(server.server->DTLSOptions().CertFile, path);
    TFRMUDP_Client client;
    client.txtPort->setText(QString::number(server.server->Bindings().Items(0)->Port()));
    // A generous handshake wait for a loaded machine; the window's own is 500 ms.
    qel::TqelUDPDTLSClient_Options options = client.client->DTLSOptions();
    options.ConnectTimeout = 10000;
    client.client->SetDTLSOptions(options);
    QTest::mouseClick(client.btnSendMessage, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return !Lines(client.memoLog).empty(); })) << ::testing::PrintToString(errors);
    EXPECT_EQ(Lines(client.memoLog), std::vector<std::string>{"Hello from Velmoras!!!"});
    EXPECT_EQ(client.client->DTLSOptions().CertFile, path);
    EXPECT_TRUE(client.client->DTLS());
  }
  // The next run uses that certificate and makes none.
  TFRMUDPServer again;
  EXPECT_EQ(Lines(again.memoLog), std::vector<std::string>{"#Server Started: 127.0.0.1:0"});
  qel::test::ChildProcess openssl({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", path});
  std::string now;
  ASSERT_TRUE(openssl.WaitForLine("sha256 Fingerprint=", now, 10000));
  EXPECT_EQ(now, fingerprint);
  EXPECT_TRUE(errors.empty());
  qel::gui::SetExceptionHandler(nullptr);
}

}  // namespace
