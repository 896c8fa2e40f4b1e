// The client program: one window over one UDP client component.
#include "FUDP_Client.h"
#include "GuiSupport.h"

int main(int argc, char** argv) {
  qel::gui::Application application(argc, argv);
  qel::gui::Application::setApplicationName("qelUDPClient");
  qel::gui::Application::setApplicationVersion(QEL_VERSION);
  qel::gui::MainThreadPump pump(application);
  TFRMUDP_Client window;
  window.show();
  return application.exec();
}
