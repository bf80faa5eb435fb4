// Preloaded into a server (LD_PRELOAD) by the tests: open(2) refuses to make unnamed files
// (O_TMPFILE) as a file system without them does, with EOPNOTSUPP, so that the tests see how the
// server stores grids on such a file system. Every other open goes through unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);

// The mode argument, present when the flags make a file.
#define MODE_OF(flags, last)                                   \
  mode_t mode = 0;                                             \
  if ((flags) & (O_CREAT | __O_TMPFILE)) {                     \
    va_list args;                                              \
    va_start(args, last);                                      \
    mode = (mode_t)va_arg(args, int);                          \
    va_end(args);                                              \
  }

static int Unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

#define OPEN(name)                                                        \
  int name(const char* path, int flags, ...) {                            \
    MODE_OF(flags, flags);                                                \
    if (Unnamed(flags)) {                                                 \
      errno = EOPNOTSUPP;                                                 \
      return -1;                                                          \
    }                                                                     \
    static OpenFn next;                                                   \
    if (next == NULL) next = (OpenFn)dlsym(RTLD_NEXT, #name);             \
    return next(path, flags, mode);                                       \
  }

#define OPENAT(name)                                                      \
  int name(int dir, const char* path, int flags, ...) {                   \
    MODE_OF(flags, flags);                                                \
    if (Unnamed(flags)) {                                                 \
      errno = EOPNOTSUPP;                                                 \
      return -1;                                                          \
    }                                                                     \
    static OpenAtFn next;                                                 \
    if (next == NULL) next = (OpenAtFn)dlsym(RTLD_NEXT, #name);           \
    return next(dir, path, flags, mode);                                  \
  }

OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
