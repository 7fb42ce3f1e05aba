// STUN messages and probe packets: building and reading them.
#include "core/connect/stun.h"

#include <gtest/gtest.h>

#include <string>

#include "core/connect/udp.h"
#include "platform/crypto/crypto.h"

namespace qm {
namespace {

// Built from numbers and not from a literal, because zero bytes would end a C string early.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// RFC 5769 section 2.2: IPv4 response (SOFTWARE, XOR-MAPPED-ADDRESS,
// MESSAGE-INTEGRITY, FINGERPRINT) mapping 192.0.2.1 port 32853.
const std::string kRFC5769v4 = bytes({
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96});

// RFC 5769 section 2.3: IPv6 response mapping
// 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const std::string kRFC5769v6 = bytes({
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c});

// The transaction ID of both RFC packets above (their bytes 8 to 19), so hand-made messages look
// like answers to the same request.
const std::string kTxn = bytes({0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae});

// Big-endian, as STUN wants: 2000 is 0x07d0 and gives 07 d0.
std::string u16(int v) { return bytes({(v >> 8) & 0xff, v & 0xff}); }

std::string attr(int type, const std::string& value) {
  // The length field counts the value without its padding. A 7-byte value has length 7, but takes
  // 4 + 7 = 11 bytes, padded to 12.
  std::string a = u16(type) + u16(static_cast<int>(value.size())) + value;
  while (a.size() % 4) a.push_back(0);
  return a;
}

// A message of the given type whose length field counts the attributes.
std::string msg(int type, const std::string& attrs) {
  // The length leaves out the 20-byte header: type, length, cookie and the 12-byte transaction ID.
  return u16(type) + u16(static_cast<int>(attrs.size())) + bytes({0x21, 0x12, 0xa4, 0x42}) + kTxn + attrs;
}

// A plain MAPPED-ADDRESS value, and the XOR form computed here the long way.
std::string mappedV4(int a, int b, int c, int d, int port) { return bytes({0, 1}) + u16(port) + bytes({a, b, c, d}); }
std::string xorV4(int a, int b, int c, int d, int port) {
  return bytes({0, 1}) + u16(port ^ 0x2112) + bytes({a ^ 0x21, b ^ 0x12, c ^ 0xa4, d ^ 0x42});
}

TEST(Stun, RequestIsTwentyBytesWithCookieAndFreshID) {
  auto a = stunRequest(), b = stunRequest();
  ASSERT_EQ(a.packet.size(), 20u);
  // Type 1 is a binding request, the length 0 says there are no attributes, and the cookie
  // follows.
  EXPECT_EQ(a.packet.substr(0, 8), bytes({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}));
  EXPECT_EQ(a.packet.substr(8), a.txn);
  EXPECT_EQ(a.txn.size(), 12u);
  // An answer is matched to its query by this ID, so two requests must not share one.
  EXPECT_NE(a.txn, b.txn);
  EXPECT_TRUE(isSTUN(a.packet));
  EXPECT_EQ(stunTxn(a.packet), a.txn);
}

TEST(Stun, ParsesResponses) {
  struct Case {
    const char* name;
    std::string packet;
    const char* want;  // mapped address, or the error
  };
  // An IPv4 value takes 8 bytes: a zero, the family, two of port and four of address. So 7 bytes
  // are too few, and 8 are too few for family 2, which needs 20. The overrunning attribute claims
  // 40 bytes where 8 follow, and what was read before it still counts. The 0x41 case sets one of
  // the two top bits, which are zero in every STUN message.
  const Case cases[] = {
      {"RFC 5769 IPv4", kRFC5769v4, "192.0.2.1:32853"},
      {"RFC 5769 IPv6", kRFC5769v6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"XOR after MAPPED wins", msg(0x0101, attr(0x0001, mappedV4(1, 2, 3, 4, 1000)) + attr(0x0020, xorV4(5, 6, 7, 8, 2000))),
       "5.6.7.8:2000"},
      {"XOR before MAPPED wins", msg(0x0101, attr(0x0020, xorV4(5, 6, 7, 8, 2000)) + attr(0x0001, mappedV4(1, 2, 3, 4, 1000))),
       "5.6.7.8:2000"},
      {"last MAPPED alone", msg(0x0101, attr(0x0001, mappedV4(1, 2, 3, 4, 1000)) + attr(0x0001, mappedV4(9, 9, 9, 9, 9))),
       "9.9.9.9:9"},
      {"XOR that does not decode leaves MAPPED",
       msg(0x0101, attr(0x0020, bytes({0, 3, 0, 0, 1, 2, 3, 4})) + attr(0x0001, mappedV4(1, 2, 3, 4, 1000))),
       "1.2.3.4:1000"},
      {"IPv6 value of 8 bytes", msg(0x0101, attr(0x0020, bytes({0, 2, 0, 1, 1, 2, 3, 4}))), "no mapped address"},
      {"value of 7 bytes", msg(0x0101, attr(0x0001, bytes({0, 1, 0, 1, 1, 2, 3}))), "no mapped address"},
      {"walk stops at an overrunning attribute",
       msg(0x0101, attr(0x0001, mappedV4(1, 2, 3, 4, 1000)) + u16(0x0020) + u16(40) + xorV4(5, 6, 7, 8, 2000)),
       "1.2.3.4:1000"},
      {"no attributes", msg(0x0101, ""), "no mapped address"},
      {"binding request", msg(0x0001, attr(0x0020, xorV4(5, 6, 7, 8, 2000))), "not a binding success"},
      {"error response", msg(0x0111, attr(0x0020, xorV4(5, 6, 7, 8, 2000))), "not a binding success"},
      {"top bits set", "\x41" + msg(0x0101, attr(0x0020, xorV4(5, 6, 7, 8, 2000))).substr(1), "not a binding success"},
      {"no cookie", kRFC5769v4.substr(0, 4) + "abcd" + kRFC5769v4.substr(8), "not a binding success"},
      {"19 bytes", kRFC5769v4.substr(0, 19), "not a binding success"},
      {"length beyond the packet", kRFC5769v4.substr(0, kRFC5769v4.size() - 1), "short stun message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseSTUNResponse(c.packet);
    // want holds an address or an error text, and the result decides which one it is compared
    // with.
    if (r)
      EXPECT_EQ(r->str(), c.want);
    else
      EXPECT_EQ(r.error().message(), c.want);
  }
}

// ---- probes ----

const std::string kKey = "0123456789abcdef01234567";
// Sixteen hex digits, which travel as 8 raw bytes.
const std::string kSID = "00a1b2c3d4e5f6ff";

TEST(Probe, RoundTripsAndChecksItsMAC) {
  // The shortest and the longest sender allowed, and one in between.
  for (std::string id : {std::string(), std::string("zqfmavvhp2hahrm7"), std::string(64, 'x')}) {
    SCOPED_TRACE(id.size());
    auto pkt = makeProbe(2, id, kKey, kSID);
    // The 30 bytes are 4 of magic, 1 kind, 8 session ID, 1 sender length and 16 MAC. The sender
    // stands between its length and the MAC.
    ASSERT_EQ(pkt.size(), id.size() + 30);
    EXPECT_EQ(pkt.substr(0, 4), "\x1eQMP");
    auto p = parseProbe(pkt);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, 2);
    EXPECT_EQ(p->sid, kSID);
    EXPECT_EQ(p->sender, id);
    // The MAC covers all before it: 14 fixed bytes and the sender.
    EXPECT_EQ(p->signedPart, pkt.substr(0, 14 + id.size()));
    EXPECT_TRUE(probeMACOK(*p, kKey));
    EXPECT_FALSE(probeMACOK(*p, "another key of 24 bytes!"));
    // Any one bit flipped in the signed part or the MAC breaks it.
    for (size_t i = 4; i < pkt.size(); i++) {
      if (i == 13) continue;  // the length byte: no longer a probe at all
      std::string bad = pkt;
      // Bytes 0 to 3 are left alone, since a wrong magic would already fail the parse. Here the
      // packet must still parse, so that the MAC check alone refuses it.
      bad[i] ^= 0x10;
      auto q = parseProbe(bad);
      ASSERT_TRUE(q) << i;
      EXPECT_FALSE(probeMACOK(*q, kKey)) << "byte " << i;
    }
  }
  // One byte over the limit of 64 gives an empty packet and not a shortened sender.
  EXPECT_EQ(makeProbe(1, std::string(65, 'x'), kKey, kSID), "");
  // This ID has the right 16 characters, so it fails for its digits and not for its length.
  EXPECT_EQ(makeProbe(1, "id", kKey, "not hex at all!!"), "");
}

TEST(Probe, OnlyExactlySizedPacketsAreProbes) {
  auto pkt = makeProbe(1, "zqfmavvhp2hahrm7", kKey, kSID);
  std::string longID(65, 'y');
  // The length byte 0x41 is 65 and agrees with the real size of 95 bytes, so only the limit on the
  // sender can refuse this packet.
  std::string tooLongID = "\x1eQMP" + std::string(1, 1) + std::string(8, 0) + "\x41" + longID + std::string(16, 0);
  // As long as a STUN header but under the 30 bytes of the smallest probe.
  std::string twenty = "\x1e" + std::string(19, 0);
  for (const std::string& bad : {pkt + "x", pkt.substr(0, pkt.size() - 1), "X" + pkt.substr(1), tooLongID, twenty,
                                 std::string()})
    EXPECT_FALSE(parseProbe(bad)) << bad.size();
  // Neither can be taken for QUIC, nor a probe for STUN.
  EXPECT_LT(static_cast<uint8_t>(pkt[0]), 64);
  // The first byte 0x1e has its two top bits clear, just as STUN has. What differs is bytes 4 to
  // 7: here 01 00 a1 b2 (the kind and the start of the session ID), where STUN has its cookie.
  EXPECT_FALSE(isSTUN(pkt));
  EXPECT_FALSE(parseProbe(kRFC5769v4));
}

}  // namespace
}  // namespace qm
