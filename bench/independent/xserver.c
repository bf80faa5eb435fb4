/* xserver: a plain loopback TCP server. Per connection it reads one request frame (an 8-byte
 * header, then the payload it announces), writes one reply frame of a given payload size from
 * a buffer filled once at start, and closes; one connection at a time. It prints its port on
 * the first line of standard output and stops after --lifetime seconds.
 *
 * Usage: xserver --reply-bytes N [--port P] [--cpus LIST] [--lifetime S] */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "xwire.h"

static void usage(int code) {
  printf("usage: xserver --reply-bytes N [--port P] [--cpus LIST] [--lifetime S]\n"
         "  --reply-bytes  payload bytes of every reply frame (after its 8-byte header)\n"
         "  --port         port on 127.0.0.1 (default: one the kernel picks)\n"
         "  --cpus         CPUs to run on, e.g. 14 or 0-13 (default: anywhere)\n"
         "  --lifetime     seconds before the server stops (default 600)\n");
  exit(code);
}

int main(int argc, char** argv) {
  long long reply_bytes = -1;
  int port = 0, lifetime = 600;
  const char* cpus = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) usage(0);
    if (i + 1 >= argc) usage(2);
    if (strcmp(argv[i], "--reply-bytes") == 0) reply_bytes = atoll(argv[++i]);
    else if (strcmp(argv[i], "--port") == 0) port = atoi(argv[++i]);
    else if (strcmp(argv[i], "--cpus") == 0) cpus = argv[++i];
    else if (strcmp(argv[i], "--lifetime") == 0) lifetime = atoi(argv[++i]);
    else usage(2);
  }
  if (reply_bytes < 0 || reply_bytes > 0xffffffffLL || lifetime <= 0) usage(2);
  if (xwire_pin(cpus) != 0) {
    perror("xserver: cpus");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  alarm((unsigned)lifetime);  /* the default action of SIGALRM ends the process */

  const size_t reply_size = XWIRE_HEADER + (size_t)reply_bytes;
  char* reply = malloc(reply_size);
  if (reply == NULL) return 1;
  xwire_format_header((size_t)reply_bytes, reply);
  for (size_t i = XWIRE_HEADER; i < reply_size; ++i) reply[i] = (char)(i * 7);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((uint16_t)port);
  socklen_t length = sizeof address;
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 128) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
    perror("xserver: listen");
    return 1;
  }
  printf("%d\n", ntohs(address.sin_port));
  fflush(stdout);

  size_t request_capacity = 1 << 16;
  char* request = malloc(request_capacity);
  for (;;) {
    const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char header[XWIRE_HEADER];
    long long size = -1;
    if (xwire_read_all(fd, header, sizeof header) == 0) size = xwire_parse_header(header);
    if (size >= 0 && (size_t)size > request_capacity) {
      request_capacity = (size_t)size;
      request = realloc(request, request_capacity);
    }
    if (size >= 0 && request != NULL && xwire_read_all(fd, request, (size_t)size) == 0) {
      xwire_write_all(fd, reply, reply_size);
    }
    close(fd);
  }
}
