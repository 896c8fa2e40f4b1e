#include "qelDTLS_KeyLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "Exception.h"
#include "qelDTLS_Credentials.h"

namespace qel {

namespace {

// One open key log file, owned by the contexts it is installed in.
struct KeyLogFile {
  explicit KeyLogFile(int handle) : fd(handle) {}
  ~KeyLogFile() { ::close(fd); }
  KeyLogFile(const KeyLogFile&) = delete;
  KeyLogFile& operator=(const KeyLogFile&) = delete;
  std::mutex mutex;  // one line at a time
  const int fd;
};

void FreeKeyLog(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  std::unique_ptr<KeyLogFile> owned(static_cast<KeyLogFile*>(pointer));
}

int KeyLogIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeKeyLog);
  return index;
}

void WriteKeyLogLine(const SSL* ssl, const char* line) {
  auto* file = static_cast<KeyLogFile*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), KeyLogIndex()));
  if (file == nullptr) return;
  std::string text = line;
  text += '\n';
  std::lock_guard lock(file->mutex);
  // O_APPEND writes of one line land whole; a failed write loses that line only.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(file->fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void InstallKeyLog(SSL_CTX* context, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    const int error = errno;
    Exception e("DTLS_error: Key log file cannot be opened! " + FileNameText(path) + " " + std::strerror(error) + ".",
                Errc::LogFile, path);
    e.SetSystemError(error);
    throw e;
  }
  auto file = std::make_unique<KeyLogFile>(fd);
  // The context owns it from here on (FreeKeyLog).
  if (SSL_CTX_set_ex_data(context, KeyLogIndex(), file.get()) == 1) {
    file.release();
  } else {
    throw Exception("DTLS_error: Key log file cannot be opened! " + FileNameText(path) + " (no room in the context).",
                    Errc::LogFile, path);
  }
  SSL_CTX_set_keylog_callback(context, WriteKeyLogLine);
}

}  // namespace qel
