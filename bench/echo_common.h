/* Shared start-up of the C reference echo servers: bind 127.0.0.1:PORT (0 = ephemeral) and
   print the bound port on stdout, so the runner knows where to send. */
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static int bind_echo_socket(int argc, char** argv) {
  const int port = argc > 1 ? atoi(argv[1]) : 0;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) { perror("socket"); exit(1); }
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  struct sockaddr_in local = {0};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons((unsigned short)port);
  if (bind(fd, (struct sockaddr*)&local, sizeof local) != 0) { perror("bind"); exit(1); }
  socklen_t length = sizeof local;
  getsockname(fd, (struct sockaddr*)&local, &length);
  printf("%u\n", ntohs(local.sin_port));
  fflush(stdout);
  return fd;
}
