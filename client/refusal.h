#pragma once
// What the server's error codes mean, in words, for the messages of client programs (the
// `corvane` program, the GDAL driver): one table, looked up by the request and the code.

#include <cstdint>
#include <string>

namespace vantrel {

// What the grid-naming members of a request were, to name them in messages.
struct RefusalSubject {
  std::string grid;  // the grid (or, for GridCopy, the source) the request names; may be empty
  std::string dst;   // GridCopy's destination
  bool folder = false;  // GridList: `grid` is a folder (empty: the server's root folder)
};

// The text for a server's error code on a request of `action` about `subject`, for instance
// "grid 'terain' not found under the server's root (ErrGridCannotFind)".
std::string RefusalText(int32_t action, int32_t code, const RefusalSubject& subject);

// The code's name without its padding ("ErrGridCannotFind").
std::string ErrorText(int32_t code);

}  // namespace vantrel
