/*
 * Reads, checks and writes the configuration record as JSON. LoadConfig passes the file's text to
 * Config::decode, sets a damaged file aside, fills in the device ID and a default name, and saves
 * if it had to fill in either. Decoding is strict: one known key of the wrong type fails the whole
 * text. Saving writes the record anew from its fields, so unknown keys, which decoding ignores, do
 * not survive the next save.
 */
#include "core/config/config.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "platform/base/file.h"
#include "platform/base/log.h"

namespace qm {

namespace {

// Decoding reads with jread: a missing or null key leaves the field as it
// is; a key of the wrong type fails the whole decode, so a damaged file is set
// aside instead of being half-read and saved back.
constexpr std::string_view kWhat = "config";

// The longest prefix of s of at most n bytes that does not split a UTF-8
// sequence (a split one would make the file unencodable).
std::string cutUtf8(const std::string& s, size_t n) {
  // s[end] is the first byte to be dropped. While it is a continuation byte the cut would fall
  // inside a character, so end moves back to the lead byte. With n = 64 and a three-byte character
  // at 62 to 64, the result has 62 bytes.
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return s.substr(0, end);
}

// Counted in bytes, so 64 ASCII letters fit but only 32 two-byte ones.
constexpr size_t kMaxName = 64;

}  // namespace

OJson Folder::toJson() const {
  OJson j = OJson::object();
  j["id"] = ID;
  j["label"] = Label;
  j["path"] = Path;
  j["rel"] = Rel;
  putIfTrue(j, "on_request", OnRequest);
  return j;
}

Result<Folder> Folder::fromJson(const Json& j) {
  Folder f;
  // A null entry yields a folder with default fields, in line with jread, which treats a null key
  // as missing. Other values that are not objects fail.
  if (j.is_null()) return f;
  if (!j.is_object()) return fail("config: a folder is not an object");
  QM_TRY(jread(j, "id", f.ID, kWhat));
  QM_TRY(jread(j, "label", f.Label, kWhat));
  QM_TRY(jread(j, "path", f.Path, kWhat));
  QM_TRY(jread(j, "rel", f.Rel, kWhat));
  QM_TRY(jread(j, "on_request", f.OnRequest, kWhat));
  return f;
}

OJson Account::toJson() const {
  OJson j = OJson::object();
  j["id"] = ID;
  j["provider"] = Provider;
  putIfNonEmpty(j, "display", Display);
  putIfTrue(j, "ulvara", Ulvara);
  return j;
}

Result<Account> Account::fromJson(const Json& j) {
  Account a;
  // Null fails here too, so callers must sort it out first: Config::decode skips a null "account",
  // and Snapshot::fromJson passes only objects.
  if (!j.is_object()) return fail("config: \"account\" is not an object");
  QM_TRY(jread(j, "id", a.ID, kWhat));
  QM_TRY(jread(j, "provider", a.Provider, kWhat));
  QM_TRY(jread(j, "display", a.Display, kWhat));
  QM_TRY(jread(j, "ulvara", a.Ulvara, kWhat));
  return a;
}

OJson Config::toJson() const {
  OJson j = OJson::object();
  j["device_id"] = DeviceID;
  j["name"] = Name;
  j["autostart"] = Autostart;
  // An empty array read from the file sets foldersListed in decode, so it is written back as an
  // array and not as null.
  if (Folders.empty() && !foldersListed) {
    j["folders"] = nullptr;
  } else {
    OJson arr = OJson::array();
    for (const auto& f : Folders) arr.push_back(f.toJson());
    j["folders"] = std::move(arr);
  }
  if (Account) j["account"] = Account->toJson();
  putIfTrue(j, "removed", Removed);
  putIfNonEmpty(j, "service", Service);
  putIfNonEmpty(j, "updates", Updates);
  return j;
}

std::string Config::encode() const {
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8; the default handler
  // would throw, and the save with it.
  return toJson().dump(2, ' ', false, OJson::error_handler_t::replace) + "\n";
}

Result<Config> Config::decode(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return fail("config: not a JSON object");
  Config c;
  QM_TRY(jread(j, "device_id", c.DeviceID, kWhat));
  QM_TRY(jread(j, "name", c.Name, kWhat));
  QM_TRY(jread(j, "autostart", c.Autostart, kWhat));
  if (auto it = j.find("folders"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("config: \"folders\" is not an array");
    c.foldersListed = true;
    for (const auto& fj : *it) {
      auto f = Folder::fromJson(fj);
      if (!f) return fail(f.error());
      c.Folders.push_back(std::move(*f));
    }
  }
  if (auto it = j.find("account"); it != j.end() && !it->is_null()) {
    auto a = Account::fromJson(*it);
    if (!a) return fail(a.error());
    c.Account = std::move(*a);
  }
  QM_TRY(jread(j, "removed", c.Removed, kWhat));
  QM_TRY(jread(j, "service", c.Service, kWhat));
  QM_TRY(jread(j, "updates", c.Updates, kWhat));
  return c;
}

Status Config::save() {
  if (path.empty()) return ok();
  // Recorded before encoding, so that after the last folder is removed the file holds an empty
  // array instead of null.
  if (!Folders.empty()) foldersListed = true;
  auto slash = path.find_last_of('/');
  // A bare file name, or a file directly under the root, has no parent folder to create.
  if (slash != std::string::npos && slash > 0) QM_TRY(makeDirs(path.substr(0, slash), 0755));
  return writeFileAtomic(path, encode(), 0600);
}

Result<std::string> systemHostName() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so even a host name that fills it and comes
  // back without a terminator still ends in a zero byte.
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(errnoError("gethostname"));
  return std::string(buf);
}

Result<Config> LoadConfig(const std::string& dataDir, const std::string& deviceID,
                          const HostNameFunc& hostName) {
  std::string path = joinPath(dataDir, "config.json");
  Config c;
  if (auto data = readFile(path)) {
    std::string_view text = *data;
    // Drops the three bytes of a UTF-8 byte order mark before decoding.
    if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (auto d = Config::decode(text)) {
      c = std::move(*d);
    } else {
      // Kept aside for the user rather than overwritten by the fresh record
      // (every damaged copy: a second one never replaces the first).
      c = Config{};
      if (auto copy = setAside(path)) {
        c.brokenCopy = *copy;
        log::warn("config.json could not be read ({}); starting with no folders and no account (the damaged file "
                  "is kept as {})",
                  d.error().message(), *copy);
      } else {
        // Never overwrite what could not be kept.
        return fail(Error::wrap("config.json could not be read nor kept aside", copy.error()));
      }
    }
  }
  // Set only now because decode returns a record with an empty path, and with an empty path save()
  // below would write nothing.
  c.path = path;

  bool dirty = false;
  // The ID handed in by the caller wins over the one in the file.
  if (c.DeviceID != deviceID) {
    c.DeviceID = deviceID;
    dirty = true;
  }
  if (c.Name.empty()) {
    std::string name;
    if (hostName) {
      if (auto h = hostName()) name = *h;
    }
    // The suffix goes before the empty test: "studio.local" becomes "studio", while a bare
    // ".local" becomes empty and then "machine". A failed host name lookup ends at "machine" as
    // well.
    if (name.ends_with(".local")) name.resize(name.size() - 6);
    if (name.empty()) name = "machine";
    c.Name = name;
    dirty = true;
  }
  // Done before the save, so a long default name is stored already cut. A long name from the file
  // does not set dirty; it is shortened in memory and reaches the file with the next save.
  if (c.Name.size() > kMaxName) c.Name = cutUtf8(c.Name, kMaxName);
  if (dirty) QM_TRY(c.save());
  return c;
}

}  // namespace qm
