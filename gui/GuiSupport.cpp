#include "GuiSupport.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QString>

#include <mutex>

#include "Conversions.h"
#include "Exception.h"
#include "MainThreadQueue.h"

namespace qel::gui {

namespace {

void ShowErrorBox(const std::string& message) {
  QMessageBox::critical(QApplication::activeWindow(), QCoreApplication::applicationName(),
                        QString::fromStdString(message));
}

// GUI thread only, like the handlers that raise into it.
ExceptionHandler& CurrentHandler() {
  static ExceptionHandler handler = ShowErrorBox;
  return handler;
}

}  // namespace

void SetExceptionHandler(ExceptionHandler handler) {
  CurrentHandler() = handler ? std::move(handler) : ExceptionHandler(ShowErrorBox);
}

void HandleException(const std::string& message) {
  // A copy: the handler may replace itself.
  const ExceptionHandler handler = CurrentHandler();
  handler(message);
}

void HandleCurrentException() { HandleException(CurrentException()->Message()); }

bool IsPortText(const std::string& text) {
  try {
    StrToPort(text);
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

void RunGuarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    HandleCurrentException();
  }
}

void RunPendingCalls() {
  // CheckSynchronize stops at a call that throws and leaves the later ones pending.
  for (;;) {
    try {
      MainThread::CheckSynchronize();
      return;
    } catch (...) {
      HandleCurrentException();
    }
  }
}

struct MainThreadPump::Target {
  std::mutex mutex;
  QCoreApplication* application = nullptr;  // null once the pump is gone
};

MainThreadPump::MainThreadPump(QCoreApplication& application) : target_(std::make_shared<Target>()) {
  target_->application = &application;
  MainThread::SetWakeHook([target = target_] {
    std::lock_guard lock(target->mutex);
    if (target->application) {
      QMetaObject::invokeMethod(target->application, &RunPendingCalls, Qt::QueuedConnection);
    }
  });
  // Calls queued before the hook existed.
  QMetaObject::invokeMethod(&application, &RunPendingCalls, Qt::QueuedConnection);
}

MainThreadPump::~MainThreadPump() {
  MainThread::SetWakeHook(nullptr);
  // A worker may still hold a copy of the hook: it finds no application after this.
  std::lock_guard lock(target_->mutex);
  target_->application = nullptr;
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    HandleCurrentException();
    return false;
  }
}

}  // namespace qel::gui
