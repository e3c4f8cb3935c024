// A driver for fuzz targets when libFuzzer cannot be used (the compiler in
// use has no coverage instrumentation for it): runs the given corpus files,
// then mutates them, and a few built-in seeds, at random until a time or run
// limit. The sanitizers report faults; the input that caused one is written
// to ./fuzz-crash-input.
//
//   <target> [-max_total_time=S] [-runs=N] [-seed=N] [file-or-dir ...]
//
// The seeds are the corpus files given (fuzz/corpus/<target>/).
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Supplied by whichever target this driver is linked with; corpus and mutated inputs alike go
// through it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Held globally so the signal handlers and the sanitizer callback can write out the input that was
// running at a fault.
std::string g_current;

// Truncates any earlier crash file, then loops because write may take fewer bytes than asked; a
// failed open or a write returning zero or less just stops.
void save_current_input() {
  const int fd = ::open("fuzz-crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < g_current.size()) {
    const ssize_t n = ::write(fd, g_current.data() + done, g_current.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void on_signal(int sig) {
  save_current_input();
  // Restoring the default action and raising again makes the process still end by the same signal
  // once the input is saved.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run_one(const std::string& input) {
  g_current = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(g_current.data()), g_current.size());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Pieces that matter to the parsers behind the targets: URL syntax, JSON,
// header parameters, Base64, line breaks, and bytes that are not UTF-8.
const char* const kTokens[] = {"://", "//", "/", "\\", "?", "#", "@", ":", "[", "]", "%", "%2e", "..", ".",
                               "xn--", "0x", "::", "\xC3\x9F", "\xE3\x80\x82", "\xEF\xBC\x8E", "\xFF", "\t", " ",
                               "\x00", "file:", "http:", "sc:", "blob:", "255.255.255.255", "C|", "localhost",
                               "{", "}", "\"", ",", "[[[[", "{\"a\":", "\\u0000", "\\ud800", "1e999", "-0", "null",
                               "true", ";", "=", "*=", "UTF-8''", "filename", "'", "==", "+", "\r\n", "\n",
                               "\xF0\x9F\x98", "\xED\xA0\x80"};

// Applies one to four random edits to a copy of s; pool is only used for splicing.
std::string mutate(std::string s, const std::vector<std::string>& pool, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1: {
        const std::string token = kTokens[pick(std::size(kTokens))];
        // The "\x00" token reads as an empty C string, so an empty token is replaced by one NUL
        // byte.
        s.insert(pick(s.size() + 1), token.empty() ? std::string(1, '\0') : token);
        break;
      }
      case 2:
        if (!s.empty()) {
          const std::size_t at = pick(s.size());
          // Removes 1 to min(8, bytes left) bytes: with a size of 5 and at = 3, that is 1 or 2.
          s.erase(at, 1 + pick(std::min<std::size_t>(8, s.size() - at)));
        }
        break;
      case 3:
        // Copies up to 16 bytes of s to another place, only below 4096 bytes so repeated copying
        // cannot grow inputs without bound.
        if (!s.empty() && s.size() < 4096) {
          const std::size_t at = pick(s.size());
          s.insert(pick(s.size() + 1), s.substr(at, 1 + pick(16)));
        }
        break;
      case 4: {
        const std::string& other = pool[pick(pool.size())];
        // A random prefix of s followed by a random suffix of a pool entry; either part may be
        // empty.
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
      default:
        // Inserts one byte from 0x80 to 0xFF, outside ASCII.
        s.insert(pick(s.size() + 1), 1, static_cast<char>(0x80 + rng() % 0x80));
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double max_seconds = 0;
  long long max_runs = -1;
  // Without -seed a fresh seed is drawn; it is printed before mutating so the run can be repeated
  // with -seed=N.
  std::uint64_t seed = std::random_device{}();
  std::vector<std::string> pool;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-max_total_time=", 0) == 0) {
      max_seconds = std::stod(arg.substr(16));
    } else if (arg.rfind("-runs=", 0) == 0) {
      max_runs = std::stoll(arg.substr(6));
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = std::stoull(arg.substr(6));
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg)) {
        if (e.is_regular_file()) pool.push_back(read_file(e.path()));
      }
    } else {
      pool.push_back(read_file(arg));
    }
  }
  // Aborts from a target's checks and segmentation faults save the input here; sanitizer reports
  // reach it through the death callback.
  std::signal(SIGABRT, on_signal);
  std::signal(SIGSEGV, on_signal);
  __sanitizer_set_death_callback(save_current_input);

  // One empty input when no corpus was given, which also keeps pool.size() nonzero for the modulo
  // below.
  if (pool.empty()) pool.emplace_back();
  for (const auto& input : pool) run_one(input);
  std::printf("ran %zu corpus inputs\n", pool.size());
  // With neither limit, only the corpus runs and nothing is mutated.
  if (max_seconds <= 0 && max_runs < 0) return 0;

  std::mt19937_64 rng(seed);
  std::printf("mutating with seed %llu\n", static_cast<unsigned long long>(seed));
  const auto start = std::chrono::steady_clock::now();
  long long runs = 0;
  while (max_runs < 0 || runs < max_runs) {
    // The clock is read only when the low eight bits of runs are zero, so the time limit can be
    // passed by up to 255 runs.
    if (max_seconds > 0 && (runs & 255) == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= max_seconds) {
      break;
    }
    std::string input = mutate(pool[static_cast<std::size_t>(rng() % pool.size())], pool, rng);
    run_one(input);
    // About one mutant in 64 joins the pool, up to 20000 entries, so later mutations can build on
    // earlier ones.
    if (rng() % 64 == 0 && pool.size() < 20000) pool.push_back(std::move(input));
    ++runs;
  }
  std::printf("done: %lld runs\n", runs);
  return 0;
}
