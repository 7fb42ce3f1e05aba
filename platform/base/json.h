// JSON helpers for the omission rules of the program's files and messages:
// readers ignore unknown keys and take missing, null or mistyped keys as zero
// values; writers leave out "left out when empty" fields entirely.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "platform/base/error.h"

namespace qm {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Parses text; a parse error becomes an Error rather than an exception.
Result<Json> parseJson(std::string_view text);
Result<OJson> parseOJson(std::string_view text);

// Reads key from an object as T; zero value when missing, null or mistyped.
template <class T, class J>
T jget(const J& j, const char* key) {
  if (!j.is_object()) return T{};
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return T{};
  try {
    return it->template get<T>();
  } catch (const std::exception&) {
    return T{};
  }
}

template <class J>
void putIfNonEmpty(J& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <class J>
void putIfTrue(J& j, const char* key, bool v) {
  if (v) j[key] = true;
}
template <class J, class N>
void putIfNonZero(J& j, const char* key, N v) {
  if (v != 0) j[key] = v;
}

}  // namespace qm
