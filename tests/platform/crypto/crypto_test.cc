/*
 * Pins the crypto wrappers to known answers: digests, MACs, keys, signatures and encodings are
 * computed and compared with fixed text, and each encoder's output is also fed back through its
 * decoder. Two small helpers turn hex literals into bytes and fixed-size results into hex.
 * Argon2id is also compared with the library called directly, which tells a wrapper mistake from a
 * library one. Malformed text, wrong lengths and altered signatures must come back as an error or
 * false. The tests share no state, so they can run in any order.
 */
#include "platform/crypto/crypto.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <set>

namespace qm::crypto {
namespace {

// A literal that fails to decode is recorded as a failure with its text, but the test goes on with
// an empty string, so later mismatches in the same case may only be a consequence.
std::string unhex(std::string_view h) {
  auto r = hexDecode(h);
  EXPECT_TRUE(r.has_value()) << h;
  return r.value_or("");
}
std::string hex(std::span<const uint8_t> b) { return hexEncode(bytesView(b)); }

TEST(Sha256, KnownDigestsAndIncrementalMatch) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The split after "a" makes the hasher keep a partial block between updates, since three bytes
  // are far below SHA-256's 64-byte block.
  Sha256Hasher h;
  h.update("a");
  h.update("bc", 2);
  EXPECT_EQ(h.finish(), sha256("abc"));
  // Nothing is fed in after the first finish, so the second one must give the digest of empty
  // input, not that of "abc" again.
  EXPECT_EQ(h.finish(), sha256("")) << "finish resets";
}

TEST(HmacSha256, Rfc4231Cases) {
  struct Case {
    std::string key, data, mac;
  };
  // Builds the 25-byte key 0x01, 0x02 up to 0x19.
  std::string key4;
  for (int i = 1; i <= 25; i++) key4.push_back(char(i));
  // Key lengths are 20, 4, 20, 25, 131 and 131 bytes. HMAC pads a key up to the 64-byte block but
  // first hashes a longer one, so the last two cases take the other path.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key "
       "needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hmacSha256(c.key, c.data)), c.mac) << c.data;
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  };
  // Messages are hex too, and decode to zero, one and two bytes.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
       "d25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
       "387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
       "4a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    std::string seedBytes = unhex(c.seed);
    Ed25519Seed seed;
    // The copy has no bound of its own: a seed literal must decode to exactly the array's size,
    // here 64 hex digits for 32 bytes.
    std::copy(seedBytes.begin(), seedBytes.end(), seed.begin());
    Ed25519Priv priv = ed25519FromSeed(seed);
    EXPECT_EQ(hex(ed25519Public(priv)), c.pub);
    // The private key begins with its seed, so the seed can be read back from it.
    EXPECT_EQ(hexEncode(bytesView(priv).substr(0, 32)), c.seed);
    std::string msg = unhex(c.msg);
    Ed25519Sig sig = ed25519Sign(priv, msg);
    // Ed25519 derives its nonce from the key and message instead of drawing it at random, which is
    // why the exact signature can be compared.
    EXPECT_EQ(hex(sig), c.sig);
    std::string pub = unhex(c.pub);
    EXPECT_TRUE(ed25519Verify(pub, msg, bytesView(sig)));
    // A changed message, a flipped signature bit or a short key must not verify.
    EXPECT_FALSE(ed25519Verify(pub, msg + "x", bytesView(sig)));
    // Works on a copy, because the intact signature is needed again for the short-key check.
    std::string bad = bytesString(sig);
    bad[10] ^= 1;
    EXPECT_FALSE(ed25519Verify(pub, msg, bad));
    EXPECT_FALSE(ed25519Verify(pub.substr(0, 31), msg, bytesView(sig)));
  }
}

TEST(Argon2id, PublishedVectors) {
  // Reference implementation's test vector: version 0x13, t=2, m=2^16 KiB, p=1.
  auto k = argon2id("password", "somesalt", 2, 1 << 16, 1, 32);
  // Has to stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(hexEncode(*k), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");

  // RFC 9106 section 5.3 (needs secret and associated data, so through the
  // library's context call): confirms the linked library's 4-lane Argon2id.
  std::string pwd(32, '\x01'), salt(16, '\x02'), secret(8, '\x03'), ad(12, '\x04');
  // Sized up front because the library writes straight into this buffer.
  std::string out(32, '\0');
  // Zeroing leaves the allocator callbacks null, so the library allocates by itself, and leaves
  // the flags at their default, so it does not wipe the password. The second run and the wrapper
  // call below both reuse that password.
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(out.data());
  ctx.outlen = 32;
  ctx.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  ctx.pwdlen = 32;
  ctx.salt = reinterpret_cast<uint8_t*>(salt.data());
  ctx.saltlen = 16;
  ctx.secret = reinterpret_cast<uint8_t*>(secret.data());
  ctx.secretlen = 8;
  ctx.ad = reinterpret_cast<uint8_t*>(ad.data());
  ctx.adlen = 12;
  ctx.t_cost = 3;
  // The smallest memory Argon2 takes for four lanes: 8 blocks of 1 KiB per lane, so 8 * 4 = 32.
  ctx.m_cost = 32;
  ctx.lanes = 4;
  // Threads affect only speed; the lane count is what enters the hash.
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(hexEncode(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");

  // Our wrapper with 4 lanes agrees with the library's full form (no secret/AD).
  std::string viaCtx(32, '\0');
  // The context is reused with the same password, salt and costs. Only the output buffer changes
  // and the two extra inputs go away.
  ctx.out = reinterpret_cast<uint8_t*>(viaCtx.data());
  // Pointer and length are cleared together, as the library refuses a null pointer with a nonzero
  // length.
  ctx.secret = nullptr;
  ctx.secretlen = 0;
  ctx.ad = nullptr;
  ctx.adlen = 0;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(argon2id(pwd, salt, 3, 32, 4, 32).value(), viaCtx);

  // The costs are valid here (64 KiB is above the 8 KiB one lane needs), so the 5-byte salt is the
  // only reason to fail.
  EXPECT_FALSE(argon2id("p", "short", 1, 64, 1, 32).has_value()) << "salt under 8 bytes";
}

TEST(Base32, Rfc4648AndDigests) {
  // Output is lower case without padding. Ten bytes are 80 bits, exactly 16 characters, so the
  // shortened digest encodes to a prefix of the full one; 32 bytes are 256 bits and need 52
  // characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "my"},           {"fo", "mzxq"},         {"foo", "mzxw6"},
      {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
      {bytesString(sha256("abc")), "xj4bnp4pahh6uqkbidpf3lrceoyagyndsylxvhfucd7wd4qacwwq"},
      {bytesString(sha256("abc")).substr(0, 10), "xj4bnp4pahh6uqkb"},
      {bytesString(sha256("")), "4oymiquy7qobjgx36tejs35zeqt24qpemsnzgtfeswmrw6csxbkq"},
  };
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base32Encode(raw), enc);
    EXPECT_EQ(base32Decode(enc).value(), raw);
  }
  // Decoding takes upper case although encoding gives lower case.
  EXPECT_EQ(base32Decode("MZXW6YTBOI").value(), "foobar");
  // In order: padding, a digit outside the alphabet, and lengths that no whole number of bytes
  // produces. Three characters hold 15 bits, for example, one byte plus 7 bits, so the third adds
  // nothing.
  for (const char* bad : {"mzxw6ytboi======", "mzx1", "m", "mzx", "mzxw6y"})
    EXPECT_FALSE(base32Decode(bad).has_value()) << bad;
}

TEST(Base64, VariantsRoundTripAndRejectWrongForms) {
  // The 24 bits split into the values 62, 63, 62, 62, giving "+/++" in the standard alphabet and
  // "-_--" in the URL one.
  const std::string bin("\xfb\xff\xbe", 3);  // uses the two alphabet-specific characters
  struct Case {
    Base64 enc;
    std::string raw, text;
  };
  const Case cases[] = {
      {Base64::Std, "", ""},           {Base64::Std, "f", "Zg=="},     {Base64::Std, "fo", "Zm8="},
      {Base64::Std, "foo", "Zm9v"},    {Base64::Std, "foobar", "Zm9vYmFy"},
      {Base64::RawStd, "f", "Zg"},     {Base64::RawStd, "fo", "Zm8"},  {Base64::Std, bin, "+/++"},
      {Base64::Url, bin, "-_--"},      {Base64::Url, "fo", "Zm8="},    {Base64::RawUrl, "fo", "Zm8"},
      {Base64::RawUrl, bin + "f", "-_--Zg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw, c.enc), c.text);
    auto d = base64Decode(c.text, c.enc);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.raw);
  }
  // The last entry shows that a trailing newline is refused, not skipped.
  const std::pair<Base64, std::string> bad[] = {
      {Base64::Std, "Zg"},       // padding missing
      {Base64::Std, "Zg="},      // padding short
      {Base64::Std, "Zg===="},   // padding long
      {Base64::Std, "Z==="},     // one character cannot make a byte
      {Base64::Std, "-_--"},     // URL alphabet in the standard variant
      {Base64::Url, "+/++"},     // and the reverse
      {Base64::RawUrl, "Zm8="},  // padding where none is allowed
      {Base64::RawUrl, "Zm8Zm"}, // dangling character
      {Base64::Std, "Zm9v\n"},
  };
  for (const auto& [enc, text] : bad) {
    auto d = base64Decode(text, enc);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_NE(d.error().message().find("illegal base64 data at input byte"), std::string::npos);
  }
  // The offset counts from zero: the star is the fourth character, at index 3.
  EXPECT_EQ(base64Decode("Zm8*", Base64::Std).error().message(), "illegal base64 data at input byte 3");
}

TEST(Random, FillsAndDiffers) {
  // The set drops duplicates, so it reaches eight entries only if all draws differ; a chance
  // repeat among 16-byte values is negligible.
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) seen.insert(randomBytes(16));
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(randomBytes(0), "");
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // A shared prefix is not enough: unequal lengths must compare as different.
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace qm::crypto
