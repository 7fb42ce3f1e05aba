// The stream protocol spoken on every stream of a link.
//
// Wire format of one message: N (4 bytes, unsigned, big-endian), then N bytes
// of UTF-8 JSON encoding a Msg. No separator, checksum or version. A reader
// refuses N above kMaxMsg ("message too large") before reading the body; the
// stream is then out of step and must be abandoned. After a "file" message the
// next Size bytes are the raw file content, unframed.
//
// Message types ("t"): "open" (first message of every stream; "kind", and "to"
// or "from" for relays), "pong", "state", "index" (request with "f"; reply with
// "files", absent when empty), "get" ("f", "p"), "file" ("size", "mtime",
// "origin", then the bytes), "err" ("err"), "bye", "ok".
//
// Index pages: an "index" request that carries "after" (a path, possibly
// empty) asks for the entries after that path in byte order, a page at a
// time; each reply but the last says "more":true, and the client asks again
// with "after" set to the last path it got. A request without "after" gets
// the whole index in one reply, as a server that does not page answers any
// request (it ignores the key), so both sides work with peers of either kind.
//
// Thread safety: a session is used by one task at a time, except that its
// Conn may be closed from any thread (which wakes blocked calls).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/folder/entry.h"
#include "platform/base/error.h"
#include "platform/base/json.h"
#include "platform/io/conn.h"
#include "platform/io/stream.h"

namespace qm {

// Largest JSON text a reader accepts: 64 MiB.
inline constexpr uint32_t kMaxMsg = 64u << 20;
// A served index page stops once its entries' text reaches about this size,
// far below kMaxMsg however long the paths are.
inline constexpr size_t kIndexPageBytes = 4u << 20;
// Buffer size of a session's reader and writer.
inline constexpr size_t kSessionBuf = 256u << 10;

// "unexpected EOF": the stream ended inside a length prefix, a message body
// or announced file bytes. A clean end before a message is errEOF.
extern const Error& errUnexpectedEOF;

// One folder in a PeerState.
struct FolderInfo {
  std::string ID;     // "id"
  std::string Label;  // "label"
  std::string Rel;    // "rel", left out when empty
  int64_t Gen = 0;    // "gen"
  int64_t Bytes = 0;  // "bytes", left out when 0
  bool operator==(const FolderInfo&) const = default;
};

// What a device announces about itself on its control stream.
struct PeerState {
  std::string Name;                 // "name"
  std::vector<FolderInfo> Folders;  // "folders", always present
  std::vector<std::string> Reach;   // "reach", left out when empty
  bool Relay = false;               // "relay", left out when false
  bool operator==(const PeerState&) const = default;
};

// Compact JSON with a fixed key order, so equal states encode to equal bytes.
std::string encodePeerState(const PeerState& s);
// Missing or mistyped scalars read as zero values; unknown keys are ignored.
PeerState peerStateFromJson(const Json& j);

using FileMap = std::map<std::string, Entry>;

// One message. Every key but "t" is left out when empty, zero or absent.
struct Msg {
  std::string T;       // "t": the message type
  std::string F;       // "f": folder ID
  std::string P;       // "p": path inside the folder
  int64_t Size = 0;    // "size": file bytes that follow a "file" message
  int64_t MTime = 0;   // "mtime": Unix nanoseconds
  std::string Origin;  // "origin": device ID that made this version
  FileMap Files;       // "files": the index
  std::string Err;     // "err"
  std::string Kind;    // "kind": stream kind of an "open"
  std::string To;      // "to": relay target
  std::string From;    // "from": relayed stream's source
  std::optional<PeerState> State;  // "state"
  std::optional<std::string> After;  // "after": present (even empty) in a paged "index" request
  bool More = false;                 // "more": an "index" page with more pages to follow
};

// The JSON text of m. Invalid UTF-8 in strings becomes U+FFFD so the text
// always decodes.
std::string encodeMsg(const Msg& m);
// The text of an "index" reply built entry by entry, exactly as encodeMsg
// writes the same Msg, so a served page is never copied into a FileMap.
class IndexReplyText {
public:
  void add(std::string_view path, const Entry& e);
  std::string finish(bool more) &&;

private:
  std::string text_ = "{\"t\":\"index\",\"files\":{";
  bool any_ = false;
};

// Decodes one JSON text. Unknown keys are ignored; mistyped scalars read as
// zero. A text that is not an object, or whose "files", an index entry or
// "state" is not an object, is an error.
[[nodiscard]] Result<Msg> decodeMsg(std::string_view text);
// The same through a JSON tree: the reference that decodeMsg's direct reader
// must agree with (it falls back to this for shapes it does not take).
[[nodiscard]] Result<Msg> decodeMsgTree(std::string_view text);

// Reads exactly n bytes; errEOF when none came, errUnexpectedEOF when the
// stream ended part way.
[[nodiscard]] Status readFull(Reader& r, void* buf, size_t n);

// A buffered reader over a Conn. Reads at least as large as the buffer go
// straight into the caller's memory when nothing is buffered.
class BufReader : public Reader {
public:
  explicit BufReader(Conn& c, size_t size = kSessionBuf) : c_(c), buf_(new char[size]), cap_(size) {}
  [[nodiscard]] Result<size_t> read(void* buf, size_t n) override;
  // Drops up to n bytes, reading the stream only when nothing is buffered.
  [[nodiscard]] Result<size_t> skip(size_t n);
  size_t buffered() const { return end_ - pos_; }

private:
  [[nodiscard]] Status fill();
  Conn& c_;
  std::unique_ptr<char[]> buf_;
  size_t cap_, pos_ = 0, end_ = 0;
};

// A buffered writer over a Conn. After a failed write every later write and
// flush fails with the same error.
class BufWriter : public Writer {
public:
  explicit BufWriter(Conn& c, size_t size = kSessionBuf) : c_(c), buf_(new char[size]), cap_(size) {}
  [[nodiscard]] Status write(const void* buf, size_t n) override;
  [[nodiscard]] Status flush() override;

private:
  Conn& c_;
  std::unique_ptr<char[]> buf_;
  size_t cap_, len_ = 0;
  std::optional<Error> err_;
};

// Encodes m, writes the length and the JSON, flushes. The 64 MiB limit is
// the reader's; only a text too long for the 4-byte length is refused.
[[nodiscard]] Status writeMsg(Writer& w, const Msg& m);
// The same without the flush.
[[nodiscard]] Status bufferMsg(Writer& w, const Msg& m);
// Writes the length and a JSON text made elsewhere (IndexReplyText), flushes.
[[nodiscard]] Status writeMsgText(Writer& w, std::string_view body);
// Reads one framed message: errEOF at a clean end, errUnexpectedEOF inside a
// frame, "message too large" above kMaxMsg, or the decoder's error.
[[nodiscard]] Result<Msg> readMsg(Reader& r);

// The time limits of a session's requests, and the size of the index pages
// it serves; the engine hands every session it makes its own
// (EngineTimings::session), so tests can shorten them.
struct SessionTimings {
  size_t indexPage = 16384;                        // entries in one served index page (at most)
  Duration bye = std::chrono::seconds(2);          // writing the closing "bye"
  Duration index = std::chrono::seconds(60);       // an index request and its reply
  Duration request = std::chrono::seconds(30);     // writing a "get"
  Duration reply = std::chrono::seconds(30);       // waiting for the reply to a "get"
  Duration stallLimit = std::chrono::seconds(30);  // file bytes arriving without progress
};

// A stream in use: the Conn with its two 256 KiB buffers and the peer's ID.
struct session {
  // bufSize other than kSessionBuf is for tests.
  session(ConnPtr c, std::string peerID, size_t bufSize = kSessionBuf);
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  Conn& stream() { return *conn; }
  [[nodiscard]] Result<Msg> read() { return readMsg(r); }
  [[nodiscard]] Status write(const Msg& m) { return writeMsg(w, m); }

  // Sends "bye" within timings.bye (its failure ignored: the stream is
  // closed either way), then closes the stream.
  void close();

  // The folder's index from the server, asked for in pages; page gets each
  // one in path order (a server that does not page sends one page, all of
  // it). A reply without "files" is an empty page. Pages that do not move
  // forward, or entries at or before the path asked after, are refused.
  using PageFn = std::function<Status(FileMap& page)>;
  [[nodiscard]] Status getIndexPages(const std::string& folder, const PageFn& page);
  // The whole index, gathered from its pages.
  [[nodiscard]] Result<FileMap> getIndex(const std::string& folder);

  // Called with the announced entry and a reader of exactly its Size bytes.
  using Receiver = std::function<Status(const Entry&, Reader&)>;
  // Fetches one file into recv. Bytes recv leaves unread are skipped when it
  // succeeds; when it fails with bytes unread the stream is closed and the
  // error is "transfer: <recv's error>".
  [[nodiscard]] Status getFile(const std::string& folder, const std::string& path, const Receiver& recv);
  // getFile in two halves, so that requests can run ahead of their replies
  // (the server answers in order): askFile buffers a "get" without flushing;
  // takeFile reads the next reply.
  [[nodiscard]] Status askFile(const std::string& folder, const std::string& path);
  [[nodiscard]] Status takeFile(const Receiver& recv);

  ConnPtr conn;
  BufReader r;
  BufWriter w;
  std::string peer;
  SessionTimings timings;
};

std::unique_ptr<session> newSession(ConnPtr stream, std::string peer, size_t bufSize = kSessionBuf);

// Reads from a session's buffered reader, first moving the stream's read
// deadline to now plus the session's timings.stallLimit: a transfer has no total
// time limit, only a limit on time without progress.
class deadlineReader : public Reader {
public:
  explicit deadlineReader(session& s) : s_(s) {}
  [[nodiscard]] Result<size_t> read(void* buf, size_t n) override;

private:
  session& s_;
};

}  // namespace qm
