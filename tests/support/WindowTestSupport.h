// Helpers for the window tests: bounded waits that keep Qt's event loop running, and memo lines.
#pragma once

#include <QPlainTextEdit>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

// Runs the event loop until condition() holds or the generous time-out passes.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QTest::qWait(5);
  }
  return true;
}

// A memo's text, one entry per line; none for an empty memo.
inline std::vector<std::string> Lines(const QPlainTextEdit* memo) {
  const QString text = memo->toPlainText();
  std::vector<std::string> lines;
  if (text.isEmpty()) return lines;
  for (const QString& line : text.split('\n')) lines.push_back(line.toStdString());
  return lines;
}

// A fresh, empty configuration folder ($XDG_CONFIG_HOME) while it lives: what the windows
// remember and the certificate the server makes go there, and no test sees another's. Create it
// before the windows.
class TemporaryUserFolder {
 public:
  TemporaryUserFolder() {
    if (const char* previous = std::getenv("XDG_CONFIG_HOME")) previous_ = previous;
    setenv("XDG_CONFIG_HOME", dir_.path().toStdString().c_str(), 1);
  }
  ~TemporaryUserFolder() {
    if (previous_) {
      setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }
  TemporaryUserFolder(const TemporaryUserFolder&) = delete;
  TemporaryUserFolder& operator=(const TemporaryUserFolder&) = delete;

  // The folder of the programs' files in it, as the windows name it.
  std::string QelFolder() const { return dir_.path().toStdString() + "/qel"; }
  // Sets what a program (qelUDPClient, qelUDPServer) remembers, as if an earlier run had kept it.
  void Remember(const QString& program, const QString& key, const QVariant& value) const {
    QSettings(QString::fromStdString(QelFolder()) + "/" + program + ".conf", QSettings::IniFormat)
        .setValue(key, value);
  }

 private:
  QTemporaryDir dir_;
  std::optional<std::string> previous_;
};

}  // namespace qel::test
