// HTTP client calls over libcurl.
//
// Each call uses its own curl handle, so calls may run on any threads at once.
// Proxies come from the environment as libcurl reads them (http_proxy,
// https_proxy, all_proxy, no_proxy). A call ends at the context's deadline or
// cancellation; there is no time limit of its own. Bodies are read up to a cap
// and the rest is dropped: a caller that reads "at most 1 MiB" gets exactly
// that, and the call still succeeds.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qm::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent when hasBody is set (an empty body is still a body: Content-Length 0).
  std::string body;
  bool hasBody = false;
  size_t maxBody = 1 << 20;  // answer bytes kept; the rest is dropped
};

struct Response {
  int status = 0;
  std::string statusText;  // "503 Service Unavailable": code and standard phrase
  std::string body;        // at most Request::maxBody bytes
  bool truncated = false;  // the answer had more than maxBody bytes
};

// Sends r and reads the answer. Any status is a successful call; a failure to
// reach the server or to read its answer is an error of kind Conn (or Timeout
// at ctx's deadline, Canceled when ctx is canceled).
Result<Response> call(const Context& ctx, const Request& r);

// "404 Not Found"; just the number for a code without a standard phrase.
// HTTP/2 carries no phrase, so the text always comes from this table.
std::string statusText(int code);

// application/x-www-form-urlencoded encoding of one value.
std::string formEncode(std::string_view v);
// Its decoding: "+" is a space, "%XX" a byte; a "%" without two hex digits stays as it is.
std::string formDecode(std::string_view v);

// Makes libcurl ready once per process; every entry point here calls it.
void globalInit();

}  // namespace qm::http
