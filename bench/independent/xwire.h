/* The little both plain programs share: frame headers (8 characters, the payload length in
 * lower-case hexadecimal, blank-padded on the left), whole reads and writes on a blocking
 * socket, and a monotonic clock. Nothing of the project is used. */
#ifndef XWIRE_H
#define XWIRE_H

#include <stddef.h>
#include <stdint.h>

#define XWIRE_HEADER 8

/* Writes the header for `size` into `out` (8 bytes, no terminator). */
void xwire_format_header(size_t size, char* out);
/* The payload length of an 8-byte header; -1 when it holds no hexadecimal number. */
long long xwire_parse_header(const char* header);
/* Reads exactly `size` bytes; 0 on success, -1 on error or end of stream. */
int xwire_read_all(int fd, char* data, size_t size);
/* Writes exactly `size` bytes; 0 on success, -1 on error. */
int xwire_write_all(int fd, const char* data, size_t size);
/* Seconds on the monotonic clock. */
double xwire_now(void);
/* Restricts the calling process to the CPUs of `list` ("3" or "0-2,5"); 0 on success. An empty
 * or null list leaves the placement alone. */
int xwire_pin(const char* list);

#endif
