/* Reference: N threads, each with a socket of its own on one 127.0.0.1 port (SO_REUSEPORT),
   each a batching echo (up to 64 datagrams per recvmmsg/sendmmsg), 4 MiB receive buffers.
   c_reuseport_echo N [PORT]: prints the bound port. */
#define _GNU_SOURCE
#include <pthread.h>

#include "echo_common.h"

enum { kMaxThreads = 64 };

static void* echo(void* argument) {
  mmsg_echo_loop((int)(long)argument);
  return NULL;
}

int main(int argc, char** argv) {
  int threads = argc > 1 ? atoi(argv[1]) : 1;
  if (threads < 1 || threads > kMaxThreads) threads = 1;
  const int first = open_echo_socket((unsigned short)(argc > 2 ? atoi(argv[2]) : 0), 1);
  int fds[kMaxThreads] = {first};
  const unsigned short port = echo_port(first);
  for (int i = 1; i < threads; ++i) fds[i] = open_echo_socket(port, 1);
  print_echo_port(port);
  pthread_t ids[kMaxThreads];
  for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, echo, (void*)(long)fds[i]);
  pthread_join(ids[0], NULL);
  return 0;
}
