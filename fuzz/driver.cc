// A stand-alone driver for the fuzz targets, for compilers without libFuzzer.
//
// It has no coverage feedback: it mutates the seed inputs (bit and byte
// changes, inserted and deleted ranges, dictionary tokens, splices, and
// rewritten 4-byte length prefixes) and runs the target on each for a while.
// The input that crashes is written to "crash-input" in the current folder.
//
//   <target> [-seconds=N] [-seed=N] [-max_len=N] [-dict=FILE] [DIR|FILE]...
//
// Files given by name (not in a folder) are run once each and nothing else is
// done, to replay a crash. Options that libFuzzer knows look the same.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
// Lets main register saveCurrent as the sanitizer's death callback where this header exists.
#define QM_HAVE_SANITIZER_API 1
#endif
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Global because neither a signal handler nor the death callback can be handed the input as an
// argument.
std::string current;  // the input being run, for the crash hooks

// May run inside a signal handler, so it uses plain system calls: the crash may have struck in the
// middle of stdio or an allocation. The loop handles partial writes.
void saveCurrent() {
  int fd = ::open("crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  while (off < current.size()) {
    ssize_t k = ::write(fd, current.data() + off, current.size() - off);
    if (k <= 0) break;
    off += static_cast<size_t>(k);
  }
  ::close(fd);
  static const char msg[] = "fuzz driver: the failing input is in crash-input\n";
  (void)!::write(2, msg, sizeof msg - 1);
}

// Restores the default action and raises the signal again, so the process still ends by the
// original signal and its caller sees a crash.
void onSignal(int sig) {
  saveCurrent();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A file that cannot be opened reads as an empty string, and so runs as an empty input.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// libFuzzer dictionary lines: name="value" or "value", with \\, \" and \xNN.
std::vector<std::string> readDict(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    size_t q = line.find('"');
    if (line.empty() || line[0] == '#' || q == std::string::npos) continue;
    // The last quote closes the value, so escaped quotes inside it need no special search. A line
    // with a single quote has end equal to q and is skipped.
    size_t end = line.rfind('"');
    if (end <= q) continue;
    std::string v;
    for (size_t i = q + 1; i < end; i++) {
      if (line[i] != '\\' || i + 1 >= end) {
        v.push_back(line[i]);
      } else if (line[i + 1] == 'x' && i + 3 < end) {
        // For \x41 the two digits start at i + 2; adding 3 here and 1 in the loop passes all four
        // characters. With fewer than two characters left before the closing quote, the branch
        // below keeps the x as a plain letter.
        v.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else {
        v.push_back(line[++i]);
      }
    }
    out.push_back(v);
  }
  return out;
}

// Produces inputs by changing copies of the seeds. With the same build, the same seed number, seed
// inputs, dictionary and limit give the same sequence.
class Mutator {
public:
  Mutator(uint64_t seed, std::vector<std::string> seeds, std::vector<std::string> dict, size_t maxLen)
      : rng_(seed), seeds_(std::move(seeds)), dict_(std::move(dict)), maxLen_(maxLen) {
    // next and the splice in mutate index seeds_ without checking, so it must hold at least one
    // entry.
    if (seeds_.empty()) seeds_.push_back("");
  }

  std::string next() {
    std::string s = seeds_[pick(seeds_.size())];
    int rounds = 1 + static_cast<int>(pick(6));
    for (int i = 0; i < rounds; i++) mutate(s);
    // Cut only after the last round, so the text may exceed the limit while it is being changed.
    if (s.size() > maxLen_) s.resize(maxLen_);
    return s;
  }

private:
  // Returns 0 for n = 0, where n - 1 would wrap to the largest size_t. Callers that index with the
  // result must therefore rule out an empty container themselves.
  size_t pick(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng_) : 0; }

  static void putLen(std::string& s, size_t at, uint32_t n) {
    // Big-endian, highest byte first: 0x01020304 is stored as 01 02 03 04. The caller makes sure
    // that four bytes exist from at.
    for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(n >> (24 - 8 * i));
  }

  void mutate(std::string& s) {
    static const char interesting[] = {0, 1, '\x7f', '\x80', '\xff', '"', '\\', '{', '}', '[', ']',
                                       ':', ',', '-', '0', '9', 'e', '.', ' '};
    switch (pick(11)) {
      case 0:
        // Flips exactly one bit of one byte.
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << pick(8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 2:
        if (!s.empty()) s[pick(s.size())] = interesting[pick(sizeof interesting)];
        break;
      case 3: {
        std::string ins(1 + pick(8), 0);
        for (auto& c : ins) c = static_cast<char>(pick(256));
        s.insert(pick(s.size() + 1), ins);
        break;
      }
      case 4:
        if (!s.empty()) {
          size_t at = pick(s.size());
          // The length is capped by what follows at: on the last byte the cap is 1, pick(1) is 0,
          // and one byte goes.
          s.erase(at, 1 + pick(std::min<size_t>(s.size() - at, 32)));
        }
        break;
      case 5:
        if (!s.empty()) {
          size_t at = pick(s.size()), n = 1 + pick(std::min<size_t>(s.size() - at, 64));
          // substr makes a copy first, so the insertion may land inside the copied range. The + 1
          // allows appending at the end.
          s.insert(pick(s.size() + 1), s.substr(at, n));
        }
        break;
      case 6:
        if (!dict_.empty()) s.insert(pick(s.size() + 1), dict_[pick(dict_.size())]);
        break;
      case 7: {
        const std::string& o = seeds_[pick(seeds_.size())];
        // Joins a head of s to a tail of some seed; either part may be empty.
        s = s.substr(0, pick(s.size() + 1)) + o.substr(pick(o.size() + 1));
        break;
      }
      case 8:
        // Re-frame: the first four bytes announce exactly the rest, so that
        // mutated JSON gets past the framing.
        if (s.size() >= 4) putLen(s, 0, static_cast<uint32_t>(s.size() - 4));
        break;
      case 9: {
        // An interesting length at a random place.
        static const uint32_t lens[] = {0, 1, 2, 0x3ffffff, 0x4000000, 0x4000001, 0x7fffffff, 0xffffffff};
        if (s.size() >= 4) {
          // at ends at size - 4, so the four bytes fit; with exactly four bytes it is 0.
          size_t at = pick(s.size() - 3);
          // Half the time the length is near the true one: with 20 bytes and at = 6, ten bytes
          // follow and the prefix says 9, 10 or 11. With nothing following, the lowest choice
          // wraps to 0xffffffff.
          uint32_t n = pick(2) ? lens[pick(std::size(lens))] : static_cast<uint32_t>(s.size() - at - 4 + pick(3) - 1);
          putLen(s, at, n);
        }
        break;
      }
      case 10:
        // The new size is below the old one, so at least one byte is dropped.
        if (!s.empty()) s.resize(pick(s.size()));
        break;
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::string> seeds_;
  std::vector<std::string> dict_;
  size_t maxLen_;
};

void run(const std::string& in) {
  // Stored before the call, so the crash hooks find the input that is running.
  current = in;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  size_t maxLen = 64 << 10;
  std::vector<std::string> seeds, dict, replay;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&](const char* opt) { return a.substr(std::strlen(opt)); };
    if (a.rfind("-seconds=", 0) == 0 || a.rfind("-max_total_time=", 0) == 0) {
      // With 0 the seeds still run once, but no mutated input follows.
      seconds = std::stod(a.substr(a.find('=') + 1));
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::stoull(val("-seed="));
    } else if (a.rfind("-max_len=", 0) == 0) {
      maxLen = std::stoull(val("-max_len="));
    } else if (a.rfind("-dict=", 0) == 0) {
      dict = readDict(val("-dict="));
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "fuzz driver: ignoring option %s\n", a.c_str());
    } else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::directory_iterator(a))
        if (e.is_regular_file()) seeds.push_back(readFile(e.path()));
    } else {
      // Whatever is neither an option nor a folder lands here, even a path that does not exist.
      replay.push_back(a);
    }
  }

  ::signal(SIGABRT, onSignal);
  ::signal(SIGSEGV, onSignal);
#ifdef QM_HAVE_SANITIZER_API
  __sanitizer_set_death_callback(saveCurrent);
#endif

  // Replay wins over fuzzing: folders named on the same command line are read but not run.
  if (!replay.empty()) {
    for (const auto& p : replay) {
      run(readFile(p));
      std::printf("ran %s\n", p.c_str());
    }
    return 0;
  }

  // The unchanged seeds run first, and must do so before the next line moves them into the
  // mutator.
  for (const auto& s : seeds) run(s);
  Mutator mut(seed, std::move(seeds), std::move(dict), maxLen);
  auto start = std::chrono::steady_clock::now();
  auto limit = std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() - start < limit) {
    // The clock is read once per 64 inputs, so a run may pass its limit by the rest of a batch.
    // runs counts mutated inputs only, not the seeds.
    for (int i = 0; i < 64; i++, runs++) run(mut.next());
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fuzz driver: %llu inputs in %.0f s, no failure (seed %llu)\n",
              static_cast<unsigned long long>(runs), took, static_cast<unsigned long long>(seed));
  return 0;
}
