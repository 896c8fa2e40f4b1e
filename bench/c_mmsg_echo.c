/* Reference: a batching UDP echo, up to 64 datagrams per recvmmsg/sendmmsg. */
#define _GNU_SOURCE
#include "echo_common.h"

int main(int argc, char** argv) {
  mmsg_echo_loop(bind_echo_socket(argc, argv));
}
