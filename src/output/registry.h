#pragma once
// The output-folder registry: the list of remembered output roots in generated-roots.json
// (guarded by SHARED_FILE_WRITE_LOCK), the listing of finished images under all of them, and
// the delete of one listed file inside a remembered root.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace wendelark::output {

// A process-wide lock that a holder leaves "poisoned" when it fails by throwing while holding
// it; every later attempt then fails with "poisoned lock: another task failed inside".
class PoisonableLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class PoisonableLock;
    explicit Guard(PoisonableLock* lock);
    PoisonableLock* lock_;
    int exceptions_at_entry_;
  };

  std::expected<Guard, std::string> lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

// SHARED_FILE_WRITE_LOCK: guards generated-roots.json (and the library's pasted-image saves).
PoisonableLock& shared_file_write_lock();

inline constexpr std::string_view kGeneratedRootsFile = "generated-roots.json";
inline constexpr std::string_view kGeneratedRootsTemp = "generated-roots.json.tmp";

// The remembered roots in stored order. A missing file is the empty list; other read failures
// are the system's text; bad content "Cannot read saved output folders: <reader text>".
// Takes no lock.
std::expected<std::vector<std::string>, std::string> read_generated_roots(
    const std::filesystem::path& app_data);

// Remembers `folder` (untrimmed) once. Blank: nothing. Not rooted: "Output folder must be an
// absolute path". Holds the lock for the read-modify-write; writes through
// generated-roots.json.tmp and a rename.
std::expected<void, std::string> add_generated_root(const std::filesystem::path& app_data,
                                                    std::string_view folder);
std::expected<void, std::string> add_generated_root(const std::filesystem::path& app_data,
                                                    std::string_view folder, PoisonableLock& lock);

struct GeneratedFile {
  std::string path;  // display path
  std::string name;
  std::string folder;  // relative to the root, "/"-joined; "" at the root
  std::string root;    // display path of the canonical root
  uint64_t size_bytes = 0;
  uint64_t modified_ms = 0;
};

struct GeneratedFilesListing {
  std::vector<GeneratedFile> files;  // newest first, then by path bytes
  std::vector<std::string> roots;
  std::vector<std::string> warnings;
};

nlohmann::ordered_json to_json(const GeneratedFile& f);
nlohmann::ordered_json to_json(const GeneratedFilesListing& l);

// The walk of every remembered root (no remembering here), for a given list of roots.
GeneratedFilesListing list_files_under(const std::vector<std::string>& roots);

// --- Command bodies (the app-data folder comes from resolve_app_data_dir) ---

// remember_generated_root {outputRoot}: null. Blank and relative texts as add_generated_root;
// a root is stored (add_generated_root) only once a rendered file was written under it and it
// is a folder, or when the user picked it: until then it waits in the process, and the first
// such write stores it.
std::expected<void, std::string> remember_generated_root(std::string_view output_root);
// Called by the rendered-file writer after a file was written under `output_root` (as given):
// a root waiting to be remembered is stored now.
void note_generated_root_written(std::string_view output_root);
// A folder the user picked in a dialog or dropped (canonical): remembered when asked, as the
// user's own choice, with or without a file written under it.
void note_user_chosen_folder(std::string_view canonical_folder);
// list_generated_files {outputRoot}: remembers outputRoot as remember_generated_root does, then
// lists every stored root: GeneratedFilesListing.
std::expected<GeneratedFilesListing, std::string> list_generated_files(
    std::string_view output_root);
// delete_generated_file {root, path}: null. The root must be remembered exactly as given.
std::expected<void, std::string> delete_generated_file(std::string_view root,
                                                       std::string_view path);

}  // namespace wendelark::output
