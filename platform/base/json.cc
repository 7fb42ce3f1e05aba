#include "platform/base/json.h"

namespace qm {

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<OJson> parseOJson(std::string_view text) {
  try {
    return OJson::parse(text);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace qm
