// URL parsing throughput over a corpus of typical application URLs and, when
// present, the inputs of the web-platform-tests URL data and the realistic
// URL set. After the registered benchmarks it measures parse + href over the
// realistic set side by side with Node's `new URL()` (when node is on PATH),
// alternating the two so that a loaded machine affects both alike, and prints
// the medians and their ratio.
//
// Extra flags: --url_bench_rounds=N (side-by-side rounds, default 5),
// --url_bench_no_node (skip the reference), --url_bench_only_compare (skip
// the registered benchmarks), --url_bench_by_kind (ours per kind of URL).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

// A fixed corpus covering the shapes the program meets: https with query and fragment, sign-in
// redirects with percent-escapes, custom schemes, blob, data, mailto, a loopback host with a port,
// and a host and path with UTF-8 bytes outside ASCII.
std::vector<std::string> application_urls() {
  return {
      "https://app.brenvolta.example/",
      "https://app.brenvolta.example/timesheet/2026/07?view=week&user=1842#day-3",
      "https://app.brenvolta.example/projects/7731/tasks?filter=open&sort=-updated_at&page=2",
      "https://api.brenvolta.example/v2/reports/export.pdf?from=2026-07-01&to=2026-07-31&format=pdf",
      "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=4f1b2c&response_type=code"
      "&redirect_uri=https%3A%2F%2Fapp.brenvolta.example%2Fauth%2Fcallback&scope=openid%20profile&state=a8f3",
      "https://accounts.google.com/o/oauth2/v2/auth?client_id=123.apps.googleusercontent.com&scope=email",
      "brenvolta://open?invite=Zx81-44kd",
      "brenvolta-app://brenvolta.localhost/index.html",
      "blob:https://app.brenvolta.example/550e8400-e29b-41d4-a716-446655440000",
      "data:application/pdf;base64,JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJlYW0K",
      "mailto:support@brenvolta.example?subject=Frage%20zur%20Abrechnung",
      "https://www.brenvolta.example/preise#enterprise",
      "https://hilfe.brenvolta.example/artikel/zeiterfassung-export?lang=de",
      "http://127.0.0.1:47810/__test/page.html?case=popup&n=3",
      "https://b\xC3\xBC" "cher.example/stra\xC3\x9F" "e?q=\xC3\xA4",
  };
}

std::vector<std::string> wpt_inputs() {
  std::vector<std::string> out;
  // BV_WPT_URL_DIR comes from the build; a missing file yields an empty corpus, which
  // BM_ParseWptInputs reports as a skip.
  std::ifstream in(std::string(BV_WPT_URL_DIR) + "/urltestdata.json", std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  // Lone surrogate escapes are not valid JSON text for the reader; drop such
  // a file rather than fail.
  auto data = nlohmann::json::parse(ss.str(), nullptr, false);
  // With exceptions off, a parse error returns a discarded value instead of throwing, so the whole
  // file is dropped.
  if (data.is_discarded()) return out;
  for (const auto& entry : data) {
    // Only entries without a base (or with a null base) are kept, because parse takes a single
    // input; non-object entries in the array are passed over.
    if (entry.is_object() && (!entry.contains("base") || entry["base"].is_null())) out.push_back(entry["input"]);
  }
  return out;
}

// The URLs of the realistic set: one a line as `kind<TAB>url`.
std::string realistic_path() { return std::string(BV_URL_BENCH_DIR) + "/realistic.tsv"; }

// The lines as (kind, url) pairs.
std::vector<std::pair<std::string, std::string>> realistic_lines() {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(realistic_path(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The URL is the text after the last tab and the kind the text before the first, so "a\tb\tc"
    // gives kind "a" and URL "c". This matches the Node script's split("\t").pop(), so both sides
    // see the same URLs.
    const auto tab = line.rfind('\t');
    if (tab == std::string::npos) {
      out.emplace_back("", line);
    } else {
      out.emplace_back(line.substr(0, line.find('\t')), line.substr(tab + 1));
    }
  }
  return out;
}

std::vector<std::string> realistic_urls() {
  std::vector<std::string> out;
  for (auto& [kind, url] : realistic_lines()) out.push_back(std::move(url));
  return out;
}

// The byte total is summed before the timed loop, so it costs nothing per iteration. DoNotOptimize
// keeps each parse result alive so the parse is not removed.
void run(benchmark::State& state, const std::vector<std::string>& corpus) {
  std::size_t bytes = 0;
  for (const auto& s : corpus) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : corpus) {
      auto url = bv::url::parse(s);
      benchmark::DoNotOptimize(url);
    }
  }
  // Items are whole URLs. For example, 1000 iterations over 15 URLs report 15000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ParseApplicationUrls(benchmark::State& state) {
  // The corpus is a function-local static, so it is built once even though the library calls this
  // function several times while it settles the iteration count.
  static const auto corpus = application_urls();
  run(state, corpus);
}
BENCHMARK(BM_ParseApplicationUrls);

void BM_ParseWptInputs(benchmark::State& state) {
  static const auto corpus = wpt_inputs();
  if (corpus.empty()) {
    state.SkipWithError("web-platform-tests URL data not found");
    return;
  }
  run(state, corpus);
}
BENCHMARK(BM_ParseWptInputs);

void BM_ParseAndSerialise(benchmark::State& state) {
  static const auto corpus = application_urls();
  std::size_t bytes = 0;
  for (const auto& s : corpus) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : corpus) {
      auto url = bv::url::parse(s);
      // href is taken only when parsing succeeded; a refused input costs only its parse.
      if (url) benchmark::DoNotOptimize(url->href());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseAndSerialise);

void BM_ParseAndSerialiseRealistic(benchmark::State& state) {
  static const auto corpus = realistic_urls();
  if (corpus.empty()) {
    state.SkipWithError("realistic URL set not found");
    return;
  }
  for (auto _ : state) {
    for (const auto& s : corpus) {
      auto url = bv::url::parse(s);
      if (url) benchmark::DoNotOptimize(url->href());
    }
  }
  // Only items are reported here, with no byte rate.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}
BENCHMARK(BM_ParseAndSerialiseRealistic);

// The same procedure as the Node reference below: 20 warm-up passes, then
// the median of 15 timed passes, in ns per URL.
double ours_ns_per_url(const std::vector<std::string>& corpus, std::size_t& checksum) {
  // Each pass returns the summed href lengths, which makes the work observable and serves as a
  // checksum to set beside Node's.
  auto pass = [&corpus] {
    std::size_t n = 0;
    for (const auto& s : corpus) {
      auto url = bv::url::parse(s);
      if (url) n += url->href().size();
    }
    return n;
  };
  // After the warm-up loop, the checksum holds the value from the last warm-up pass.
  for (int i = 0; i < 20; ++i) checksum = pass();
  std::vector<double> times;
  for (int k = 0; k < 15; ++k) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(pass());
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    times.push_back(elapsed.count() / static_cast<double>(corpus.size()));
  }
  std::sort(times.begin(), times.end());
  // Index 7 of 15 sorted times is the middle one, the same element the Node script prints as t[7].
  return times[7];
}

// Node's `new URL()` over the same lines, measured by node itself; nullopt
// when node is missing or its output cannot be read.
std::optional<double> node_ns_per_url(std::size_t& checksum) {
  // The script reads the file named by its first argument, drops empty lines and keeps the last
  // tab field. It sums href lengths, counting a URL that throws as zero, just as a failed parse
  // adds nothing on our side. It prints the median ns per URL and the checksum.
  static constexpr const char* kScript =
      "const fs=require(\"fs\");"
      "const L=fs.readFileSync(process.argv[1],\"utf8\").split(\"\\n\").filter(Boolean)"
      ".map(l=>l.split(\"\\t\").pop());"
      "const r=()=>{let n=0;for(const s of L){try{n+=new URL(s).href.length}catch(e){}}return n};"
      "let c=0;for(let i=0;i<20;i++)c=r();"
      "const t=[];for(let k=0;k<15;k++){const a=process.hrtime.bigint();r();"
      "t.push(Number(process.hrtime.bigint()-a)/L.length)}"
      "t.sort((a,b)=>a-b);console.log(t[7].toFixed(1),c)";
  std::string path;
  // Each single quote becomes '\'' (close, escaped quote, reopen), so a path a'b ends up as
  // 'a'\''b' inside the command. The script itself contains only double quotes, so it can sit
  // inside single quotes.
  for (char c : realistic_path()) {
    if (c == '\'') {
      path += "'\\''";
    } else {
      path += c;
    }
  }
  const std::string command = std::string("node -e '") + kScript + "' '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  char line[256] = {};
  // Only the first output line is read, up to 255 characters; Node's error output was already sent
  // to /dev/null.
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = pclose(pipe);
  // When node is missing, popen still returns a pipe, but the shell exits non-zero, so this
  // returns nullopt.
  if (!got || status != 0) return std::nullopt;
  double ns = 0;
  unsigned long long sum = 0;
  // Both fields, "ns checksum", must parse, or the reading counts as unavailable.
  if (std::sscanf(line, "%lf %llu", &ns, &sum) != 2) return std::nullopt;
  checksum = sum;
  return ns;
}

// The median must be given a non-empty vector. ours always has at least one entry because main
// clamps rounds to 1 or more, and node's median is taken only when node is not empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void compare_with_node(int rounds, bool with_node) {
  const auto corpus = realistic_urls();
  if (corpus.empty()) {
    std::cout << "realistic URL set not found at " << realistic_path() << "\n";
    return;
  }
  std::cout << "\nparse + href over " << corpus.size() << " URLs of " << realistic_path() << "\n";
  std::vector<double> ours, node;
  std::size_t ours_sum = 0, node_sum = 0;
  // Each round measures ours and then Node back to back, so a passing load on the machine falls on
  // both sides.
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(ours_ns_per_url(corpus, ours_sum));
    std::cout << "  round " << r + 1 << ": ours " << ours.back() << " ns/URL";
    if (with_node) {
      if (auto ns = node_ns_per_url(node_sum)) {
        node.push_back(*ns);
        std::cout << ", node " << *ns << " ns/URL";
      } else {
        // After one failure, Node is skipped for the remaining rounds. Samples from earlier rounds
        // are kept, so the Node median can cover fewer rounds than ours.
        with_node = false;
        std::cout << ", node not available";
      }
    }
    std::cout << std::endl;
  }
  std::cout << "ours (median): " << median(ours) << " ns/URL (href bytes " << ours_sum << ")\n";
  if (node.empty()) return;
  std::cout << "node new URL() (median): " << median(node) << " ns/URL (href bytes " << node_sum << ")\n";
  // A ratio below 1 means our parse + href is faster per URL than Node's.
  std::cout << "ratio ours/node: " << median(ours) / median(node) << "\n";
}

// Ours by kind of URL, to show where the time goes.
void ours_by_kind() {
  // The std::map orders kinds alphabetically; lines without a tab fall under the empty kind.
  std::map<std::string, std::vector<std::string>> kinds;
  for (auto& [kind, url] : realistic_lines()) kinds[kind].push_back(std::move(url));
  std::cout << "\nours by kind (ns/URL, share of the set's time):\n";
  double total = 0;
  std::map<std::string, double> spent;
  for (const auto& [kind, urls] : kinds) {
    std::size_t sum = 0;
    const double ns = ours_ns_per_url(urls, sum);
    // Per-URL time times the count estimates the kind's whole time, for example 300 ns × 40 URLs =
    // 12000 ns. Each kind is timed separately, with its own warm-up.
    spent[kind] = ns * static_cast<double>(urls.size());
    total += spent[kind];
  }
  for (const auto& [kind, urls] : kinds) {
    std::cout << "  " << kind << " (" << urls.size() << "): " << spent[kind] / static_cast<double>(urls.size())
              << " ns, " << 100 * spent[kind] / total << " %\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool with_node = true;
  bool only_compare = false;
  bool by_kind = false;
  std::vector<char*> rest;
  // The loop starts at argv[0] so the program name stays first in rest, as benchmark::Initialize
  // expects. The bench's own flags are taken out so the library does not reject them as unknown.
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--url_bench_rounds=", 19) == 0) {
      // atoi returns 0 for a non-number, which the clamp raises to one round.
      rounds = std::max(1, std::atoi(argv[i] + 19));
    } else if (std::strcmp(argv[i], "--url_bench_no_node") == 0) {
      with_node = false;
    } else if (std::strcmp(argv[i], "--url_bench_by_kind") == 0) {
      by_kind = true;
    } else if (std::strcmp(argv[i], "--url_bench_only_compare") == 0) {
      only_compare = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  if (!only_compare) {
    benchmark::Initialize(&rest_argc, rest.data());
    // Any flag the library left unconsumed stops the program with status 1.
    if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  // The side-by-side comparison runs after the registered benchmarks whether or not they ran.
  compare_with_node(rounds, with_node);
  if (by_kind) ours_by_kind();
  return 0;
}
