#include "core/sync/device.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(DeviceJson, TimesOutsideInt64ReadAsZero) {
  // A cached or listed device with a float or oversized time must not be
  // converted blindly (undefined behaviour for 1e300 or 2^64 + 19).
  struct Case {
    const char* json;
    int64_t created, lastSeen;
  } cases[] = {
      {R"({"created":1700000000000,"last_seen":-5})", 1700000000000, -5},
      {R"({"created":1.5,"last_seen":18446744073709551635})", 0, 0},
      {R"({"created":1e300,"last_seen":-1e300})", 0, 0},
      {R"({"created":9223372036854775808,"last_seen":9223372036854775807})", 0, INT64_MAX},
      {R"({"created":"1","last_seen":[1]})", 0, 0},
  };
  for (const auto& c : cases) {
    Device d = Device::fromJson(Json::parse(c.json));
    EXPECT_EQ(d.Created, c.created) << c.json;
    EXPECT_EQ(d.LastSeen, c.lastSeen) << c.json;
  }
}

}  // namespace
}  // namespace qm
