// A text file that entries are appended to: opened for each entry and closed again, exclusive
// for writing while open, one byte per character (characters above 255 become '?').
//
// Not thread-safe on its own: the owner serialises Open/Write/Close (see TqelIdLogFileBase).
#pragma once

#include <string>

#include "qelExport.h"

namespace qel {

/// A traffic log file: one time-stamped line per entry, appended. Not locked: its owner serialises
/// the calls (TqelIdLogFileBase does). Raises EIdException (Errc::LogFile) when the file cannot be
/// opened or written.
class QEL_EXPORT LogFileWriter {
 public:
  LogFileWriter() = default;
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;
  virtual ~LogFileWriter();

  /// The file written to.
  const std::string& Filename() const { return filename_; }
  /// Fails while the file is open.
  void SetFilename(const std::string& value);
  /// True while the file is open.
  bool Opened() const { return fd_ >= 0; }

  /// Opens (creating when missing) for appending; fails when another writer holds it.
  void Open();
  /// Closes the file; does nothing when it is closed.
  void Close();

  /// "Sent <date time>: <text>\r\n" and "Recv <date time>: <text>\r\n".
  void LogSentData(const std::string& text);
  /// Appends a line for data received (raises EIdException on a write error).
  void LogReceivedData(const std::string& text);

  /// Today's date and time as entries show it: short date, a space, long time (no time at
  /// exactly midnight), in the process's locale.
  static std::string DateTimeText();

 protected:
  /// Writes the text one byte per character; nothing when no file is open.
  virtual void LogWriteString(const std::string& text);

 private:
  [[noreturn]] void RaiseFileError(const char* what, int error) const;

  std::string filename_;
  int fd_ = -1;
};

}  // namespace qel
