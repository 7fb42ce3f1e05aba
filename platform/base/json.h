// JSON helpers for the omission rules of the program's files and messages:
// readers ignore unknown keys and take missing, null or mistyped keys as zero
// values; writers leave out "left out when empty" fields entirely.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/error.h"

namespace qm {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Parses text; a parse error becomes an Error rather than an exception.
// Parse errors are ErrorKind::InvalidInput.
[[nodiscard]] Result<Json> parseJson(std::string_view text);
[[nodiscard]] Result<OJson> parseOJson(std::string_view text);

namespace detail {
// An integer as int64/uint64 fits T; floats (even whole ones) and numbers out
// of T's range do not (converting them would be undefined behaviour).
template <class T, class J>
bool integerFits(const J& v, T& out) {
  if (v.is_number_unsigned()) {
    auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  auto i = v.template get<int64_t>();
  if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
    return false;
  out = static_cast<T>(i);
  return true;
}

template <class T, class J>
bool typedValue(const J& v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
    out = v.template get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return integerFits(v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.template get<std::string>();
    return true;
  } else {
    try {
      out = v.template get<T>();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
}

template <class T>
const char* typeName() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_integral_v<T>) return "an integer";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else return "of the expected type";
}
}  // namespace detail

// Reads key from an object as T; zero value when missing, null or mistyped.
// Integers read only from JSON integers within T's range: a float or a
// number out of range reads as zero.
template <class T, class J>
T jget(const J& j, const char* key) {
  if (!j.is_object()) return T{};
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return T{};
  T out{};
  if (!detail::typedValue(*it, out)) return T{};
  return out;
}

// The strict reader of files that are set aside when damaged: a missing or
// null key leaves out as it is; a key of another type (or an integer out of
// range) fails with ErrorKind::InvalidInput, "<what>: "<key>" is not a string".
template <class T, class J>
[[nodiscard]] Status jread(const J& j, const char* key, T& out, std::string_view what) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ok();
  if (!detail::typedValue(*it, out))
    return fail(std::string(what) + ": \"" + key + "\" is not " + detail::typeName<T>(), ErrorKind::InvalidInput);
  return ok();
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
