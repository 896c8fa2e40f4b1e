// The main of every window test: Qt's application and the main-thread pump the windows rely on.
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

#include "GuiSupport.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Window tests need no display; QT_QPA_PLATFORM set by the caller wins.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The windows look for their files in the current folder and keep what they remember in the
  // user's configuration folder: an empty folder for each, as on a first run from the desktop,
  // and never the real user's.
  QTemporaryDir home;
  if (!home.isValid() || !QDir().mkdir(home.path() + "/config") || !QDir::setCurrent(home.path())) return 1;
  setenv("XDG_CONFIG_HOME", (home.path() + "/config").toStdString().c_str(), 1);
  qel::gui::Application application(argc, argv);
  qel::gui::MainThreadPump pump(application);
  return RUN_ALL_TESTS();
}
