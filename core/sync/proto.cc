/*
 * Turns messages into length-prefixed JSON and back, and runs the requesting side of index and
 * file transfers on a stream. Going out, a message is encoded, framed and held in a buffered
 * writer until a flush; coming in, the length is read first, then the body, which is tried on two
 * fast decoders before the general one. A session joins one connection with its buffered reader
 * and writer. Replies are taken in the order of the requests, so the stream must stand at a
 * message boundary before the next read; a file transfer that loses that position closes the
 * connection.
 */
#include "core/sync/proto.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/base/log.h"

namespace qm {

// Marks a stream that ends inside something already begun, as against errEOF, a clean end between
// messages.
const Error& errUnexpectedEOF = Error::fixed("unexpected EOF", ErrorKind::Conn);

namespace {

void appendInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A JSON string literal; invalid UTF-8 bytes become U+FFFD so that the
// receiver's decoder, which validates UTF-8, never rejects our own message.
void appendStr(std::string& out, std::string_view s) {
  if (validUtf8(s)) {
    appendJsonString(out, s);
    return;
  }
  std::string clean;
  clean.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The length is guessed from the lead byte and then checked. In "a", 0xFF, "b" the middle byte
    // claims four bytes, more than are left, so it alone is replaced and "b" is kept.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len <= s.size() && validUtf8(s.substr(i, len))) {
      clean.append(s.substr(i, len));
      i += len;
    } else {
      clean += "\xEF\xBF\xBD";
      i++;
    }
  }
  appendJsonString(out, clean);
}

// An empty value is left out and reads back as empty. The leading comma means that another member
// must already have been written; the key is not escaped.
void putStr(std::string& out, const char* key, const std::string& v) {
  if (v.empty()) return;
  out += ",\"";
  out += key;
  out += "\":";
  appendStr(out, v);
}

void putInt(std::string& out, const char* key, int64_t v) {
  if (v == 0) return;
  out += ",\"";
  out += key;
  out += "\":";
  appendInt(out, v);
}

// Shared by encodeMsg and IndexReplyText, so both write an entry the same way.
void appendFilesMember(std::string& out, std::string_view path, const Entry& e) {
  appendStr(out, path);
  out.push_back(':');
  appendEntryJson(out, e);
}

}  // namespace

void IndexReplyText::add(std::string_view path, const Entry& e) {
  if (any_) text_.push_back(',');
  any_ = true;
  appendFilesMember(text_, path, e);
}

// Moves the text out, so the object is spent afterwards. With no entries, the opening of "files"
// that the text still ends in is cut off again.
std::string IndexReplyText::finish(bool more) && {
  // An empty "files" is left out, as encodeMsg leaves it out.
  if (any_) text_.push_back('}');
  else text_.resize(text_.size() - std::string_view(",\"files\":{").size());
  if (more) text_ += ",\"more\":true";
  text_.push_back('}');
  return std::move(text_);
}

// Besides going to the peer, this text is how runControl detects a change: a field added here
// makes a new state go out whenever its value moves.
std::string encodePeerState(const PeerState& s) {
  std::string out = "{\"name\":";
  appendStr(out, s.Name);
  out += ",\"folders\":[";
  for (size_t i = 0; i < s.Folders.size(); i++) {
    const FolderInfo& f = s.Folders[i];
    if (i) out.push_back(',');
    out += "{\"id\":";
    appendStr(out, f.ID);
    out += ",\"label\":";
    appendStr(out, f.Label);
    putStr(out, "rel", f.Rel);
    out += ",\"gen\":";
    appendInt(out, f.Gen);
    putInt(out, "bytes", f.Bytes);
    out.push_back('}');
  }
  out.push_back(']');
  if (!s.Reach.empty()) {
    out += ",\"reach\":[";
    for (size_t i = 0; i < s.Reach.size(); i++) {
      if (i) out.push_back(',');
      appendStr(out, s.Reach[i]);
    }
    out.push_back(']');
  }
  if (s.Relay) out += ",\"relay\":true";
  out.push_back('}');
  return out;
}

// Lenient about shape: a folder that is not an object still becomes an empty FolderInfo, which
// limitPeerState later drops for its empty ID. Likewise a reach element that is not a string still
// takes up a place.
PeerState peerStateFromJson(const Json& j) {
  PeerState s;
  if (!j.is_object()) return s;
  s.Name = jget<std::string>(j, "name");
  if (auto it = j.find("folders"); it != j.end() && it->is_array()) {
    s.Folders.reserve(it->size());
    for (const Json& e : *it) {
      FolderInfo f;
      if (e.is_object()) {
        f.ID = jget<std::string>(e, "id");
        f.Label = jget<std::string>(e, "label");
        f.Rel = jget<std::string>(e, "rel");
        f.Gen = jget<int64_t>(e, "gen");
        f.Bytes = jget<int64_t>(e, "bytes");
      }
      s.Folders.push_back(std::move(f));
    }
  }
  if (auto it = j.find("reach"); it != j.end() && it->is_array()) {
    s.Reach.reserve(it->size());
    for (const Json& e : *it) s.Reach.push_back(e.is_string() ? e.get<std::string>() : std::string());
  }
  s.Relay = jget<bool>(j, "relay");
  return s;
}

// The key order matters for speed. An index page has to come out as "t", "files" and "more" with
// nothing between them, or readOwnIndexPage does not recognize it and a slower reader takes over.
std::string encodeMsg(const Msg& m) {
  std::string out = "{\"t\":";
  appendStr(out, m.T);
  putStr(out, "f", m.F);
  putStr(out, "p", m.P);
  putInt(out, "size", m.Size);
  putInt(out, "mtime", m.MTime);
  putStr(out, "origin", m.Origin);
  if (!m.Files.empty()) {
    out += ",\"files\":{";
    bool first = true;
    for (const auto& [path, e] : m.Files) {
      if (!first) out.push_back(',');
      first = false;
      appendFilesMember(out, path, e);
    }
    out.push_back('}');
  }
  putStr(out, "err", m.Err);
  putStr(out, "kind", m.Kind);
  putStr(out, "to", m.To);
  putStr(out, "from", m.From);
  if (m.State) {
    out += ",\"state\":";
    out += encodePeerState(*m.State);
  }
  // Present even when empty: the key itself asks for pages.
  if (m.After) {
    out += ",\"after\":";
    appendStr(out, *m.After);
  }
  if (m.More) out += ",\"more\":true";
  out.push_back('}');
  return out;
}

namespace {

// Decodes a message straight into a Msg, without a JSON tree: an index page
// of 16,384 entries would otherwise become some 100,000 tree nodes. Anything
// it is not sure to read exactly as the tree reader does (a "state", a
// mistyped known key, a malformed "files") stops it, and the tree reader
// decides.
class FastMsgReader final : public nlohmann::json_sax<Json> {
public:
  Msg m;

  // In this and the other callbacks, returning false stops the parse; decodeMsg then throws away
  // the partial Msg and uses the tree reader.
  bool null() override { return scalar(Kind::Null, false, 0, nullptr); }
  bool boolean(bool v) override { return scalar(Kind::Bool, v, 0, nullptr); }
  bool number_integer(number_integer_t v) override { return scalar(Kind::Int, false, v, nullptr); }
  bool number_unsigned(number_unsigned_t v) override {
    // A number above INT64_MAX does not fit the fields. For "size" it stops the parse, while under
    // an unknown key it is ignored.
    if (v > uint64_t(INT64_MAX)) return skip_ > 0 || scalar(Kind::Other, false, 0, nullptr);
    return scalar(Kind::Int, false, int64_t(v), nullptr);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, false, 0, nullptr); }
  bool string(string_t& v) override { return scalar(Kind::Str, false, 0, &v); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    switch (depth_) {
      case 0:
        return depth_ = 1, true;
      case 1:
        if (key_ == "files") {
          // In a tree a second "files" replaces the first, but here the entries of both would be
          // mixed, so the parse stops.
          if (filesSeen_) return false;
          filesSeen_ = true;
          return depth_ = 2, true;
        }
        if (known1(key_)) return false;  // "state" and mistyped keys
        return skip_ = 1, true;
      case 2:
        cur_ = Entry{};
        // The key is the entry's path. It is moved aside because the entry's own keys will
        // overwrite key_.
        rel_.swap(key_);
        return depth_ = 3, true;
      default:
        if (known3(key_)) return false;
        return skip_ = 1, true;
    }
  }
  bool end_object() override {
    if (skip_ > 0) return --skip_, true;
    // The hint makes insertion cheap when paths arrive in ascending order. Other orders still end
    // up in the right place, and a repeated path takes the later entry.
    if (depth_ == 3) m.Files.insert_or_assign(m.Files.end(), std::move(rel_), std::move(cur_));
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    // An array is skipped under an unknown key of the message or of an entry. Anywhere else it
    // stops the parse.
    if ((depth_ == 1 && !known1(key_)) || (depth_ == 3 && !known3(key_))) return skip_ = 1, true;
    return false;
  }
  // Reached only while skipping, because start_array otherwise has already stopped the parse, so
  // skip_ is at least 1.
  bool end_array() override { return --skip_, true; }
  bool key(string_t& k) override {
    // Swapped, not copied: the parser refills its own buffer either way.
    if (skip_ == 0) key_.swap(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
  enum class Kind { Null, Bool, Int, Str, Other };

  // Has to name each key that decodeMsgTree reads. One missing here would be skipped as unknown
  // instead of being left to the tree reader.
  static bool known1(const std::string& k) {
    for (const char* n : {"t", "f", "p", "origin", "err", "kind", "to", "from", "after", "size", "mtime", "more",
                          "files", "state"})
      if (k == n) return true;
    return false;
  }
  static bool known3(const std::string& k) {
    for (const char* n : {"s", "m", "b", "d", "dir", "o"})
      if (k == n) return true;
    return false;
  }
  // A null reads as the zero value, as a later duplicate key overrides an
  // earlier one; another type than expected is left to the tree reader.
  static bool take(std::string& to, Kind kind, std::string* v) {
    if (kind != Kind::Str && kind != Kind::Null) return false;
    to = v ? std::move(*v) : std::string();
    return true;
  }
  static bool take(int64_t& to, Kind kind, int64_t n) {
    if (kind != Kind::Int && kind != Kind::Null) return false;
    to = n;
    return true;
  }
  static bool take(bool& to, Kind kind, bool b) {
    if (kind != Kind::Bool && kind != Kind::Null) return false;
    to = b;
    return true;
  }

  // Stores a plain value by the current depth and key. Values inside a skipped part and under
  // unknown keys are accepted and dropped.
  bool scalar(Kind kind, bool b, int64_t n, std::string* v) {
    if (skip_ > 0) return true;
    const std::string& k = key_;
    if (depth_ == 1) {
      if (k == "t") return take(m.T, kind, v);
      if (k == "f") return take(m.F, kind, v);
      if (k == "p") return take(m.P, kind, v);
      if (k == "origin") return take(m.Origin, kind, v);
      if (k == "err") return take(m.Err, kind, v);
      if (k == "kind") return take(m.Kind, kind, v);
      if (k == "to") return take(m.To, kind, v);
      if (k == "from") return take(m.From, kind, v);
      if (k == "after") {
        // Null leaves After unset, which differs from an empty string: a set After asks for pages.
        if (kind == Kind::Null) return m.After.reset(), true;
        return take(m.After.emplace(), kind, v);
      }
      if (k == "size") return take(m.Size, kind, n);
      if (k == "mtime") return take(m.MTime, kind, n);
      if (k == "more") return take(m.More, kind, b);
      // As a later duplicate overrides an earlier one, a null drops the entries read so far.
      if (kind == Kind::Null && k == "files") return m.Files.clear(), true;
      if (kind == Kind::Null && k == "state") return true;
      return !known1(k);  // "files" or "state" as another scalar
    }
    if (depth_ == 3) {
      if (k == "s") return take(cur_.Size, kind, n);
      if (k == "m") return take(cur_.MTime, kind, n);
      if (k == "b") return take(cur_.Base, kind, n);
      if (k == "d") return take(cur_.Deleted, kind, b);
      if (k == "dir") return take(cur_.Dir, kind, b);
      if (k == "o") return take(cur_.Origin, kind, v);
      return true;
    }
    return false;  // a top-level scalar, or an entry that is not an object
  }

  int depth_ = 0;  // 1: the message, 2: "files", 3: one entry
  int skip_ = 0;   // nesting depth of a value being skipped
  bool filesSeen_ = false;
  std::string key_, rel_;
  Entry cur_;
};

}  // namespace

namespace {

// An index page exactly as encodeMsg writes it: the bulk of an index
// exchange, read without the JSON lexer. Anything else returns false.
bool readOwnIndexPage(std::string_view text, Msg& m) {
  // Matches the text literally, so a space or another key makes it fail. On false m may be half
  // filled, and the caller must discard it.
  OwnEntryReader r(text);
  if (!r.lit("{\"t\":\"index\",\"files\":{")) return false;
  m.T = "index";
  bool read = r.entries([&](std::string&& rel, Entry&& e) {
    m.Files.insert_or_assign(m.Files.end(), std::move(rel), std::move(e));
    return true;
  });
  if (!read) return false;
  if (r.lit(",\"more\":true")) m.More = true;
  // Bytes after the closing brace also fail the match, which leaves the verdict to the other
  // readers.
  return r.lit("}") && r.atEnd();
}

}  // namespace

// Tries the readers from the narrowest to the most general, each starting afresh. The fast two can
// only accept, so any error a caller sees comes from decodeMsgTree.
Result<Msg> decodeMsg(std::string_view text) {
  if (Msg m; readOwnIndexPage(text, m)) return m;
  if (text.find('\0') == std::string_view::npos) {
    FastMsgReader r;
    bool done = false;
    try {
      done = Json::sax_parse(text, &r);
    } catch (const std::exception&) {
      done = false;
    }
    if (done) return std::move(r.m);
  }
  return decodeMsgTree(text);
}

Result<Msg> decodeMsgTree(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return fail("malformed message: not a JSON object");
  Msg m;
  m.T = jget<std::string>(j, "t");
  m.F = jget<std::string>(j, "f");
  m.P = jget<std::string>(j, "p");
  m.Size = jget<int64_t>(j, "size");
  m.MTime = jget<int64_t>(j, "mtime");
  m.Origin = jget<std::string>(j, "origin");
  // A null "files" counts as absent, but any other type that is not an object fails the whole
  // message.
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("malformed message: \"files\" is not an object");
    for (const auto& [path, e] : it->items()) {
      if (!e.is_object()) return fail("malformed message: an index entry is not an object");
      m.Files.emplace(path, entryFromJson(e));
    }
  }
  m.Err = jget<std::string>(j, "err");
  m.Kind = jget<std::string>(j, "kind");
  m.To = jget<std::string>(j, "to");
  m.From = jget<std::string>(j, "from");
  if (auto it = j.find("state"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("malformed message: \"state\" is not an object");
    m.State = peerStateFromJson(*it);
  }
  if (auto it = j.find("after"); it != j.end() && it->is_string()) m.After = it->get<std::string>();
  m.More = jget<bool>(j, "more");
  return m;
}

// Loops because one read may return less than asked. For a 4-byte header, an end before the first
// byte is errEOF and an end after two bytes is errUnexpectedEOF.
Status readFull(Reader& r, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    auto k = r.read(p + got, n - got);
    if (!k) {
      if (got > 0 && k.error().is(errEOF)) return fail(errUnexpectedEOF);
      return fail(k.error());
    }
    got += *k;
  }
  return ok();
}

// Call it only when the buffer is empty, since unread bytes are overwritten. After a failure the
// buffer is empty.
Status BufReader::fill() {
  pos_ = end_ = 0;
  auto k = c_.read(buf_.get(), cap_);
  if (!k) return fail(k.error());
  end_ = *k;
  return ok();
}

// May return less than asked. With a capacity of 4096 and 100 bytes buffered, a read of 8192
// returns those 100; the next such read bypasses the buffer.
Result<size_t> BufReader::read(void* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ == end_) {
    if (n >= cap_) return c_.read(buf, n);
    QM_TRY(fill());
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(buf, buf_.get() + pos_, k);
  pos_ += k;
  return k;
}

// Like read without the copy. It passes over one buffer's worth at most, so callers have to loop.
Result<size_t> BufReader::skip(size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ == end_) QM_TRY(fill());
  size_t k = std::min(n, end_ - pos_);
  pos_ += k;
  return k;
}

// The first error sticks: later writes and flushes return it without touching the connection. With
// a capacity of 8 and 3 bytes held, writing 20 copies 5, flushes, and sends the other 15 directly.
Status BufWriter::write(const void* buf, size_t n) {
  if (err_) return fail(*err_);
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (len_ == 0 && n >= cap_) {
      auto s = c_.write(p, n);
      if (!s) err_ = s.error();
      return s;
    }
    size_t k = std::min(cap_ - len_, n);
    std::memcpy(buf_.get() + len_, p, k);
    len_ += k;
    p += k;
    n -= k;
    if (len_ == cap_) QM_TRY(flush());
  }
  return ok();
}

Status BufWriter::flush() {
  if (err_) return fail(*err_);
  if (len_ == 0) return ok();
  auto s = c_.write(buf_.get(), len_);
  // Reset even when the write failed, as part of the bytes may be out already; err_ keeps anything
  // from following them.
  len_ = 0;
  if (!s) err_ = s.error();
  return s;
}

Status writeMsg(Writer& w, const Msg& m) {
  QM_TRY(bufferMsg(w, m));
  return w.flush();
}

namespace {

// The length goes first, high byte first: a body of 300 bytes gets the header 00 00 01 2C. Nothing
// is flushed here.
Status bufferText(Writer& w, std::string_view body) {
  if (body.size() > std::numeric_limits<uint32_t>::max()) return fail("message too large");
  auto n = static_cast<uint32_t>(body.size());
  unsigned char hdr[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  QM_TRY(w.write(hdr, sizeof hdr));
  return w.write(body.data(), body.size());
}

}  // namespace

Status writeMsgText(Writer& w, std::string_view body) {
  QM_TRY(bufferText(w, body));
  return w.flush();
}

Status bufferMsg(Writer& w, const Msg& m) { return bufferText(w, encodeMsg(m)); }


// A clean end before the header comes back as errEOF, which lets a caller tell a finished stream
// from a broken one.
Result<Msg> readMsg(Reader& r) {
  unsigned char hdr[4];
  QM_TRY(readFull(r, hdr, sizeof hdr));
  uint32_t n = uint32_t{hdr[0]} << 24 | uint32_t{hdr[1]} << 16 | uint32_t{hdr[2]} << 8 | hdr[3];
  if (n > kMaxMsg) return fail("message too large");
  // Grow with what actually arrives, so a peer that only announces 64 MiB
  // does not make us hold 64 MiB.
  std::string body;
  size_t got = 0;
  while (got < n) {
    // The buffer starts at 64 KiB and doubles up to n: a body of 200 KiB is read up to 64, 128 and
    // then 200 KiB.
    size_t next = std::min<size_t>(n, std::max<size_t>(got * 2, 64u << 10));
    body.resize(next);
    auto s = readFull(r, body.data() + got, next - got);
    // An end exactly between two steps looks like a clean errEOF to readFull, but the message has
    // begun, so it is converted.
    if (!s) return fail(s.error().is(errEOF) ? errUnexpectedEOF : s.error());
    got = next;
  }
  return decodeMsg(body);
}

namespace {

// Yields exactly left bytes of in, then errEOF; an earlier end of in is
// errUnexpectedEOF.
class limitedReader : public Reader {
public:
  limitedReader(Reader& in, int64_t n) : in_(in), left_(n) {}
  Result<size_t> read(void* buf, size_t n) override {
    // Must come before the cast below, where a negative count would turn into a huge one.
    if (left_ <= 0) return fail(errEOF);
    n = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(left_)));
    auto k = in_.read(buf, n);
    if (!k) return fail(k.error().is(errEOF) ? errUnexpectedEOF : k.error());
    left_ -= static_cast<int64_t>(*k);
    return k;
  }
  // What is still unread on the stream; takeFile uses it to tell whether the next message can be
  // reached.
  int64_t left() const { return left_; }

private:
  Reader& in_;
  int64_t left_;
};

}  // namespace

// conn has to be initialized before r and w, which are built on the connection it owns.
session::session(ConnPtr c, std::string peerID, size_t bufSize)
    : conn(std::move(c)), r(*conn, bufSize), w(*conn, bufSize), peer(std::move(peerID)) {}

std::unique_ptr<session> newSession(ConnPtr stream, std::string peer, size_t bufSize) {
  return std::make_unique<session>(std::move(stream), std::move(peer), bufSize);
}

void session::close() {
  // Bounds the farewell, so a peer that has stopped reading cannot hold up the close.
  conn->setWriteDeadline(Clock::now() + timings.bye);
  Msg bye;
  bye.T = "bye";
  // The peer learns of the end from the close as well; "bye" only makes it
  // clean, so a failure is not worth more than a debug line.
  if (auto st = write(bye); !st) log::debug("bye to {} not sent: {}", peer, st.error().message());
  conn->close();
}

// Fetches the index page by page and keeps one request ahead: the next page is asked for before
// the callback sees the current one. Each request renews the deadline for both directions.
Status session::getIndexPages(const std::string& folder, const PageFn& page) {
  auto ask = [&](const std::string& after) {
    conn->setDeadline(Clock::now() + timings.index);
    Msg q;
    q.T = "index";
    q.F = folder;
    q.After = after;
    return write(q);
  };
  std::string after;
  QM_TRY(ask(after));
  for (bool first = true;; first = false) {
    auto m = read();
    if (!m) return fail(m.error());
    if (m->T == "err") return fail(Error(m->Err));
    if (m->T != "index") return fail("unexpected reply");
    // A server that repeats itself must not make the client go round forever
    // nor decide on one path twice.
    if (!first) m->Files.erase(m->Files.begin(), m->Files.upper_bound(after));
    // An empty page gives no last path to continue from, and the rbegin below would be undefined.
    if (m->More && m->Files.empty()) return fail("malformed index: a page with nothing in it");
    bool more = m->More;
    if (more) {
      // Copied before the callback runs, since that may empty the map, as getIndex does by merging
      // it.
      after = m->Files.rbegin()->first;
      // The server makes the next page while this one is decided.
      QM_TRY(ask(after));
    }
    auto st = page(m->Files);
    if (!st) {
      // The stream stays usable: the reply already asked for is read and dropped.
      if (more) (void)read();
      return st;
    }
    if (!more) return ok();
  }
}

Result<FileMap> session::getIndex(const std::string& folder) {
  FileMap all;
  QM_TRY(getIndexPages(folder, [&](FileMap& p) -> Status {
    all.merge(p);
    return ok();
  }));
  return all;
}

Status session::getFile(const std::string& folder, const std::string& path, const Receiver& recv) {
  QM_TRY(askFile(folder, path));
  conn->setWriteDeadline(Clock::now() + timings.request);
  QM_TRY(w.flush());
  return takeFile(recv);
}

// Only buffers the request, so several can go out in one flush. The caller flushes and then calls
// takeFile once for each request, in the same order. The deadline is set here because a full
// buffer is written at once.
Status session::askFile(const std::string& folder, const std::string& path) {
  conn->setWriteDeadline(Clock::now() + timings.request);
  Msg q;
  q.T = "get";
  q.F = folder;
  q.P = path;
  return bufferMsg(w, q);
}

// Hands the body to recv as a reader that ends after Size bytes. Once it returns ok, the stream is
// at the next message, however little recv read. An "err" reply also leaves the stream usable.
Status session::takeFile(const Receiver& recv) {
  conn->setReadDeadline(Clock::now() + timings.reply);
  auto m = read();
  if (!m) return fail(m.error());
  if (m->T == "err") return fail(Error(m->Err));
  if (m->T != "file") return fail("unexpected reply");
  if (m->Size < 0) {
    // No byte count to skip: the stream's position is unknown.
    conn->close();
    return fail(Error::wrap("transfer", Error("bad file size"), ErrorKind::Transfer));
  }
  // No limit on the transfer as a whole; deadlineReader sets one for each read, so a large file
  // may take long as long as it keeps moving.
  conn->setDeadline(std::nullopt);

  Entry e;
  e.Size = m->Size;
  e.MTime = m->MTime;
  e.Origin = m->Origin;
  deadlineReader dr(*this);
  limitedReader body(dr, m->Size);
  Status st = recv(e, body);
  if (!st) {
    // A receiver that failed after reading everything, say on storing the file, leaves the stream
    // in place. With 400 of 1000 bytes read, 600 are still to come, so the connection is closed.
    if (body.left() == 0) return st;
    conn->close();
    // A receiver that already calls it a transfer failure keeps its text.
    if (st.error().isKind(ErrorKind::Transfer)) return st;
    return fail(Error::wrap("transfer", st.error(), ErrorKind::Transfer));
  }
  // Skip what the receiver left, so the stream is at the next message.
  for (int64_t left = body.left(); left > 0;) {
    conn->setReadDeadline(Clock::now() + timings.stallLimit);
    // Capped so that the 64-bit count also fits a 32-bit size_t; the loop takes care of the rest.
    auto k = r.skip(static_cast<size_t>(std::min<int64_t>(left, std::numeric_limits<int32_t>::max())));
    if (!k) {
      conn->close();
      return fail(Error::wrap("transfer", k.error().is(errEOF) ? errUnexpectedEOF : k.error(), ErrorKind::Transfer));
    }
    left -= static_cast<int64_t>(*k);
  }
  return ok();
}

// Reads through the session's buffer, not the connection, because the start of the body may have
// arrived along with the message before it.
Result<size_t> deadlineReader::read(void* buf, size_t n) {
  s_.conn->setReadDeadline(Clock::now() + s_.timings.stallLimit);
  return s_.r.read(buf, n);
}

}  // namespace qm
