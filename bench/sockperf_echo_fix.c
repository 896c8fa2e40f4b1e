/* LD_PRELOAD for the sockperf client only: a plain echo returns sockperf's "from client" flag
   (bit 0 of the big-endian u16 at bytes 8-9 of its 14-byte header) unchanged, and the client
   drops such replies. Clearing it in every received datagram of 14 bytes or more lets the
   client count the echo; the server and the traffic stay untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

static void clear_flag(void* data, ssize_t n) {
  if (n >= 14) ((unsigned char*)data)[9] &= (unsigned char)~1u;
}

static void clear_flag_msg(struct msghdr* msg, ssize_t n) {
  if (n < 14 || msg->msg_iovlen == 0) return;
  if (msg->msg_iov[0].iov_len >= 14) clear_flag(msg->msg_iov[0].iov_base, n);
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen) {
  static ssize_t (*real)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
  if (!real) real = dlsym(RTLD_NEXT, "recvfrom");
  const ssize_t n = real(fd, buf, len, flags, from, fromlen);
  clear_flag(buf, n);
  return n;
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
  static ssize_t (*real)(int, void*, size_t, int);
  if (!real) real = dlsym(RTLD_NEXT, "recv");
  const ssize_t n = real(fd, buf, len, flags);
  clear_flag(buf, n);
  return n;
}

ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  static ssize_t (*real)(int, struct msghdr*, int);
  if (!real) real = dlsym(RTLD_NEXT, "recvmsg");
  const ssize_t n = real(fd, msg, flags);
  clear_flag_msg(msg, n);
  return n;
}

int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int vlen, int flags, struct timespec* timeout) {
  static int (*real)(int, struct mmsghdr*, unsigned int, int, struct timespec*);
  if (!real) real = dlsym(RTLD_NEXT, "recvmmsg");
  const int n = real(fd, msgs, vlen, flags, timeout);
  for (int i = 0; i < n; ++i) clear_flag_msg(&msgs[i].msg_hdr, (ssize_t)msgs[i].msg_len);
  return n;
}
