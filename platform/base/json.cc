#include "platform/base/json.h"

namespace qm {

// The parser takes a NUL byte for the end of the input and would accept a
// valid prefix followed by anything; no JSON text contains a raw NUL.
static Status noNul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail("invalid JSON: NUL byte in the text", ErrorKind::InvalidInput);
  return ok();
}

Result<Json> parseJson(std::string_view text) {
  QM_TRY(noNul(text));
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()), ErrorKind::InvalidInput);
  }
}

Result<OJson> parseOJson(std::string_view text) {
  QM_TRY(noNul(text));
  try {
    return OJson::parse(text);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()), ErrorKind::InvalidInput);
  }
}

}  // namespace qm
