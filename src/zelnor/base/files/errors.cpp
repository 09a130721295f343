/*
 * Turns errno values into error trees. A path error has a bare system error as its cause, and that
 * one in turn has a sentinel as its cause when the number is of a known kind, so callers can test
 * the kind or read the payload at either level.
 */
#include "zelnor/base/files/errors.h"

#include <cerrno>
#include <cstring>

#include "zelnor/base/error.h"

namespace zelnor::files {

const Error ErrExist = Error::New("file already exists");
const Error ErrNotExist = Error::New("file does not exist");
const Error ErrPermission = Error::New("permission denied");

std::string ErrnoText(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr) return Sprintf("errno %d", errnum);
  std::string text(desc);
  // "File exists" becomes "file exists", but a text that opens with two capitals is left alone, as
  // it may start with an acronym.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(int errnum) {
  std::vector<Error> causes;
  switch (errnum) {
    case EEXIST:
    case ENOTEMPTY:
      causes.push_back(ErrExist);
      break;
    case ENOENT:
      causes.push_back(ErrNotExist);
      break;
    case EACCES:
    case EPERM:
      causes.push_back(ErrPermission);
      break;
    default:
      break;
  }
  return Error::Typed(ErrnoText(errnum), SyscallError{errnum}, std::move(causes));
}

Error PathErrorFromErrno(std::string_view op, std::string_view path, int errnum) {
  Error cause = ErrnoError(errnum);
  // Reads the cause's text before the cause is moved into the new error below.
  std::string text = Sprintf("%s %s: %s", op, path, cause.Text());
  return Error::Typed(std::move(text), PathError{std::string(op), std::string(path), errnum},
                      {std::move(cause)});
}

}  // namespace zelnor::files
