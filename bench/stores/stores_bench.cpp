// list_generated_files over 20,000 images in deep folders (cold: page cache dropped for the
// tree's files where the system allows it; warm: repeated), and the scan-cache read and write
// of a 5 MB cache, with a plain nlohmann parse/dump of the same text as the baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "output/registry.h"
#include "stores/stores.h"

namespace fs = std::filesystem;

namespace {

// The image tree that the listing benchmarks walk. Building it also points WENDELARK_APP_DATA_DIR
// at a folder under the temporary base, which is why the scan-cache benchmarks call tree() and
// ignore the result.
struct Tree {
  fs::path base;
  fs::path root;
  Tree() {
    std::string templ = (fs::temp_directory_path() / "wendelark-bench-XXXXXX").string();
    base = ::mkdtemp(templ.data());
    root = base / "out";
    ::setenv("WENDELARK_APP_DATA_DIR", (base / "app").c_str(), 1);
    // Each file is 220 bytes: the 8-byte PNG signature, 200 filler bytes and a 12-byte closing
    // chunk. The explicit length 12 is needed because the chunk starts with zero bytes, where a
    // plain C string would end.
    std::string png = "\x89PNG\r\n\x1a\n" + std::string(200, 'p') +
                      std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
    // 20 x 10 x 10 folders, 10 images each: 20,000 files four levels deep.
    int n = 0;
    for (int a = 0; a < 20; ++a)
      for (int b = 0; b < 10; ++b)
        for (int c = 0; c < 10; ++c) {
          // The counter runs on across folders, so file names are unique in the whole tree. Number
          // 12345, for example, lands in job-12/set-3/m-4.
          fs::path dir = root / ("job-" + std::to_string(a)) / ("set-" + std::to_string(b)) /
                         ("m-" + std::to_string(c));
          fs::create_directories(dir);
          for (int k = 0; k < 10; ++k)
            std::ofstream(dir / ("render-" + std::to_string(n++) + ".png"), std::ios::binary)
                << png;
        }
  }
  ~Tree() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  void drop_cache() const {
    // The walk yields folders as well as files, and both are opened and advised. The call is
    // advice about cached data pages: pages not yet written to disk may stay, and an entry that
    // cannot be opened is passed over.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      int fd = ::open(e.path().c_str(), O_RDONLY);
      if (fd >= 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
      }
    }
  }
};

Tree& tree() {
  // Built by whichever benchmark asks first, so a filtered run works too, and removed when the
  // process exits.
  static Tree t;
  return t;
}

void BM_ListGeneratedFilesWarm(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    auto listing = wendelark::output::list_generated_files(t.root.string());
    // The expected count is the product of the constructor's loops, 20 x 10 x 10 x 10, so the two
    // must change together, along with the item counts below.
    if (!listing || listing->files.size() != 20000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listing);
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_ListGeneratedFilesWarm)->Unit(benchmark::kMillisecond);

void BM_ListGeneratedFilesCold(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    state.PauseTiming();
    t.drop_cache();
    state.ResumeTiming();
    auto listing = wendelark::output::list_generated_files(t.root.string());
    benchmark::DoNotOptimize(listing);
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
// The count is fixed because each iteration walks the whole tree untimed to drop the cache, which
// a count chosen from the timed part would not take into account.
BENCHMARK(BM_ListGeneratedFilesCold)->Unit(benchmark::kMillisecond)->Iterations(3);

nlohmann::json make_cache() {
  nlohmann::json cache = {{"version", 1}, {"entries", nlohmann::json::object()}};
  // Entries come in batches of 500, as measuring the size means dumping the whole cache. Growth
  // stops once the compact dump reaches 5 MiB, overshooting by less than one batch, or at 100,000
  // entries.
  for (int i = 0; cache.dump().size() < (5u << 20) && i < 100000; i += 500) {
    for (int k = i; k < i + 500; ++k) {
      nlohmann::json scan = nlohmann::json::array();
      for (int p = 0; p < 3; ++p)
        scan.push_back({{"name", "Placement " + std::to_string(p)},
                        {"x", p * 10.5},
                        {"y", 20},
                        {"w", 1200},
                        {"h", 800}});
      // Fifty mockups share a set: entry 1234 gets the key ending in set-24/mockup-1234.psd.
      cache["entries"]["C:/Library/Mockups/set-" + std::to_string(k / 50) + "/mockup-" +
                       std::to_string(k) + ".psd"] = {
          {"sizeBytes", 1000000 + k}, {"modifiedMs", 1700000000000 + k}, {"scan", scan}};
    }
  }
  return cache;
}

void BM_ScanCacheWrite(benchmark::State& state) {
  // Must come before the first store call, because it sets the application data folder.
  tree();
  nlohmann::json cache = make_cache();
  for (auto _ : state) {
    if (!wendelark::stores::write_library_scan_cache(cache)) state.SkipWithError("write failed");
  }
  // The rate is based on the indented dump, which is longer than the compact one that make_cache
  // measures.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(cache.dump(2).size()));
}
BENCHMARK(BM_ScanCacheWrite)->Unit(benchmark::kMillisecond);

void BM_ScanCacheRead(benchmark::State& state) {
  tree();
  nlohmann::json cache = make_cache();
  (void)wendelark::stores::write_library_scan_cache(cache);
  for (auto _ : state) {
    auto v = wendelark::stores::read_library_scan_cache();
    if (!v) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(cache.dump(2).size()));
}
BENCHMARK(BM_ScanCacheRead)->Unit(benchmark::kMillisecond);

// Baseline: nlohmann's own parse and pretty dump of the same text, in memory.
void BM_BaselineNlohmannParseDump(benchmark::State& state) {
  std::string text = make_cache().dump(2);
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    std::string out = v.dump(2);
    benchmark::DoNotOptimize(out);
  }
  // The text counts once although it is both parsed and dumped, so this time compares with a read
  // and a write together.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BaselineNlohmannParseDump)->Unit(benchmark::kMillisecond);

}  // namespace
