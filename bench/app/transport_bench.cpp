// What the backend spends on a command whose argument is a big `bytes` JSON array: the body
// parse and the argument read (the page's side and WebKit's are measured end to end).
#include <benchmark/benchmark.h>

#include <string>

#include "app/command.h"
#include "app/dispatcher.h"

namespace {

std::string bytes_body(size_t n) {
  std::string text = R"({"path":"/tmp/x","bytes":[)";
  text.reserve(n * 4 + 64);
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ',';
    text += std::to_string((i * 131u) & 0xFF);
  }
  text += "]}";
  return text;
}

void BM_BytesArgument(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string text = bytes_body(n);
  for (auto _ : state) {
    auto body = wendelark::app::parse_call_body("write_file_at_path", text);
    wendelark::app::Args args("write_file_at_path", *body);
    auto bytes = args.bytes("bytes");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["json_MB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_BytesArgument)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
