/*
 * Serialises writes to a shared traffic log by holding one lock across each entry's open, write
 * and close.
 */
#include "qelSocket_Classes_Indy.h"

#include <mutex>

namespace qel {

void TqelIdLogFileBase::SetFilenameLocked(const std::string& value) {
  std::lock_guard lock(cs_);
  if (Filename() != value) SetFilename(value);
}

void TqelIdLogFileBase::WriteEntry(bool sent, const std::string& aText) {
  std::lock_guard lock(cs_);
  // Declared after lock and so destroyed before it: the file is closed while the lock is still
  // held.
  struct CloseAlways {
    LogFileWriter& file;
    ~CloseAlways() { file.Close(); }
  } closeAlways{*this};
  Open();
  if (sent)
    LogSendString(aText);
  else
    LogRecvString(aText);
}

void TqelIdLogFileBase::LogWriteString(const std::string& text) {
  std::lock_guard lock(cs_);
  LogFileWriter::LogWriteString(text);
}

}  // namespace qel
