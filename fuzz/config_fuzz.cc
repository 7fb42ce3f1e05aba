// Fuzz target for "config.json": the input is the file's text.
//
// A text that decodes must encode to a text that decodes to the same record,
// and that encoding must be stable. LoadConfig then reads the same text from
// a scratch data folder: it must always come back with a record (a damaged
// file is set aside, not fatal), a name of at most 64 bytes cut on a character
// boundary, and a saved file that decodes to what it returned.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/config/config.h"
#include "core/folder/entry.h"
#include "fuzz/support.h"
#include "platform/base/file.h"

namespace qm {
namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "config_fuzz: %s\n", what);
  std::abort();
}

bool same(const Config& a, const Config& b) {
  return a.DeviceID == b.DeviceID && a.Name == b.Name && a.Autostart == b.Autostart && a.Folders == b.Folders &&
         a.Account == b.Account && a.Removed == b.Removed && a.Service == b.Service && a.Updates == b.Updates;
}

void checkDecode(std::string_view text) {
  auto c = Config::decode(text);
  if (!c) return;
  std::string enc = c->encode();
  auto back = Config::decode(enc);
  if (!back) broken("an encoded config does not decode");
  if (!same(*back, *c)) broken("a config does not survive its encoding");
  if (back->foldersListed != (c->foldersListed || !c->Folders.empty()))
    broken("a listed \"folders\" was lost on the way");
  if (back->encode() != enc) broken("re-encoding a config changed it");
}

void checkLoad(std::string_view text) {
  const std::string& dir = scratchDir("config-fuzz");
  std::string path = dir + "/config.json";
  ::unlink((path + ".broken").c_str());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f) broken("cannot write the config file");
  }
  auto c = LoadConfig(dir, "dev", [] { return Result<std::string>("host.local"); });
  if (!c) broken("LoadConfig failed on a writable data folder");
  if (c->DeviceID != "dev") broken("the device ID was not filled in");
  if (c->Name.empty() || c->Name.size() > 64) broken("the name is empty or too long");
  if (!validUtf8(c->Name)) broken("the name was cut inside a character");
  auto saved = readFile(path);
  if (!saved) return;  // nothing changed, so nothing was written
  auto back = Config::decode(*saved);
  if (!back) {
    if (*saved == text) return;  // left alone: the name and ID were fine
    broken("LoadConfig wrote a file it cannot read");
  }
  if (*saved != text && !same(*back, *c)) broken("the saved config is not the one returned");
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::quietLogs();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qm::checkDecode(text);
  qm::checkLoad(text);
  return 0;
}
