// The traffic log objects: a log-file writer with a lock, so that one entry's open, write and
// close never interleave with another's. Any thread may write entries.
#pragma once

#include <string>

#include "LogFileWriter.h"
#include "Velmora_Classes_SyncObjs.h"
#include "qelExport.h"

namespace qel {

/// The traffic log of a component: a LogFileWriter that several threads write under one lock.
class QEL_EXPORT TqelIdLogFileBase : public LogFileWriter {
 public:
  /// Takes the log's lock (re-entrant).
  void EnterCS() { cs_.Acquire(); }
  /// Releases it.
  void LeaveCS() { cs_.Release(); }
  /// Logs data sent.
  void LogSendString(const std::string& aText) { LogSentData(aText); }
  /// Logs data received.
  void LogRecvString(const std::string& aText) { LogReceivedData(aText); }
  /// Logs data sent, decoded.
  void LogSendDecodedString(const std::string& aText) { LogSentData(aText); }
  /// Logs data received, decoded.
  void LogRecvDecodedString(const std::string& aText) { LogReceivedData(aText); }
  /// Sets the file name under the lock, so it never changes while an entry is written.
  void SetFilenameLocked(const std::string& value);
  /// One whole entry: lock, open, write, close (also on failure), unlock.
  void WriteEntry(bool sent, const std::string& aText);

 protected:
  void LogWriteString(const std::string& text) override;

 private:
  TqelCriticalSection cs_;
};

class QEL_EXPORT TqelIdLogFileClient : public TqelIdLogFileBase {};
class QEL_EXPORT TqelIdUDPLogFile : public TqelIdLogFileBase {};

}  // namespace qel
