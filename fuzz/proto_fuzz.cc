// Fuzz target for the sync stream protocol: the input is what a peer sends.
//
// Two readers consume it: a plain frame reader, which also checks that every
// message it accepts re-encodes to a text that decodes to the same message,
// and a client session that asks for an index and files, with receivers that
// read all, part or none of each file and succeed or fail.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/sync/proto.h"

namespace qm {
namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "proto_fuzz: %s\n", what);
  std::abort();
}

struct MemReader : Reader {
  std::string_view data;
  size_t pos = 0;
  explicit MemReader(std::string_view d) : data(d) {}
  Result<size_t> read(void* buf, size_t n) override {
    if (pos == data.size()) return fail(errEOF);
    size_t k = std::min(n, data.size() - pos);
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

// The peer's bytes as a stream; what we send is dropped. Reads come in
// uneven pieces so buffer boundaries fall everywhere.
class MemConn : public Conn {
public:
  explicit MemConn(std::string_view d) : data_(d) {}
  Result<size_t> read(void* buf, size_t n) override {
    if (closed_) return fail(errClosed);
    if (pos_ == data_.size()) return fail(errEOF);
    size_t k = std::min({n, data_.size() - pos_, size_t{1} + (pos_ * 7919) % 97});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status write(const void*, size_t) override { return closed_ ? fail(errClosed) : ok(); }
  void close() override { closed_ = true; }
  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}
  std::string localAddr() const override { return "mem"; }
  std::string remoteAddr() const override { return "peer"; }

private:
  std::string_view data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// The direct reader and the tree reader agree on every text.
void checkDecoders(std::string_view in) {
  auto a = decodeMsg(in);
  auto b = decodeMsgTree(in);
  if (bool(a) != bool(b)) broken("the direct and the tree reader disagree on accepting a message");
  if (a && encodeMsg(*a) != encodeMsg(*b)) broken("the direct and the tree reader decode differently");
}

void checkFrames(std::string_view in) {
  MemReader r(in);
  for (;;) {
    size_t before = r.pos;
    auto m = readMsg(r);
    if (!m) break;
    if (r.pos <= before) broken("a message was read without consuming input");
    std::string enc = encodeMsg(*m);
    auto again = decodeMsg(enc);
    if (!again) broken("an accepted message re-encodes to text that does not decode");
    if (encodeMsg(*again) != enc) broken("re-encoding a message changed it");
    MemWriter w;
    if (!writeMsg(w, *m)) broken("writeMsg failed on a memory writer");
    MemReader back(w.data);
    auto framed = readMsg(back);
    if (!framed || back.pos != w.data.size() || encodeMsg(*framed) != enc) broken("frame round trip");
  }
}

void checkClient(std::string_view in, uint8_t mode) {
  // Small buffers put their boundaries inside messages and file bytes (and
  // keep runs fast); the logic does not depend on the size.
  static const size_t sizes[] = {1, 7, 64, 4096};
  auto s = newSession(std::make_unique<MemConn>(in), "peer", sizes[(mode >> 3) & 3]);
  for (int i = 0; i < 64; i++) {
    auto idx = s->getIndex("F");
    if (!idx && (idx.error().is(errEOF) || idx.error().is(errClosed))) break;
    int64_t announced = -1, delivered = 0;
    auto st = s->getFile("F", "p", [&](const Entry& e, Reader& body) -> Status {
      if (e.Size < 0 || e.Deleted || e.Dir || e.Base != 0) broken("receiver got an impossible entry");
      announced = e.Size;
      char buf[4096];
      int64_t want = (mode & 3) == 0 ? e.Size : (mode & 3) == 1 ? e.Size / 2 : 0;
      while (delivered < want) {
        auto k = body.read(buf, sizeof buf);
        if (!k) return fail(k.error());
        delivered += static_cast<int64_t>(*k);
      }
      if (delivered > e.Size) broken("the body reader yielded more than the announced size");
      return mode & 4 ? fail("receiver refused") : ok();
    });
    if (announced >= 0 && !st && delivered < announced && !st.error().message().starts_with("transfer: "))
      broken("a failed, partly read file is not a transfer error");
    if (!st && (st.error().is(errEOF) || st.error().is(errClosed))) break;
    mode = static_cast<uint8_t>(mode * 5 + 1);
  }
  s->close();
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  qm::checkDecoders(in);
  qm::checkFrames(in);
  qm::checkClient(in, size ? data[0] : 0);
  return 0;
}
