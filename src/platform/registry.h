#pragma once
// Our per-user registry: a tree of keys below HKCU\ holding named string values, kept in one
// JSON file that every change replaces atomically (temporary file, fsync, rename). Key and
// value names keep the letter case they were created with and are found ignoring ASCII case,
// as the registry finds them. Only paths that begin with "HKCU\" are accepted, so nothing is
// ever written outside the current user's hive.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendelark::platform {

class Registry {
 public:
  // `store` is the JSON file; it need not exist yet. Nothing is read before the first call.
  explicit Registry(std::filesystem::path store);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::filesystem::path& store() const { return store_; }

  // The value's text; nothing when the path lacks the prefix, the key or value is missing, or
  // the value is not a string (an empty name is the key's default value).
  std::optional<std::string> read_registry_value(std::string_view key_path,
                                                 std::string_view value_name);
  // The names of the key's direct subkeys in creation order; nothing when the key is missing.
  std::optional<std::vector<std::string>> read_registry_subkey_names(std::string_view key_path);
  bool registry_key_exists(std::string_view key_path);

  // Deletes the key with everything below it; a missing key is no failure.
  // Failure: "Failed to delete registry tree <key>: <system text>".
  std::expected<void, std::string> delete_registry_tree(std::string_view key_path);
  // Creates the key and its missing parents and sets a string value.
  // Failures: "Expected an HKCU registry key, received '<key>'",
  // "Failed to write registry value '<name>' for <key>: <system text>".
  std::expected<void, std::string> write_registry_value(std::string_view key_path,
                                                        std::string_view value_name,
                                                        std::string_view data);

  // Changes made inside a batch are kept in memory and saved once by commit(); a batch left
  // without commit() forgets them. Batches do not nest.
  class Batch {
   public:
    explicit Batch(Registry& registry);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Failure: "Failed to save registry '<store>': <system text>".
    std::expected<void, std::string> commit();

   private:
    Registry& registry_;
    bool open_ = true;
  };

  // Forgets what was read, so the next call reads the file again (edits by another process).
  void reload();

  struct Tree;

 private:
  // Loads the file once; a damaged file reads as an empty hive and is moved aside to
  // "<store>.damaged" before the first change is saved, so its content is never lost.
  Tree& tree();
  std::expected<void, std::string> save();
  // Saves now unless a batch is open.
  std::expected<void, std::string> changed(const std::string& failure_prefix);

  std::filesystem::path store_;
  std::unique_ptr<Tree> tree_;
  std::unique_ptr<Tree> before_batch_;
  bool damaged_ = false;
  bool in_batch_ = false;
};

}  // namespace wendelark::platform
