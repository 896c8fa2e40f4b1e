/*
 * Appends time-stamped entries to a file that is held under an exclusive lock from Open to Close.
 * The descriptor is the whole state: negative means closed, which makes a write do nothing and
 * lets the filename change. System call failures in Open and in writing leave as EIdException with
 * the filename and the system's reason.
 */
#include "LogFileWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "Conversions.h"
#include "Exception.h"

namespace qel {

LogFileWriter::~LogFileWriter() { Close(); }

void LogFileWriter::RaiseFileError(const char* what, int error) const {
  char buffer[256];
  const char* reason = strerror_r(error, buffer, sizeof buffer);
  throw EIdException(std::string(what) + " \"" + filename_ + "\". " + reason, Errc::LogFile, filename_);
}

void LogFileWriter::SetFilename(const std::string& value) {
  if (Opened()) throw EIdException("Unable to set Filename while log file is open.", Errc::LogFile);
  filename_ = value;
}

void LogFileWriter::Open() {
  if (Opened()) return;
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) RaiseFileError("Cannot open file", errno);
  // Deny other writers while this one holds the file.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    RaiseFileError("Cannot open file", error == EWOULDBLOCK ? EBUSY : error);
  }
  // Set after the lock is held, so a failed Open leaves the object closed and can be tried again.
  fd_ = fd;
}

void LogFileWriter::Close() {
  if (fd_ < 0) return;
  ::close(fd_);  // releases the lock as well
  fd_ = -1;
}

std::string LogFileWriter::DateTimeText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  // An entry at 00:00:00.000 shows the date alone, one at 00:00:00.500 also shows the time.
  const bool midnight = local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0 && millis == 0;
  char text[128];
  std::strftime(text, sizeof text, midnight ? "%x" : "%x %X", &local);
  return text;
}

void LogFileWriter::LogSentData(const std::string& text) {
  LogWriteString("Sent " + DateTimeText() + ": " + text + "\r\n");
}

void LogFileWriter::LogReceivedData(const std::string& text) {
  LogWriteString("Recv " + DateTimeText() + ": " + text + "\r\n");
}

void LogFileWriter::LogWriteString(const std::string& text) {
  if (fd_ < 0) return;
  const TqelBytes bytes = RawStringToBytes(text);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal came before anything was written; done is unchanged, so the retry repeats no
      // bytes.
      if (errno == EINTR) continue;
      RaiseFileError("Cannot write to file", errno);
    }
    // write may take less than asked: if 60 of 100 bytes go out, the next pass sends the other 40.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace qel
