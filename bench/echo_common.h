/* Shared parts of the C reference echo servers: bind 127.0.0.1:PORT (0 = ephemeral) and print
   the bound port on stdout, so the runner knows where to send; the batching echo loop. */
#pragma once
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* recvmmsg, sendmmsg */
#endif
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* A socket on 127.0.0.1:port with a 4 MiB receive buffer; with reuse_port, one of several on
   that port (SO_REUSEPORT). */
static inline int open_echo_socket(unsigned short port, int reuse_port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) { perror("socket"); exit(1); }
  const int on = 1, size = 4 << 20;
  if (reuse_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  struct sockaddr_in local = {0};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(port);
  if (bind(fd, (struct sockaddr*)&local, sizeof local) != 0) { perror("bind"); exit(1); }
  return fd;
}

/* The port the socket is bound to. */
static inline unsigned short echo_port(int fd) {
  struct sockaddr_in local = {0};
  socklen_t length = sizeof local;
  getsockname(fd, (struct sockaddr*)&local, &length);
  return ntohs(local.sin_port);
}

/* Tells the runner where to send, once the sockets are ready. */
static inline void print_echo_port(unsigned short port) {
  printf("%u\n", port);
  fflush(stdout);
}

static inline int bind_echo_socket(int argc, char** argv) {
  const int fd = open_echo_socket((unsigned short)(argc > 1 ? atoi(argv[1]) : 0), 0);
  print_echo_port(echo_port(fd));
  return fd;
}

/* Echoes what fd receives for ever, up to 64 datagrams per recvmmsg/sendmmsg; buffers of the
   calling thread's own, so several threads may run it on sockets of their own. */
enum { kEchoBatch = 64, kEchoDatagram = 8192 };
static inline void mmsg_echo_loop(int fd) {
  static __thread char buffers[kEchoBatch][kEchoDatagram];
  static __thread struct sockaddr_storage from[kEchoBatch];
  static __thread struct iovec iov[kEchoBatch];
  static __thread struct mmsghdr messages[kEchoBatch];
  for (;;) {
    for (int i = 0; i < kEchoBatch; ++i) {
      iov[i].iov_base = buffers[i];
      iov[i].iov_len = kEchoDatagram;
      memset(&messages[i].msg_hdr, 0, sizeof messages[i].msg_hdr);
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int n = recvmmsg(fd, messages, kEchoBatch, MSG_WAITFORONE, NULL);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) iov[i].iov_len = messages[i].msg_len;
    for (int sent = 0; sent < n;) {
      const int r = sendmmsg(fd, messages + sent, (unsigned)(n - sent), 0);
      if (r <= 0) break;
      sent += r;
    }
  }
}
