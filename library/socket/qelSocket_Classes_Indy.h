// The traffic log objects: a log-file writer with a lock, so that one entry's open, write and
// close never interleave with another's. Any thread may write entries.
#pragma once

#include <string>

#include "LogFileWriter.h"
#include "Velmora_Classes_SyncObjs.h"
#include "qelExport.h"

namespace qel {

class QEL_EXPORT TqelIdLogFileBase : public LogFileWriter {
 public:
  void EnterCS() { cs_.Acquire(); }
  void LeaveCS() { cs_.Release(); }
  void LogSendString(const std::string& aText) { LogSentData(aText); }
  void LogRecvString(const std::string& aText) { LogReceivedData(aText); }
  void LogSendDecodedString(const std::string& aText) { LogSentData(aText); }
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
