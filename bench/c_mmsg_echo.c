/* Reference: a batching UDP echo, up to 64 datagrams per recvmmsg/sendmmsg. */
#define _GNU_SOURCE
#include <string.h>

#include "echo_common.h"

enum { kBatch = 64, kSize = 8192 };

int main(int argc, char** argv) {
  const int fd = bind_echo_socket(argc, argv);
  static char buffers[kBatch][kSize];
  static struct sockaddr_storage from[kBatch];
  static struct iovec iov[kBatch];
  static struct mmsghdr messages[kBatch];
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i].iov_base = buffers[i];
      /* The send step shrinks iov_len to the received length, so each round restores the full 8192
         before receiving. */
      iov[i].iov_len = kSize;
      memset(&messages[i].msg_hdr, 0, sizeof messages[i].msg_hdr);
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    /* Blocks for the first datagram only, then takes what is already queued, so a lone datagram is
       echoed at once. */
    const int n = recvmmsg(fd, messages, kBatch, MSG_WAITFORONE, NULL);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) iov[i].iov_len = messages[i].msg_len;
    /* sendmmsg may send fewer than asked: with n = 10 and r = 6, the next call starts at message 6
       with 4 left. */
    for (int sent = 0; sent < n;) {
      const int r = sendmmsg(fd, messages + sent, (unsigned)(n - sent), 0);
      if (r <= 0) break;
      sent += r;
    }
  }
}
