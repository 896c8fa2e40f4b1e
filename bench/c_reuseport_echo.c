/* Reference: N threads, each with a socket of its own on one 127.0.0.1 port (SO_REUSEPORT),
   each a batching echo (up to 64 datagrams per recvmmsg/sendmmsg), 4 MiB receive buffers.
   c_reuseport_echo N [PORT]: prints the bound port. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kBatch = 64, kSize = 2048, kMaxThreads = 64 };

static int open_socket(unsigned short port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1, size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  struct sockaddr_in local = {0};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(port);
  if (fd < 0 || bind(fd, (struct sockaddr*)&local, sizeof local) != 0) { perror("bind"); exit(1); }
  return fd;
}

static void* echo(void* argument) {
  const int fd = (int)(long)argument;
  static __thread char buffers[kBatch][kSize];
  static __thread struct sockaddr_storage from[kBatch];
  static __thread struct iovec iov[kBatch];
  static __thread struct mmsghdr messages[kBatch];
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i].iov_base = buffers[i];
      iov[i].iov_len = kSize;
      memset(&messages[i].msg_hdr, 0, sizeof messages[i].msg_hdr);
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int n = recvmmsg(fd, messages, kBatch, MSG_WAITFORONE, NULL);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) iov[i].iov_len = messages[i].msg_len;
    for (int sent = 0; sent < n;) {
      const int r = sendmmsg(fd, messages + sent, (unsigned)(n - sent), 0);
      if (r <= 0) break;
      sent += r;
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  int threads = argc > 1 ? atoi(argv[1]) : 1;
  if (threads < 1 || threads > kMaxThreads) threads = 1;
  const int first = open_socket((unsigned short)(argc > 2 ? atoi(argv[2]) : 0));
  struct sockaddr_in local;
  socklen_t length = sizeof local;
  getsockname(first, (struct sockaddr*)&local, &length);
  const unsigned short port = ntohs(local.sin_port);
  int fds[kMaxThreads] = {first};
  for (int i = 1; i < threads; ++i) fds[i] = open_socket(port);
  printf("%u\n", port);
  fflush(stdout);
  pthread_t ids[kMaxThreads];
  for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, echo, (void*)(long)fds[i]);
  pthread_join(ids[0], NULL);
  return 0;
}
