#include "core/sync/proto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include "platform/base/sync.h"
#include "platform/io/tcp.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

// Bytes in memory as a Reader; pos tells how much was consumed. Reads hand
// out at most `chunk` bytes, to exercise short reads.
struct MemReader : Reader {
  std::string data;
  size_t pos = 0;
  size_t chunk = 7;
  explicit MemReader(std::string d) : data(std::move(d)) {}
  Result<size_t> read(void* buf, size_t n) override {
    if (pos == data.size()) return fail(errEOF);
    size_t k = std::min({n, chunk, data.size() - pos});
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return k;
  }
};

struct MemWriter : Writer {
  std::string data;
  Status write(const void* buf, size_t n) override {
    data.append(static_cast<const char*>(buf), n);
    return ok();
  }
};

std::string frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

Msg roundTrip(const Msg& m) {
  MemWriter w;
  EXPECT_TRUE(writeMsg(w, m));
  MemReader r(w.data);
  auto got = readMsg(r);
  EXPECT_TRUE(got) << got.error().message();
  EXPECT_EQ(r.pos, w.data.size());
  return got ? *got : Msg{};
}

TEST(ProtoMsg, EncodesOnlyNonEmptyFields) {
  Msg file;
  file.T = "file";
  file.Size = 5;
  file.MTime = -7;
  file.Origin = "abc";
  Msg open;
  open.T = "open";
  open.Kind = "relay";
  open.To = "dev";
  Msg idx;
  idx.T = "index";
  Entry del;
  del.MTime = 9;
  del.Deleted = true;
  idx.Files["a/b"] = del;
  Msg st;
  st.T = "state";
  st.State = PeerState{.Name = "n", .Folders = {}, .Reach = {}, .Relay = false};
  Msg st2;
  st2.T = "state";
  st2.State = PeerState{.Name = "n",
                        .Folders = {{.ID = "f", .Label = "L", .Rel = "", .Gen = 0, .Bytes = 0},
                                    {.ID = "g", .Label = "M", .Rel = "Docs", .Gen = 3, .Bytes = 4}},
                        .Reach = {"x", "y"},
                        .Relay = true};
  struct Case {
    Msg m;
    std::string json;
  } cases[] = {
      {Msg{.T = "pong"}, R"({"t":"pong"})"},
      {Msg{}, R"({"t":""})"},
      {file, R"({"t":"file","size":5,"mtime":-7,"origin":"abc"})"},
      {open, R"({"t":"open","kind":"relay","to":"dev"})"},
      {Msg{.T = "index"}, R"({"t":"index"})"},
      {idx, R"({"t":"index","files":{"a/b":{"s":0,"m":9,"d":true}}})"},
      // A paged request names its cursor even when empty; a page says when
      // more follow. Without them it is the whole-index exchange of peers
      // that do not page.
      {Msg{.T = "index", .F = "f", .After = ""}, R"({"t":"index","f":"f","after":""})"},
      {Msg{.T = "index", .F = "f", .After = "a/b"}, R"({"t":"index","f":"f","after":"a/b"})"},
      {Msg{.T = "index", .F = "f"}, R"({"t":"index","f":"f"})"},
      {Msg{.T = "index", .Files = idx.Files, .More = true},
       R"({"t":"index","files":{"a/b":{"s":0,"m":9,"d":true}},"more":true})"},
      {Msg{.T = "err", .Err = "unknown file"}, R"({"t":"err","err":"unknown file"})"},
      {st, R"({"t":"state","state":{"name":"n","folders":[]}})"},
      {st2, R"({"t":"state","state":{"name":"n","folders":[{"id":"f","label":"L","gen":0},)"
            R"({"id":"g","label":"M","rel":"Docs","gen":3,"bytes":4}],"reach":["x","y"],"relay":true}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeMsg(c.m), c.json);
    // Each text also decodes back to the same message.
    auto d = decodeMsg(c.json);
    ASSERT_TRUE(d) << c.json;
    EXPECT_EQ(encodeMsg(*d), c.json);
  }
}

TEST(ProtoMsg, RoundTripsEveryField) {
  Msg m;
  m.T = "x";
  m.F = "folder";
  m.P = "dir/ü \"q\"\n.txt";
  m.Size = std::numeric_limits<int64_t>::max();
  m.MTime = std::numeric_limits<int64_t>::min();
  m.Origin = "o";
  m.Files["a"] = Entry{.Size = 3, .MTime = 4, .Base = 5, .Origin = "d", .Deleted = false, .Dir = false};
  m.Files["d"] = Entry{.Size = 0, .MTime = 6, .Base = 0, .Origin = "", .Deleted = false, .Dir = true};
  m.Err = "e";
  m.Kind = "k";
  m.To = "t";
  m.From = "f";
  m.State = PeerState{.Name = "n", .Folders = {{"id", "l", "r", 1, 2}}, .Reach = {"a"}, .Relay = true};
  m.After = "dir/ü";
  m.More = true;
  Msg got = roundTrip(m);
  EXPECT_EQ(got.T, m.T);
  EXPECT_EQ(got.F, m.F);
  EXPECT_EQ(got.P, m.P);
  EXPECT_EQ(got.Size, m.Size);
  EXPECT_EQ(got.MTime, m.MTime);
  EXPECT_EQ(got.Origin, m.Origin);
  EXPECT_EQ(got.Files, m.Files);
  EXPECT_EQ(got.Err, m.Err);
  EXPECT_EQ(got.Kind, m.Kind);
  EXPECT_EQ(got.To, m.To);
  EXPECT_EQ(got.From, m.From);
  EXPECT_EQ(got.State, m.State);
  EXPECT_EQ(got.After, m.After);
  EXPECT_EQ(got.More, m.More);
}

TEST(ProtoMsg, InvalidUtf8StillEncodesToValidJson) {
  Msg m;
  m.T = "err";
  m.Err = std::string("bad \xff\xc3 name");
  Msg got = roundTrip(m);
  EXPECT_EQ(got.Err, "bad \xEF\xBF\xBD\xEF\xBF\xBD name");
}

TEST(ProtoMsg, DecodingIsLenientAboutKeysButNotShapes) {
  // Unknown keys are ignored, mistyped scalars and null read as zero values.
  auto m = decodeMsg(
      R"({"t":"file","zz":{"deep":[1]},"size":"12","mtime":1.5,"origin":7,"files":null,"state":null,"f":"x"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->T, "file");
  EXPECT_EQ(m->F, "x");
  EXPECT_EQ(m->Size, 0);
  EXPECT_EQ(m->MTime, 0);
  EXPECT_EQ(m->Origin, "");
  EXPECT_TRUE(m->Files.empty());
  EXPECT_FALSE(m->State);
  EXPECT_FALSE(m->After);
  EXPECT_FALSE(m->More);
  // A cursor that is not a string asks for no pages; a "more" that is not
  // true follows nothing.
  m = decodeMsg(R"({"t":"index","f":"x","after":5,"more":"yes"})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->After);
  EXPECT_FALSE(m->More);
  // Numbers outside int64 read as zero rather than wrapping.
  m = decodeMsg(R"({"t":"file","size":18446744073709551615,"mtime":1e300})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Size, 0);
  EXPECT_EQ(m->MTime, 0);

  for (const char* bad : {"", "{", "nope", "[1]", "5", "null", R"({"t":"index","files":[]})",
                          R"({"t":"index","files":{"a":5}})", R"({"t":"state","state":"x"})",
                          "{\"t\":\"\xff\"}"})
    EXPECT_FALSE(decodeMsg(bad)) << bad;
}

TEST(ProtoMsg, DirectReaderAgreesWithTheTreeReader) {
  // Index pages are read without a JSON tree; every shape must come out as
  // the tree reader gives it, or fail where it fails.
  Msg own{.T = "index",
          .Files = {{"a", Entry{.Size = 1, .MTime = -2}},
                    {"q\"t\\\n\x01\xc3\xa9/x", Entry{.MTime = 3, .Base = 9, .Origin = "d\"\x1f", .Deleted = true}},
                    {"z", Entry{.MTime = 4, .Origin = "me", .Dir = true}}},
          .More = true};
  std::string ownText = encodeMsg(own);
  own.More = false;
  std::string ownLast = encodeMsg(own);
  for (const std::string& text : std::vector<std::string>{
           ownText,
           ownLast,
           R"({"t":"index","files":{"a":{"s":1,"m":2},"a":{"s":3,"m":4}},"more":true})",
           R"({"t":"index","files":{"\u00e9":{"s":1,"m":2}}})",
           R"({"t":"index","files":{"a":{"s":01,"m":2}}})",
           R"({"t":"index","files":{"a":{"s":1,"m":2}},"more":true,"x":1})",
           R"({"t":"index","files":{"a":{"s":1,"m":2}},"more":true}})",
           "{\"t\":\"index\",\"files\":{\"a\":{\"s\":1,\"m\":2,\"o\":\"\xff\"}}}",
           R"({"t":"index","files":{"a":{"s":1,"m":2}}})",
           R"({"t":"index","files":{"a":{"s":1,"m":2},"b/c":{"s":3,"m":4,"d":true,"dir":false,"o":"dev","b":9}},"more":true})",
           R"({"t":"index","files":{"a":{"s":1,"x":{"y":[1,{"z":2}]},"w":[3],"m":null}}})",
           R"({"t":"index","files":{"a":{"s":"1","m":1.5,"d":1,"o":5}}})",
           R"({"t":"index","files":{"a":{"s":18446744073709551615,"b":-3}}})",
           R"({"t":"index","files":{"z":{"s":1},"a":{"s":2},"z":{"s":3}}})",
           R"({"t":"index","files":{"a":{"s":1}},"files":{"b":{"s":2}}})",
           R"({"files":{},"t":"index","after":"","after":null})",
           R"({"t":"index","files":{"a":null}})",
           R"({"t":"index","files":{"a":[]}})",
           R"({"t":"index","files":"x"})",
           R"({"t":{"x":1}})",
           R"({"t":["x"]})",
           R"({"t":"hello","state":{"name":"n","folders":[{"id":"f","gen":3}]}})",
           R"({"t":"get","f":"F","p":"a b","extra":[[[]]],"size":-1})",
           "{\"t\":\"index\",\"files\":{\"a\u0000b\":{\"s\":1}}}",
           R"({"t":"index","files":{"a":{"s":1}}} trailing)",
           R"({"t":"index","files":{"a":{"s":1})",
       }) {
    auto direct = decodeMsg(text);
    auto tree = decodeMsgTree(text);
    ASSERT_EQ(bool(direct), bool(tree)) << text;
    if (direct) {
      EXPECT_EQ(encodeMsg(*direct), encodeMsg(*tree)) << text;
    }
  }
  auto back = decodeMsg(ownText);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Files, own.Files);
  EXPECT_TRUE(back->More);
}

// A reply built entry by entry reads, byte for byte, as encodeMsg writes it.
TEST(ProtoMsg, IndexReplyTextIsEncodeMsgText) {
  const FileMap files = {{"a", Entry{.Size = 1, .MTime = 2}},
                         {"b/\"c\"\n\x01", Entry{.MTime = -3, .Base = 4, .Origin = "dev\\", .Deleted = true}},
                         {"dir", Entry{.MTime = 5, .Origin = "me", .Dir = true}}};
  for (const FileMap& page : {FileMap{}, files})
    for (bool more : {false, true}) {
      IndexReplyText text;
      for (const auto& [rel, e] : page) text.add(rel, e);
      EXPECT_EQ(std::move(text).finish(more), encodeMsg(Msg{.T = "index", .Files = page, .More = more}));
    }
}

TEST(ProtoFrame, LengthIsFourBytesBigEndian) {
  MemWriter w;
  ASSERT_TRUE(writeMsg(w, Msg{.T = "bye"}));
  EXPECT_EQ(w.data, std::string("\0\0\0\x0b", 4) + R"({"t":"bye"})");
  // Every byte of the length counts: 0x010203 bytes of JSON.
  w.data.clear();
  ASSERT_TRUE(writeMsg(w, Msg{.T = "err", .Err = std::string(0x010203 - 20, 'x')}));
  EXPECT_EQ(w.data.substr(0, 4), std::string("\0\x01\x02\x03", 4));
  EXPECT_EQ(w.data.size(), 4u + 0x010203);
}

TEST(ProtoFrame, SizeLimitIsExactly64MiB) {
  // A body of exactly 64 MiB is read whole and handed to the decoder (which
  // stops at its first byte here, keeping the test fast), and the stream
  // stays in step for the next message.
  std::string body(kMaxMsg, 'x');
  {
    MemReader r(frame(body) + frame(R"({"t":"bye"})"));
    r.chunk = 1 << 20;
    auto m = readMsg(r);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message(), "message too large");
    EXPECT_EQ(r.pos, 4u + kMaxMsg);
    auto next = readMsg(r);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->T, "bye");
  }
  // One byte more is refused after the 4 length bytes, before any body byte.
  body.push_back('x');
  MemReader r(frame(body));
  auto m = readMsg(r);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "message too large");
  EXPECT_EQ(r.pos, 4u);
  // The largest length is refused the same way.
  MemReader r2(std::string(4, '\xff') + "{}");
  m = readMsg(r2);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "message too large");
}

TEST(ProtoFrame, TruncatedAndMalformedFramesFail) {
  struct Case {
    const char* name;
    std::string bytes;
    const Error* want;  // nullptr: the decoder's error
  } cases[] = {
      {"empty stream", "", &errEOF},
      {"inside length", std::string("\0\0", 2), &errUnexpectedEOF},
      {"inside body", frame(R"({"t":"bye"})").substr(0, 9), &errUnexpectedEOF},
      {"body missing", frame("{}").substr(0, 4), &errUnexpectedEOF},
      {"zero length", frame(""), nullptr},
      {"bad json", frame(R"({"t":bye})"), nullptr},
  };
  for (const auto& c : cases) {
    MemReader r(c.bytes);
    auto m = readMsg(r);
    ASSERT_FALSE(m) << c.name;
    if (c.want)
      EXPECT_TRUE(m.error().is(*c.want)) << c.name << ": " << m.error().message();
    else
      EXPECT_FALSE(m.error().is(errEOF) || m.error().is(errUnexpectedEOF)) << c.name;
  }
}

// Session tests run over an in-memory pipe and over TCP loopback.
struct PairMaker {
  const char* name;
  std::function<std::pair<ConnPtr, ConnPtr>()> make;
};
void PrintTo(const PairMaker& p, std::ostream* os) { *os << p.name; }

using test::tcpPair;

std::string pattern(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
  return s;
}

// A client session and a scripted server on its own thread.
class SessionTest : public ::testing::TestWithParam<PairMaker> {
protected:
  void SetUp() override {
    auto [a, b] = GetParam().make();
    client = newSession(std::move(a), "server-id");
    server = newSession(std::move(b), "client-id");
  }
  void TearDown() override {
    if (srv.joinable()) srv.join();
  }
  void serve(std::function<void(session&)> fn) {
    srv = std::thread([this, fn] { fn(*server); });
  }
  // Reads one request and checks its type.
  static Msg expect(session& s, const std::string& type) {
    auto m = s.read();
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    if (!m) return {};
    EXPECT_EQ(m->T, type);
    return *m;
  }
  // Answers a "get" with a file and its bytes.
  static void sendFile(session& s, const std::string& bytes, int64_t mtime = 42) {
    Msg f{.T = "file", .Size = static_cast<int64_t>(bytes.size()), .MTime = mtime, .Origin = "orig"};
    ASSERT_TRUE(s.write(f));
    ASSERT_TRUE(s.w.write(bytes.data(), bytes.size()));
    ASSERT_TRUE(s.w.flush());
  }
  // A receiver that reads up to `limit` bytes into out, then returns result.
  static session::Receiver reader(std::string& out, size_t limit, Status result, Entry* seen = nullptr) {
    return [&out, limit, result, seen](const Entry& e, Reader& r) -> Status {
      if (seen) *seen = e;
      char buf[100000];
      while (out.size() < limit) {
        auto k = r.read(buf, std::min(sizeof buf, limit - out.size()));
        if (!k) return k.error().is(errEOF) ? result : fail(k.error());
        out.append(buf, *k);
      }
      return result;
    };
  }

  std::unique_ptr<session> client, server;
  std::thread srv;
};

TEST_P(SessionTest, GetIndexReplies) {
  FileMap files;
  files["a.txt"] = Entry{.Size = 1, .MTime = 2, .Base = 0, .Origin = "o", .Deleted = false, .Dir = false};
  files["sub"] = Entry{.Size = 0, .MTime = 3, .Base = 0, .Origin = "", .Deleted = false, .Dir = true};
  // A server that does not page: it ignores "after" and answers each
  // request with the whole index.
  serve([&](session& s) {
    Msg q = expect(s, "index");
    EXPECT_EQ(q.F, "F1");
    EXPECT_EQ(q.After, std::optional<std::string>(""));
    ASSERT_TRUE(s.write(Msg{.T = "index", .Files = files}));
    expect(s, "index");
    ASSERT_TRUE(s.write(Msg{.T = "index"}));
    expect(s, "index");
    ASSERT_TRUE(s.write(Msg{.T = "err", .Err = "unknown folder"}));
    expect(s, "index");
    ASSERT_TRUE(s.write(Msg{.T = "pong"}));
  });
  auto got = client->getIndex("F1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, files);
  got = client->getIndex("F1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  got = client->getIndex("F2");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unknown folder");
  got = client->getIndex("F1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unexpected reply");
}

TEST_P(SessionTest, GetIndexFollowsPagesAndRefusesOnesThatDoNotMoveOn) {
  Entry e{.Size = 1, .MTime = 2, .Base = 0, .Origin = "o", .Deleted = false, .Dir = false};
  FileMap p1 = {{"a", e}, {"b", e}}, p2 = {{"c", e}};
  serve([&](session& s) {
    // Two pages, each asked for after the last path of the one before.
    EXPECT_EQ(expect(s, "index").After, std::optional<std::string>(""));
    ASSERT_TRUE(s.write(Msg{.T = "index", .Files = p1, .More = true}));
    EXPECT_EQ(expect(s, "index").After, std::optional<std::string>("b"));
    ASSERT_TRUE(s.write(Msg{.T = "index", .Files = p2}));
    // A server that sends its first page again, then one with nothing in it.
    for (const FileMap& again : {p1, FileMap{}}) {
      expect(s, "index");
      ASSERT_TRUE(s.write(Msg{.T = "index", .Files = p1, .More = true}));
      expect(s, "index");
      ASSERT_TRUE(s.write(Msg{.T = "index", .Files = again, .More = true}));
    }
    // An error on a later page fails the whole request.
    expect(s, "index");
    ASSERT_TRUE(s.write(Msg{.T = "index", .Files = p1, .More = true}));
    expect(s, "index");
    ASSERT_TRUE(s.write(Msg{.T = "err", .Err = "unknown folder"}));
  });
  std::vector<FileMap> pages;
  ASSERT_TRUE(client->getIndexPages("F", [&](FileMap& p) -> Status {
    pages.push_back(p);
    return ok();
  }));
  EXPECT_EQ(pages, (std::vector<FileMap>{p1, p2}));
  for (int i = 0; i < 2; i++) {
    auto got = client->getIndex("F");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "malformed index: a page with nothing in it");
  }
  auto got = client->getIndex("F");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unknown folder");
}

TEST_P(SessionTest, GetFileDeliversExactlyTheAnnouncedBytes) {
  // Larger than the buffers, with a message right behind the bytes.
  std::string a = pattern(kSessionBuf * 3 + 17, 1), b = pattern(10, 2);
  serve([&](session& s) {
    Msg q = expect(s, "get");
    EXPECT_EQ(q.F, "F");
    EXPECT_EQ(q.P, "dir/a.bin");
    sendFile(s, a, -5);
    expect(s, "get");
    sendFile(s, b);
    expect(s, "get");
    sendFile(s, "");
  });
  std::string got;
  Entry e{.Size = 0, .MTime = 0, .Base = 9, .Origin = "", .Deleted = true, .Dir = true};
  ASSERT_TRUE(client->getFile("F", "dir/a.bin", reader(got, SIZE_MAX, ok(), &e)));
  EXPECT_EQ(got, a);
  EXPECT_EQ(e, (Entry{.Size = static_cast<int64_t>(a.size()), .MTime = -5, .Base = 0, .Origin = "orig",
                      .Deleted = false, .Dir = false}));
  got.clear();
  ASSERT_TRUE(client->getFile("F", "b", reader(got, SIZE_MAX, ok())));
  EXPECT_EQ(got, b);
  got.clear();
  ASSERT_TRUE(client->getFile("F", "empty", reader(got, SIZE_MAX, ok())));
  EXPECT_EQ(got, "");
}

TEST_P(SessionTest, ReceiverOutcomesAndTheStream) {
  std::string big = pattern(kSessionBuf * 2 + 5, 3), small = pattern(1000, 4);
  serve([&](session& s) {
    // Success after reading part: the rest is skipped.
    expect(s, "get");
    sendFile(s, big);
    // Failure after reading everything: the stream stays in step.
    expect(s, "get");
    sendFile(s, small);
    // An error reply: the stream stays usable.
    expect(s, "get");
    ASSERT_TRUE(s.write(Msg{.T = "err", .Err = "file changed, try again"}));
    expect(s, "get");
    ASSERT_TRUE(s.write(Msg{.T = "index"}));
    expect(s, "get");
    sendFile(s, small);
    // Failure halfway: the client closes the stream, so the rest of the
    // body may meet a reset connection here.
    expect(s, "get");
    ASSERT_TRUE(s.write(Msg{.T = "file", .Size = static_cast<int64_t>(big.size()), .MTime = 42}));
    if (s.w.write(big.data(), big.size())) (void)s.w.flush();
    auto m = s.read();
    EXPECT_FALSE(m);
  });
  std::string got;
  ASSERT_TRUE(client->getFile("F", "big", reader(got, 10, ok())));
  EXPECT_EQ(got, big.substr(0, 10));

  got.clear();
  auto st = client->getFile("F", "small", reader(got, SIZE_MAX, fail("disk full")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");

  st = client->getFile("F", "x", reader(got, SIZE_MAX, ok()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "file changed, try again");
  st = client->getFile("F", "x", reader(got, SIZE_MAX, ok()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected reply");

  got.clear();
  ASSERT_TRUE(client->getFile("F", "small", reader(got, SIZE_MAX, ok())));
  EXPECT_EQ(got, small);

  got.clear();
  st = client->getFile("F", "big", reader(got, big.size() / 2, fail("disk full")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "transfer: disk full");
  // The stream is closed: nothing more can be asked on it.
  EXPECT_FALSE(client->getFile("F", "big", reader(got, SIZE_MAX, ok())));
}

TEST_P(SessionTest, StalledTransferTimesOutAsTransferError) {
  std::string bytes = pattern(5000, 5);
  Done release;
  serve([&](session& s) {
    expect(s, "get");
    Msg f{.T = "file", .Size = 10000, .MTime = 1};
    ASSERT_TRUE(s.write(f));
    ASSERT_TRUE(s.w.write(bytes.data(), bytes.size()));
    ASSERT_TRUE(s.w.flush());
    release.waitFor(10s);
  });
  client->timings.stallLimit = 200ms;
  std::string got;
  auto st = client->getFile("F", "p", reader(got, SIZE_MAX, ok()));
  release.fire();
  srv.join();  // before `release` goes: the server may still be inside waitFor
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errTimeout)) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("transfer: ")) << st.error().message();
  EXPECT_EQ(got, bytes);
}

TEST_P(SessionTest, StreamEndingInsideFileBytesIsATransferError) {
  // A receiver that passes the read error on, and one that hides it and
  // reports success: either way the short file is a transfer error.
  session::Receiver passOn = [](const Entry&, Reader& r) -> Status {
    char buf[64];
    for (;;) {
      auto k = r.read(buf, sizeof buf);
      if (!k) return k.error().is(errEOF) ? ok() : fail(k.error());
    }
  };
  session::Receiver hide = [](const Entry&, Reader& r) -> Status {
    char buf[64];
    while (r.read(buf, sizeof buf)) {
    }
    return ok();
  };
  for (const auto* recv : {&passOn, &hide}) {
    auto [a, b] = GetParam().make();
    auto c = newSession(std::move(a), "s");
    auto s = newSession(std::move(b), "c");
    std::thread t([&] {
      expect(*s, "get");
      ASSERT_TRUE(s->write(Msg{.T = "file", .Size = 100, .MTime = 1}));
      ASSERT_TRUE(s->w.write("abc", 3));
      ASSERT_TRUE(s->w.flush());
      s->conn->close();
    });
    auto st = c->getFile("F", "p", *recv);
    t.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errUnexpectedEOF)) << st.error().message();
    EXPECT_TRUE(st.error().message().starts_with("transfer: ")) << st.error().message();
  }
}

TEST_P(SessionTest, NegativeFileSizeIsATransferError) {
  serve([&](session& s) {
    expect(s, "get");
    ASSERT_TRUE(s.write(Msg{.T = "file", .Size = -1}));
  });
  bool called = false;
  auto st = client->getFile("F", "p", [&](const Entry&, Reader&) {
    called = true;
    return ok();
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(called);
  EXPECT_TRUE(st.error().message().starts_with("transfer: "));
}

TEST_P(SessionTest, CloseSaysByeThenEndsTheStream) {
  serve([&](session& s) {
    expect(s, "bye");
    auto m = s.read();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(errEOF)) << m.error().message();
  });
  client->close();
}

INSTANTIATE_TEST_SUITE_P(Conns, SessionTest,
                         ::testing::Values(PairMaker{"pipe", [] { return pipePair(); }},
                                           PairMaker{"tcp", tcpPair}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
