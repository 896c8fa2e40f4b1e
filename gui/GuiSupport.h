// Support shared by the program windows: the main-thread queue driven by Qt's event loop, and the
// default handler for an exception that leaves a window handler.
//
// Everything here is for the GUI thread, except the wake hook that MainThreadPump installs, which
// any thread may trigger.
#pragma once

#include <QApplication>

#include <functional>
#include <memory>
#include <string>

namespace qel::gui {

// Shows the message of an exception that no handler caught. The default shows an error box.
using ExceptionHandler = std::function<void(const std::string& message)>;

// Replaces the default handler (tests capture the message); an empty handler restores the box.
void SetExceptionHandler(ExceptionHandler handler);
// Hands the message to the current handler.
void HandleException(const std::string& message);
// Hands the exception in flight to the current handler. Call inside a catch block.
void HandleCurrentException();

// Whether a port typed in a window is one (qel::StrToPort accepts it).
bool IsPortText(const std::string& text);

// Runs a window handler; whatever it throws goes to the exception handler instead of into Qt.
void RunGuarded(const std::function<void()>& handler);

// Runs the pending main-thread calls; one that throws goes to the exception handler and the rest
// still run.
void RunPendingCalls();

// While it lives, every call queued for the main thread makes the application's event loop run
// RunPendingCalls soon. Create it after the application object and before any component.
class MainThreadPump {
 public:
  explicit MainThreadPump(QCoreApplication& application);
  ~MainThreadPump();
  MainThreadPump(const MainThreadPump&) = delete;
  MainThreadPump& operator=(const MainThreadPump&) = delete;

 private:
  struct Target;
  // Shared with the installed hook, which a worker thread may be calling while we go away.
  std::shared_ptr<Target> target_;
};

// The application object of the programs: an exception that escapes an event handler goes to the
// exception handler instead of ending the program.
class Application : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace qel::gui
