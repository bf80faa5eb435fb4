/* xclient: a plain loopback TCP client that times one request frame's exchange with each of
 * several servers in turn. An exchange opens a connection to 127.0.0.1:PORT, writes the whole
 * request frame (a file of bytes), reads the reply frame's 8-byte header and its payload into a
 * buffer allocated and touched once, and closes; it is timed from before the connection to
 * after the close. Rounds take the ports in turn, each exchange followed by a pause.
 *
 * Prints one line per port: "port P median_us U mib_s M rounds N reply_bytes B" (MiB/s of
 * request plus reply frame bytes over the median exchange; B the reply's payload size), then, for every port after the first,
 * "ratio P/FIRST R": the throughput of P over that of the first port.
 *
 * Usage: xclient --request FILE [--rounds N] [--pause-us U] [--cpus LIST] PORT [PORT ...] */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "xwire.h"

#define MAX_PORTS 8

static void usage(int code) {
  printf("usage: xclient --request FILE [--rounds N] [--pause-us U] [--cpus LIST] PORT [PORT ...]\n"
         "  --request   file holding the whole request frame (header and payload)\n"
         "  --rounds    timed exchanges per port (default 40)\n"
         "  --pause-us  pause after every exchange in microseconds (default 20000)\n"
         "  --cpus      CPUs to run on, e.g. 0-13 (default: anywhere)\n");
  exit(code);
}

static char* read_file(const char* path, size_t* size) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  char* data = NULL;
  long length = -1;
  if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) >= 0 &&
      fseek(file, 0, SEEK_SET) == 0 && (data = malloc((size_t)length + 1)) != NULL) {
    *size = fread(data, 1, (size_t)length, file);
    if (*size != (size_t)length) {
      free(data);
      data = NULL;
    }
  }
  fclose(file);
  return data;
}

/* One exchange; its reply payload size, or -1 on failure. */
static long long exchange(int port, const char* request, size_t request_size, char** buffer,
                          size_t* capacity) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((uint16_t)port);
  long long size = -1;
  const int one = 1;
  char header[XWIRE_HEADER];
  if (connect(fd, (struct sockaddr*)&address, sizeof address) == 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
      xwire_write_all(fd, request, request_size) == 0 &&
      xwire_read_all(fd, header, sizeof header) == 0) {
    size = xwire_parse_header(header);
    if (size >= 0 && (size_t)size > *capacity) {
      *capacity = (size_t)size;
      *buffer = realloc(*buffer, *capacity);
      memset(*buffer, 0, *capacity);  /* touched once, so later reads take no page faults */
    }
    if (size > 0 && (*buffer == NULL || xwire_read_all(fd, *buffer, (size_t)size) != 0)) {
      size = -1;
    }
  }
  close(fd);
  return size;
}

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  const char* request_path = NULL;
  const char* cpus = NULL;
  int rounds = 40, pause_us = 20000, ports[MAX_PORTS], port_count = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) usage(0);
    if (argv[i][0] == '-' && i + 1 >= argc) usage(2);
    if (strcmp(argv[i], "--request") == 0) request_path = argv[++i];
    else if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--pause-us") == 0) pause_us = atoi(argv[++i]);
    else if (strcmp(argv[i], "--cpus") == 0) cpus = argv[++i];
    else if (argv[i][0] != '-' && port_count < MAX_PORTS) ports[port_count++] = atoi(argv[i]);
    else usage(2);
  }
  if (request_path == NULL || port_count == 0 || rounds < 1 || pause_us < 0) usage(2);
  if (xwire_pin(cpus) != 0) {
    perror("xclient: cpus");
    return 1;
  }
  size_t request_size = 0;
  char* request = read_file(request_path, &request_size);
  if (request == NULL || request_size < XWIRE_HEADER) {
    fprintf(stderr, "xclient: cannot read the request frame %s\n", request_path);
    return 1;
  }
  size_t capacity = 0;
  char* buffer = NULL;
  long long reply[MAX_PORTS];
  double* seconds = malloc(sizeof(double) * (size_t)rounds * (size_t)port_count);
  /* One untimed exchange each: first connections, the reply buffer. */
  for (int p = 0; p < port_count; ++p) {
    reply[p] = exchange(ports[p], request, request_size, &buffer, &capacity);
    if (reply[p] < 0) {
      fprintf(stderr, "xclient: no answer from port %d\n", ports[p]);
      return 1;
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (int p = 0; p < port_count; ++p) {
      const double start = xwire_now();
      const long long got = exchange(ports[p], request, request_size, &buffer, &capacity);
      seconds[p * rounds + r] = xwire_now() - start;
      if (got != reply[p]) {
        fprintf(stderr, "xclient: exchange with port %d failed\n", ports[p]);
        return 1;
      }
      if (pause_us > 0) usleep((useconds_t)pause_us);
    }
  }
  double mib_s[MAX_PORTS];
  for (int p = 0; p < port_count; ++p) {
    qsort(seconds + p * rounds, (size_t)rounds, sizeof(double), compare);
    const double median = seconds[p * rounds + rounds / 2];
    const double bytes = (double)request_size + XWIRE_HEADER + (double)reply[p];
    mib_s[p] = bytes / 1048576.0 / median;
    printf("port %d median_us %.1f mib_s %.1f rounds %d reply_bytes %lld\n", ports[p],
           median * 1e6, mib_s[p], rounds, reply[p]);
  }
  for (int p = 1; p < port_count; ++p) {
    printf("ratio %d/%d %.3f\n", ports[p], ports[0], mib_s[p] / mib_s[0]);
  }
  return 0;
}
