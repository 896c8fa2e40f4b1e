/*
 * Reads and replaces small secret files through POSIX calls, turning problems into exceptions
 * built by the caller's failure function. Reading checks owner and mode on the open descriptor, so
 * the verdict concerns the very file whose bytes were read. Writing fills a neighbour file and
 * renames it over the target.
 */
#include "qelDTLS_PrivateFile.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Exception.h"

namespace qel {

PrivateFileBytes::~PrivateFileBytes() {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::optional<PrivateFileBytes> ReadPrivateFile(const std::string& file, std::size_t maxBytes,
                                                const std::function<Exception(const std::string& what)>& failure) {
  const auto error = [&](const std::string& what) { throw failure(what); };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    error(std::strerror(errno));
  }
  struct stat info {};
  PrivateFileBytes read;
  // At most maxBytes arrive and a longer file is cut without an error, so a caller that must
  // notice excess asks for one byte more than its largest valid size.
  read.bytes.resize(maxBytes);
  const bool stated = ::fstat(fd, &info) == 0;
  const ssize_t got = stated ? ::read(fd, read.bytes.data(), read.bytes.size()) : -1;
  ::close(fd);
  if (!stated || got < 0) error("cannot be read");
  // Whoever may read it holds every key in it.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) error("others may read it (it must have mode 0600)");
  if (info.st_uid != ::geteuid()) error("belongs to another user");
  read.bytes.resize(static_cast<std::size_t>(got));
  return read;
}

void WritePrivateFile(const std::string& file, const std::vector<unsigned char>& bytes,
                      const std::function<Exception(const std::string& what)>& failure) {
  const std::string temporary = file + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw failure(std::strerror(errno));
  // A short write counts as failure, and the sync comes before the rename so that the name never
  // moves to unsynced contents.
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw failure("cannot be written");
  }
}

}  // namespace qel
