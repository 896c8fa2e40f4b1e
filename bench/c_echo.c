/* Reference: the plainest UDP echo, one blocking recvfrom/sendto per datagram. */
#include "echo_common.h"

int main(int argc, char** argv) {
  const int fd = bind_echo_socket(argc, argv);
  char buffer[8192];
  for (;;) {
    struct sockaddr_storage from;
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, (struct sockaddr*)&from, &length);
    if (n < 0) continue;
    sendto(fd, buffer, (size_t)n, 0, (struct sockaddr*)&from, length);
  }
}
