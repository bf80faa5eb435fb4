// What the server's error codes mean, as one table, for the messages of every client program.
#include "client/refusal.h"

#include "protocol/packet.h"

namespace vantrel {

// The name comes back padded with spaces; they are stripped so that it can stand inside
// parentheses in a message.
std::string ErrorText(int32_t code) {
  std::string name = ErrorCodeName(code);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

namespace {

// Stands in the action column of rows that fit every request. A caller passing this value itself
// would match only those general rows.
constexpr int32_t kAnyAction = -1;

// What a code means. `{what}` is the request's subject ("grid 'terrain'", "folder 'sub'", "the
// request"), `{src}` and `{dst}` the grids of a copy. Rows for one action come before the row
// for any action; the first match is used.
struct Meaning {
  int32_t code;
  int32_t action;
  const char* text;
};

// A new row for one action must go above the general row of the same code, or it is never reached.
// ErrGridCannotFind shows this: a GridCopy gets the text naming the source, a GridList the folder
// text, and other actions the general one. `{dst}` belongs only in GridCopy rows, as other
// requests have no destination to fill in.
const Meaning kMeanings[] = {
    {ErrGridNoAccessWindow, AccWndSet,
     "cannot set the access window from {what}: it is not found under the server's root, or "
     "cannot be read"},
    {ErrGridNoAccessWindow, AccWndGet,
     "the server has no access window yet; set one with 'corvane window set GRID' or "
     "'corvane window make ROWS COLS XLL YLL CELLSIZE'"},
    {ErrGridCannotFind, GridCopy, "grid '{src}' not found under the server's root"},
    {ErrGridAlreadyExists, GridCopy, "grid '{dst}' already exists"},
    {ErrGridCannotCopy, GridCopy, "grid '{src}' cannot be copied to '{dst}'"},
    {ErrGridCannotFind, GridList, "{what} not found under the server's root, or not a folder"},
    {ErrUnknown, kAnyAction, "{what} failed with an unexpected error on the server"},
    {ErrPackVersion, kAnyAction, "the server speaks another protocol version than this client"},
    {ErrPackFunction, kAnyAction, "the server does not know this request"},
    {ErrPackNull, kAnyAction, "the server received an empty request"},
    {ErrPackMalformed, kAnyAction, "the server could not make sense of the request"},
    {ErrGridIOException, kAnyAction, "{what}: the server's raster library failed"},
    {ErrGridCannotFind, kAnyAction, "{what} not found under the server's root"},
    {ErrGridCannotOpen, kAnyAction, "{what} exists but the server cannot open it"},
    {ErrGridCannotRead, kAnyAction, "{what} cannot be read by the server"},
    {ErrGridCannotCreate, kAnyAction,
     "{what} cannot be created (outside the server's root, or its folder cannot be made)"},
    {ErrGridCannotWrite, kAnyAction, "{what} cannot be written by the server"},
    {ErrGridMemAlloc, kAnyAction, "{what} needs more memory than the server can give"},
    {ErrGridNoAccessWindow, kAnyAction,
     "{what} cannot be used before the server has an access window; set one with 'corvane "
     "window set GRID' or 'corvane window make ROWS COLS XLL YLL CELLSIZE'"},
    {ErrGridAccessWindowExists, kAnyAction,
     "the server already has an access window; it stays as it was"},
    {ErrGridBadDimensions, kAnyAction,
     "{what}: the cells do not fill the access window's rows and columns"},
    {ErrGridTooBig, kAnyAction,
     "{what} is too big for one request: the server works block by block"},
    {ErrGridAlreadyExists, kAnyAction, "{what} already exists"},
    {ErrGridCannotCopy, kAnyAction, "{what} cannot be copied"},
    {ErrTarvellionRetireBadIOMode, kAnyAction, "the server refuses to retire in its I/O mode"},
};

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends. `from` must not be empty, since an empty string is found at
// every position.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (std::size_t at = text->find(from); at != std::string::npos;
       at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

}  // namespace

// Builds the subject's wording, picks the first fitting row, then fills in the placeholders. A
// GridList of folder "sub" answered with ErrGridCannotFind gives "folder 'sub' not found under the
// server's root, or not a folder (ErrGridCannotFind)".
std::string RefusalText(int32_t action, int32_t code, const RefusalSubject& subject) {
  std::string what = "the request";
  // Folders are tested first because an empty name has a meaning there, the root folder, while
  // elsewhere it leaves the subject as "the request".
  if (subject.folder) {
    what = subject.grid.empty() ? "the server's root folder" : "folder '" + subject.grid + "'";
  } else if (!subject.grid.empty()) {
    what = "grid '" + subject.grid + "'";
  }
  const Meaning* found = nullptr;
  for (const Meaning& m : kMeanings) {
    if (m.code == code && (m.action == action || m.action == kAnyAction)) {
      found = &m;
      break;
    }
  }
  // A code without a row still gives a usable sentence with its number. This fallback also holds
  // `{what}`, so it has to be chosen before the replacements below.
  std::string text = found != nullptr
                         ? found->text
                         : "{what} failed: the server answered error code " + std::to_string(code);
  ReplaceAll(&text, "{what}", what);
  ReplaceAll(&text, "{src}", subject.grid);
  ReplaceAll(&text, "{dst}", subject.dst);
  return text + " (" + ErrorText(code) + ")";
}

}  // namespace vantrel
