/*
 * Keeps a tree of keys in memory, loads it from a JSON file on first use and writes the whole tree
 * back after a change. Public methods split the path, walk the tree and, when they changed
 * something, end in changed(), which saves at once or leaves that to an open Batch. A failed save
 * drops the change from memory, so memory does not run ahead of the file. The tree, the damaged
 * flag and the batch state are shared without a lock, so calls on one Registry from several
 * threads must not overlap.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <utility>

namespace wendelark::platform {

namespace {

using Json = nlohmann::ordered_json;
// Compared byte for byte, unlike the key names below it: "hkcu\Software" is refused.
constexpr std::string_view kHivePrefix = "HKCU\\";

std::string system_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// Folds only A to Z, so "Software" matches "SOFTWARE" while bytes outside ASCII must be equal.
// Sizes can be compared first because the folding never changes a length.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The components below the hive, or nothing for a path without the prefix or with an empty
// component. "HKCU\" alone is the hive's own key.
std::optional<std::vector<std::string>> split_key_path(std::string_view path) {
  if (path.substr(0, kHivePrefix.size()) != kHivePrefix) return std::nullopt;
  std::string_view rest = path.substr(kHivePrefix.size());
  std::vector<std::string> parts;
  if (rest.empty()) return parts;
  // "HKCU\A\B" gives {"A", "B"}. For "HKCU\A\" the text left after the second backslash is empty,
  // so the next round refuses the path.
  for (;;) {
    size_t slash = rest.find('\\');
    std::string_view part = rest.substr(0, slash);
    if (part.empty()) return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

// Text as a registry string holds it: invalid UTF-8 replaced, as the file will keep it.
std::string stored_text(std::string_view text) {
  // dump() turns invalid bytes into U+FFFD and parse() undoes the quoting, so a read before the
  // next reload gives the same text as a read after it.
  std::string dumped = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::parse(dumped).get<std::string>();
}

}  // namespace

// The loaded file. Keys sit by value in vectors, so a Key pointer from child() or find() holds
// only until the vector it lies in grows or shrinks, or the tree is replaced.
struct Registry::Tree {
  struct Key {
    std::string name;
    std::vector<std::pair<std::string, Json>> values;  // non-strings are kept, never read
    std::vector<Key> subkeys;

    Key* child(std::string_view n) {
      for (Key& k : subkeys)
        if (same_name(k.name, n)) return &k;
      return nullptr;
    }
  };
  Key root;
  int read_error = 0;  // errno of a failed read other than a missing file

  Key* find(const std::vector<std::string>& parts) {
    Key* key = &root;
    for (const std::string& p : parts) {
      key = key->child(p);
      if (!key) return nullptr;
    }
    return key;
  }
};

namespace {

using Key = Registry::Tree::Key;

// ordered_json keeps insertion order, so values and subkeys come back in creation order after a
// save and a reload.
Json key_to_json(const Key& key) {
  Json values = Json::object();
  for (const auto& [name, value] : key.values) values[name] = value;
  Json subkeys = Json::object();
  for (const Key& sub : key.subkeys) subkeys[sub.name] = key_to_json(sub);
  Json out = Json::object();
  out["values"] = std::move(values);
  out["subkeys"] = std::move(subkeys);
  return out;
}

// Reads what a (possibly hand-edited) file holds; false when its shape is not a key.
bool key_from_json(const Json& j, Key& out, int depth) {
  if (!j.is_object() || depth > 512) return false;
  if (auto v = j.find("values"); v != j.end()) {
    if (!v->is_object()) return false;
    for (const auto& [name, value] : v->items()) {
      bool seen = false;
      // Names that differ only in ASCII case are one value here; the first one in the file wins.
      for (const auto& existing : out.values) seen = seen || same_name(existing.first, name);
      if (!seen) out.values.emplace_back(name, value);
    }
  }
  if (auto s = j.find("subkeys"); s != j.end()) {
    if (!s->is_object()) return false;
    for (const auto& [name, value] : s->items()) {
      // A name that split_key_path could never produce would be unreachable, so it is skipped with
      // all below it, as is a repeat of an earlier subkey.
      if (name.empty() || name.find('\\') != std::string::npos || out.child(name)) continue;
      Key sub;
      sub.name = name;
      if (!key_from_json(value, sub, depth + 1)) return false;
      out.subkeys.push_back(std::move(sub));
    }
  }
  return true;
}

}  // namespace

Registry::Registry(std::filesystem::path store) : store_(std::move(store)) {}
Registry::~Registry() = default;

void Registry::reload() {
  tree_.reset();
  damaged_ = false;
}

Registry::Tree& Registry::tree() {
  if (tree_) return *tree_;
  tree_ = std::make_unique<Tree>();
  std::ifstream in(store_, std::ios::binary);
  if (!in) {
    // Reads then see an empty hive, but save() refuses while read_error is set, so a file that
    // could not be read is not overwritten.
    if (errno != ENOENT) tree_->read_error = errno != 0 ? errno : EIO;
    return *tree_;
  }
  std::stringstream text;
  text << in.rdbuf();
  Json doc = Json::parse(text.str(), nullptr, false);
  // Built apart from the tree, so a file that fails halfway leaves the hive empty rather than half
  // filled.
  Key root;
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("HKCU") ||
      !key_from_json(doc["HKCU"], root, 0)) {
    damaged_ = true;
    return *tree_;
  }
  tree_->root = std::move(root);
  return *tree_;
}

std::expected<void, std::string> Registry::save() {
  Tree& t = tree();
  if (t.read_error != 0) return std::unexpected(system_text(t.read_error));
  std::error_code ec;
  std::filesystem::path folder = store_.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(system_text(ec.value()));
  }
  if (damaged_) {
    // Kept for whoever wants to look at it; our own keys are rewritten by the next install.
    std::filesystem::path aside = store_;
    aside += ".damaged";
    if (::rename(store_.c_str(), aside.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(system_text(errno));
    damaged_ = false;
  }
  Json doc = Json::object();
  doc["version"] = 1;
  doc["HKCU"] = key_to_json(t.root);
  std::string bytes = doc.dump(2, ' ', false, Json::error_handler_t::replace);
  // The temporary file sits in the store's own folder because rename() replaces a file atomically
  // only within one filesystem; mkstemp fills in the X's in place.
  std::string temp = (folder / ("." + store_.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(system_text(errno));
  std::string_view rest = bytes;
  int error = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must be on disk before the rename, or a crash could leave the store's name on an
  // incomplete file. The first error is kept, and close() runs either way.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), store_.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(system_text(error));
  }
  return {};
}

std::expected<void, std::string> Registry::changed(const std::string& failure_prefix) {
  // Success here only means the change is in memory; commit() reports whether it reached the file.
  if (in_batch_) return {};
  auto saved = save();
  if (!saved) {
    // What the file holds is the truth; the change is forgotten.
    reload();
    return std::unexpected(failure_prefix + saved.error());
  }
  return {};
}

std::optional<std::string> Registry::read_registry_value(std::string_view key_path,
                                                         std::string_view value_name) {
  auto parts = split_key_path(key_path);
  if (!parts) return std::nullopt;
  Key* key = tree().find(*parts);
  if (!key) return std::nullopt;
  for (const auto& [name, value] : key->values) {
    if (!same_name(name, value_name)) continue;
    if (!value.is_string()) return std::nullopt;
    std::string text = value.get<std::string>();
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> Registry::read_registry_subkey_names(
    std::string_view key_path) {
  auto parts = split_key_path(key_path);
  if (!parts) return std::nullopt;
  Key* key = tree().find(*parts);
  if (!key) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(key->subkeys.size());
  for (const Key& sub : key->subkeys) names.push_back(sub.name);
  return names;
}

bool Registry::registry_key_exists(std::string_view key_path) {
  auto parts = split_key_path(key_path);
  return parts && tree().find(*parts) != nullptr;
}

std::expected<void, std::string> Registry::delete_registry_tree(std::string_view key_path) {
  const std::string prefix = "Failed to delete registry tree " + std::string(key_path) + ": ";
  auto parts = split_key_path(key_path);
  if (!parts) {
    return std::unexpected(prefix + "Expected an HKCU registry key, received '" +
                           std::string(key_path) + "'");
  }
  if (parts->empty()) return std::unexpected(prefix + "the hive itself cannot be deleted");
  // For "HKCU\A\B" the parent is {"A"} and B is looked up among its subkeys, since erasing needs
  // the vector that holds it.
  std::vector<std::string> parent_parts(parts->begin(), parts->end() - 1);
  Key* parent = tree().find(parent_parts);
  if (!parent) return {};
  auto& subs = parent->subkeys;
  for (auto it = subs.begin(); it != subs.end(); ++it) {
    if (!same_name(it->name, parts->back())) continue;
    subs.erase(it);
    return changed(prefix);
  }
  return {};
}

std::expected<void, std::string> Registry::write_registry_value(std::string_view key_path,
                                                                std::string_view value_name,
                                                                std::string_view data) {
  if (key_path.substr(0, kHivePrefix.size()) != kHivePrefix) {
    return std::unexpected("Expected an HKCU registry key, received '" + std::string(key_path) +
                           "'");
  }
  const std::string prefix = "Failed to write registry value '" + std::string(value_name) +
                             "' for " + std::string(key_path) + ": ";
  auto parts = split_key_path(key_path);
  if (!parts) return std::unexpected(prefix + "the key path has an empty name");
  Tree& t = tree();
  Key* key = &t.root;
  for (const std::string& p : *parts) {
    Key* next = key->child(p);
    if (!next) {
      // Growing this vector moves only the children of key, not key itself, so the walk can go on
      // from the new last element.
      key->subkeys.push_back(Key{p, {}, {}});
      next = &key->subkeys.back();
    }
    key = next;
  }
  std::string text = stored_text(data);
  bool set = false;
  for (auto& [name, value] : key->values) {
    // An existing value keeps the spelling of its first write; only its data changes.
    if (same_name(name, value_name)) {
      value = text;
      set = true;
      break;
    }
  }
  if (!set) key->values.emplace_back(std::string(value_name), text);
  return changed(prefix);
}

Registry::Batch::Batch(Registry& registry) : registry_(registry) {
  // tree() loads the file if needed, so the snapshot is complete before the first change. There is
  // room for one snapshot, which a second open batch would overwrite.
  registry_.before_batch_ = std::make_unique<Tree>(registry_.tree());
  registry_.in_batch_ = true;
}

Registry::Batch::~Batch() {
  // Without commit() the snapshot replaces the changed tree and the file is not touched.
  if (!open_) return;
  registry_.tree_ = std::move(registry_.before_batch_);
  registry_.in_batch_ = false;
}

std::expected<void, std::string> Registry::Batch::commit() {
  // Cleared before saving, so the destructor does not restore a snapshot that commit() has already
  // dealt with.
  open_ = false;
  registry_.in_batch_ = false;
  auto saved = registry_.save();
  auto before = std::move(registry_.before_batch_);
  if (!saved) {
    registry_.tree_ = std::move(before);
    return std::unexpected("Failed to save registry '" + registry_.store_.string() +
                           "': " + saved.error());
  }
  return {};
}

}  // namespace wendelark::platform
