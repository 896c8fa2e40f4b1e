// The server program: one window over one UDP server component, which starts as the window opens.
#include <memory>

#include "FUDP_Server.h"
#include "GuiSupport.h"
#include "qelBase_Sync.h"

int main(int argc, char** argv) {
  qel::gui::Application application(argc, argv);
  qel::gui::Application::setApplicationName("qelUDPServer");
  qel::gui::Application::setApplicationVersion(QEL_VERSION);
  qel::gui::MainThreadPump pump(application);
  auto FRMUDPServer = std::make_unique<TFRMUDPServer>();
  FRMUDPServer->show();
  const int result = application.exec();
  // The relay goes first, so the server's last stop line is dropped; then the window.
  qel::ReleaseSyncMessages();
  FRMUDPServer.reset();
  return result;
}
