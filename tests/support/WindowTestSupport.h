// Helpers for the window tests: bounded waits that keep Qt's event loop running, and memo lines.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QTest>

#include <chrono>
#include <functional>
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

}  // namespace qel::test
