// Listing a library of 10,000 PSDs in 500 sets, and planning the import of a 20,000-file tree.
// Each is set against a baseline in the same run: a bare recursive walk that stats every file,
// the least any listing of the same tree must do.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "library/import.h"
#include "library/library.h"

namespace {

namespace fs = std::filesystem;
using namespace wendelark::library;

// The disk fixture the benchmarks share. source sits beside library rather than inside it, so a
// walk of one never counts the other's files.
struct Trees {
  fs::path base, library, source;

  Trees() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string templ = (fs::temp_directory_path() / "wendelark-bench-XXXXXX").string();
    base = fs::canonical(::mkdtemp(templ.data()));
    library = base / "Library";
    source = base / "Incoming";
    // 500 sets of 20 PSDs, with a few images and a nested folder in each, like real sets.
    for (int s = 0; s < 500; ++s) {
      const fs::path set = library / "Mockups" / ("Set " + std::to_string(s));
      fs::create_directories(set / "variants");
      for (int f = 0; f < 20; ++f) {
        // Files 0 to 14 go straight into the set and 15 to 19 into variants, so a listing has to
        // descend a level to find all 20.
        const fs::path file =
            (f < 15 ? set : set / "variants") / ("Mockup " + std::to_string(f) + ".psd");
        // Four bytes are enough for a file that is only listed, and the temporary stream closes at
        // the end of the statement, so no handles pile up over 10,000 files.
        std::ofstream(file) << "8BPS";
      }
      std::ofstream(set / "preview.png") << "png";
    }
    fs::create_directories(library / "Designs");
    fs::create_directories(library / "Mockup images");
    // 20,000 files: 40 top folders, 5 subfolders each, 100 files per subfolder, mixed types.
    for (int t = 0; t < 40; ++t) {
      for (int u = 0; u < 5; ++u) {
        const fs::path folder =
            source / ("Batch " + std::to_string(t)) / ("part" + std::to_string(u));
        fs::create_directories(folder);
        for (int f = 0; f < 100; ++f) {
          // Cycling on f % 4 gives each folder 25 files of each extension, so the 200 folders hold
          // 5,000 of each.
          const char* ext = f % 4 == 0   ? ".psd"
                            : f % 4 == 1 ? ".png"
                            : f % 4 == 2 ? ".jpg"
                                         : ".txt";
          std::ofstream(folder / ("file" + std::to_string(f) + ext)) << "x";
        }
      }
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Trees() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// Built on the first call and removed at process exit. Each benchmark calls this before its timing
// loop, so creating the files is never timed.
Trees& trees() {
  static Trees t;
  return t;
}

size_t bare_walk(const fs::path& root) {
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      // The size is what forces a stat of the file; passing it on keeps the result in use.
      benchmark::DoNotOptimize(e.file_size());
      ++files;
    }
  }
  return files;
}

void BM_ListTemplateSets_10k(benchmark::State& state) {
  const std::string root = (trees().library / "Mockups").string();
  size_t files = 0;
  for (auto _ : state) {
    auto sets = list_template_sets(root);
    // Reset on each pass so the counter reports one listing, not the sum over all iterations.
    files = 0;
    for (const auto& s : *sets) files += s.psd_files.size();
    benchmark::DoNotOptimize(sets);
  }
  state.counters["psd_files"] = static_cast<double>(files);
  // The rate flag multiplies by the iteration count before dividing by time, so the value given is
  // per iteration: 10,000 files at 20 ms each reads as 500,000 per second.
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ListTemplateSets_10k)->Unit(benchmark::kMillisecond);

// Walks the same root as the listing but also counts each set's preview.png, 10,500 files in all.
void BM_Baseline_BareWalk_Library(benchmark::State& state) {
  const fs::path root = trees().library / "Mockups";
  for (auto _ : state) benchmark::DoNotOptimize(bare_walk(root));
}
BENCHMARK(BM_Baseline_BareWalk_Library)->Unit(benchmark::kMillisecond);

void BM_PrepareImport_20k(benchmark::State& state) {
  const std::string root = trees().library.string();
  const std::vector<std::string> sources = {trees().source.string()};
  size_t items = 0, rejected = 0;
  for (auto _ : state) {
    auto plan = prepare_library_import(root, sources);
    // Overwritten on each pass, so the counters show the last plan's sizes.
    items = plan->items.size();
    rejected = plan->rejected.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["rejected"] = static_cast<double>(rejected);
}
BENCHMARK(BM_PrepareImport_20k)->Unit(benchmark::kMillisecond);

void BM_PrepareImport_20k_SeparateFolders(benchmark::State& state) {
  // The 40 batches given one by one: 40 walks and 40 set names.
  const std::string root = trees().library.string();
  std::vector<std::string> sources;
  // These names must match the folders the Trees constructor makes.
  for (int t = 0; t < 40; ++t)
    sources.push_back((trees().source / ("Batch " + std::to_string(t))).string());
  for (auto _ : state) benchmark::DoNotOptimize(prepare_library_import(root, sources));
}
BENCHMARK(BM_PrepareImport_20k_SeparateFolders)->Unit(benchmark::kMillisecond);

void BM_Baseline_BareWalk_Import(benchmark::State& state) {
  const fs::path root = trees().source;
  for (auto _ : state) benchmark::DoNotOptimize(bare_walk(root));
}
BENCHMARK(BM_Baseline_BareWalk_Import)->Unit(benchmark::kMillisecond);

}  // namespace
