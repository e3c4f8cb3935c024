// URL parsing throughput over a corpus of typical application URLs and, when
// present, the inputs of the web-platform-tests URL data.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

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
  std::ifstream in(std::string(BV_WPT_URL_DIR) + "/urltestdata.json", std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  // Lone surrogate escapes are not valid JSON text for the reader; drop such
  // a file rather than fail.
  auto data = nlohmann::json::parse(ss.str(), nullptr, false);
  if (data.is_discarded()) return out;
  for (const auto& entry : data) {
    if (entry.is_object() && (!entry.contains("base") || entry["base"].is_null())) out.push_back(entry["input"]);
  }
  return out;
}

void run(benchmark::State& state, const std::vector<std::string>& corpus) {
  std::size_t bytes = 0;
  for (const auto& s : corpus) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : corpus) {
      auto url = bv::url::parse(s);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ParseApplicationUrls(benchmark::State& state) {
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
      if (url) benchmark::DoNotOptimize(url->href());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseAndSerialise);

}  // namespace

BENCHMARK_MAIN();
