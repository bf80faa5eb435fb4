/*
 * Turns payload lengths into fixed-width hex headers and back, moves whole buffers over
 * descriptors despite partial transfers, reads a clock and sets CPU affinity. The functions share
 * no state; failures come back as -1. The macro must precede the includes for sched.h to declare
 * the affinity calls.
 */
#define _GNU_SOURCE
#include "xwire.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

void xwire_format_header(size_t size, char* out) {
  static const char digits[] = "0123456789abcdef";
  int i = XWIRE_HEADER;
  memset(out, ' ', XWIRE_HEADER);
  /* Digits fill from the right, so 300 becomes five blanks and "12c"; do-while gives zero its one
     "0". */
  do {
    out[--i] = digits[size % 16];
    size /= 16;
  } while (size > 0 && i > 0);
}

long long xwire_parse_header(const char* header) {
  int i = 0;
  long long value = 0;
  while (i < XWIRE_HEADER && header[i] == ' ') ++i;
  if (i == XWIRE_HEADER) return -1;
  for (; i < XWIRE_HEADER; ++i) {
    const char c = header[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -1;
    /* Eight digits reach at most 0xffffffff, so value never turns negative and -1 stays free for
       failure. */
    value = value * 16 + digit;
  }
  return value;
}

int xwire_read_all(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n > 0) {
      data += n;
      size -= (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      /* A return of 0 means the stream ended early, which fails like an error. */
      return -1;
    }
  }
  return 0;
}

int xwire_write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return -1;
    }
  }
  return 0;
}

double xwire_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int xwire_pin(const char* list) {
  cpu_set_t set;
  const char* p = list;
  if (list == NULL || *list == '\0') return 0;
  CPU_ZERO(&set);
  while (*p) {
    char* end;
    const long first = strtol(p, &end, 10);
    long last = first;
    /* The range check keeps CPU_SET inside the set; end == p means no digits were found. */
    if (end == p || first < 0 || first >= CPU_SETSIZE) return -1;
    p = end;
    if (*p == '-') {
      last = strtol(p + 1, &end, 10);
      if (end == p + 1 || last < first || last >= CPU_SETSIZE) return -1;
      p = end;
    }
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET((int)cpu, &set);
    if (*p == ',') ++p;
    else if (*p != '\0') return -1;
  }
  return sched_setaffinity(0, sizeof set, &set);
}
