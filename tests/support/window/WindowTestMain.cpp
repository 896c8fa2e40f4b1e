// The main of every window test: Qt's application and the main-thread pump the windows rely on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "GuiSupport.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Window tests need no display; QT_QPA_PLATFORM set by the caller wins.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  qel::gui::Application application(argc, argv);
  qel::gui::MainThreadPump pump(application);
  return RUN_ALL_TESTS();
}
