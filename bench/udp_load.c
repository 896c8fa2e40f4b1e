/* Load generator for the echo scaling rows: FLOWS sockets (each its own source port, so the
   server's SO_REUSEPORT hash spreads them), each keeping WINDOW 64-byte datagrams in flight and
   sending the next one for every echo; a flow that heard nothing for 20 ms is topped up again
   (its datagrams were dropped). Counts echoes for SECONDS after a warm-up of 0.5 s.
   udp_load PORT FLOWS WINDOW SECONDS -> "echoes_per_s sent_per_s" */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxFlows = 256, kBatch = 64, kPayload = 64 };

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 5) { fprintf(stderr, "usage: udp_load PORT FLOWS WINDOW SECONDS\n"); return 2; }
  const int port = atoi(argv[1]);
  int flows = atoi(argv[2]);
  const int window = atoi(argv[3]);
  const double seconds = atof(argv[4]);
  if (flows < 1 || flows > kMaxFlows) flows = 1;
  struct sockaddr_in server = {0};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons((unsigned short)port);
  struct pollfd fds[kMaxFlows];
  double heard[kMaxFlows];
  char payload[kPayload];
  memset(payload, 'x', sizeof payload);
  for (int f = 0; f < flows; ++f) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (fd < 0 || connect(fd, (struct sockaddr*)&server, sizeof server) != 0) { perror("connect"); return 1; }
    fds[f].fd = fd;
    fds[f].events = POLLIN;
    for (int w = 0; w < window; ++w) send(fd, payload, sizeof payload, 0);
    heard[f] = now();
  }
  static char buffers[kBatch][kPayload * 2];
  struct iovec iov[kBatch];
  struct mmsghdr messages[kBatch];
  const double start = now(), counting = start + 0.5, end = counting + seconds;
  long long echoes = 0, sent = 0;
  for (double t = now(); t < end; t = now()) {
    if (poll(fds, (nfds_t)flows, 5) < 0) continue;
    t = now();
    for (int f = 0; f < flows; ++f) {
      int got = 0;
      if (fds[f].revents & POLLIN) {
        for (int i = 0; i < kBatch; ++i) {
          iov[i].iov_base = buffers[i];
          iov[i].iov_len = sizeof buffers[i];
          memset(&messages[i].msg_hdr, 0, sizeof messages[i].msg_hdr);
          messages[i].msg_hdr.msg_iov = &iov[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        got = recvmmsg(fds[f].fd, messages, kBatch, MSG_DONTWAIT, NULL);
        if (got < 0) got = 0;
      }
      int again = got;
      if (got > 0) heard[f] = t;
      else if (t - heard[f] > 0.02) {  // dropped: top the window up again
        again = window;
        heard[f] = t;
      }
      if (t >= counting) echoes += got;
      for (int i = 0; i < again; ++i) {
        iov[i].iov_base = payload;
        iov[i].iov_len = sizeof payload;
        memset(&messages[i].msg_hdr, 0, sizeof messages[i].msg_hdr);
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      for (int done = 0; done < again;) {
        const int r = sendmmsg(fds[f].fd, messages + done, (unsigned)(again - done), 0);
        if (r <= 0) break;
        done += r;
        if (t >= counting) sent += r;
      }
    }
  }
  printf("%.0f %.0f\n", (double)echoes / seconds, (double)sent / seconds);
  return 0;
}
