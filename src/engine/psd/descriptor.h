#pragma once
// Action descriptors (the format's self-describing key/value records inside tagged blocks):
// indexed in place for typed reads, read into JSON values and written back from them.
// Conventions of the JSON form:
//   Objc/GlbO -> object with "_classId" and one member per key (keys as stored, e.g. "Top ")
//   VlLs -> array; doub -> number; long/comp -> integer; bool -> bool; TEXT -> string
//   UntF -> {"_unit": "#Pxl", "value": x}; UnFl -> {"_unit": u, "values": [..]}
//   enum -> {"_enumType": t, "_enum": v}; type/GlbC -> {"_classRef": id}
//   ObAr -> {"_objectArray": <object as Objc>}; alis/tdta/Pth -> {"_opaque": type, "size": n}
//   obj  -> {"_reference": [ {"_form": f, ...} ]}
// Doubles are kept as stored, NaN and infinity included; consumers treat them as absent.
#include <climits>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/psd/bytes.h"

namespace wendelark::engine::psd {

struct DescriptorLimits {
  int max_depth = 32;
  uint32_t max_items = 1u << 20;  // over the whole descriptor
  uint32_t max_string_chars = 1u << 20;
};

enum class DescriptorKind : uint8_t {
  Object,       // Objc, GlbO
  List,         // VlLs
  Double,       // doub
  UnitDouble,   // UntF
  UnitDoubles,  // UnFl
  Text,         // TEXT
  Enum,         // enum
  Long,         // long
  Comp,         // comp
  Bool,         // bool
  ClassRef,     // type, GlbC
  Opaque,       // alis, tdta, Pth
  ObjectArray,  // ObAr: one child, its body as an Object
  Reference,    // obj: one RefEntry child per reference
  RefEntry,
};

// One value of a descriptor as it lies in the bytes. Spans are offsets into the indexed
// bytes; nodes are in reading order, a node's subtree ends at `end`. The indexer writes each
// node whole; `{}` is a blank one.
struct DescriptorNode {
  DescriptorKind kind;
  uint32_t end;
  uint32_t key, key_len;  // the item's key; RefEntry: its form (4 characters)
  // Object: class id; Text: the UTF-16 units; UnitDouble(s): unit; Enum: value; ClassRef: class;
  // Opaque: its type; RefEntry: class id.
  uint32_t a, a_len;
  // Object: name (UTF-16 units); Enum: its type; RefEntry: key, enum value or name text.
  uint32_t b, b_len;
  double number;    // Double, UnitDouble
  int64_t integer;  // Long, Comp, Bool, Opaque size, UnitDoubles count, RefEntry value
  uint32_t values;  // UnitDoubles: where the first value lies
};

// Storage for nodes that leaves the ones it adds unset, so the list is sized ahead without
// clearing memory the indexer then writes whole.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A descriptor read in one pass into a flat list of nodes: no values are built, so readers
// look up only the fields they need. Reading checks the same limits and gives the same
// error sentences as the JSON form, which is built from it.
struct DescriptorIndex {
  std::span<const uint8_t> bytes;
  // nodes[0] is the descriptor's own object.
  std::vector<DescriptorNode, UnsetAllocator<DescriptorNode>> nodes;
};

class DescriptorRef {
 public:
  DescriptorRef() = default;
  DescriptorRef(const DescriptorIndex* index, uint32_t node) : index_(index), node_(node) {}

  explicit operator bool() const { return index_ != nullptr; }
  DescriptorKind kind() const { return at().kind; }
  bool is(DescriptorKind k) const { return index_ && at().kind == k; }
  // Values the JSON form shows as objects (everything but lists and scalars).
  bool is_object() const;
  uint32_t node() const { return node_; }

  // The item stored under `key` (the last one when a key repeats); the body of an object array
  // under "_objectArray". Absent otherwise.
  DescriptorRef member(std::string_view key) const;
  // Entries of a list, the body of an object array, the references of a reference.
  template <class F>
  void for_each(F&& fn) const {
    if (!index_) return;
    for (uint32_t i = node_ + 1; i < at().end; i = index_->nodes[i].end)
      fn(DescriptorRef(index_, i));
  }
  size_t size() const;

  std::string_view key() const {
    return index_ ? span(at().key, at().key_len) : std::string_view();
  }
  // Object, ClassRef, RefEntry: the class id; UnitDouble(s): the unit; Opaque: the type.
  std::string_view class_id() const;
  // Enum: its type; RefEntry: its key or enum value.
  std::string_view enum_type() const;
  int64_t integer() const;   // Long, Comp, Bool, Opaque size, RefEntry value
  std::string text() const;  // Text; Object: its name; RefEntry: its name text. As UTF-8.
  // doub, long, comp, UntF (its value), or an object's "value" item of those: as JSON reads it.
  std::optional<double> number() const {
    if (index_ && (at().kind == DescriptorKind::Double || at().kind == DescriptorKind::UnitDouble))
      return at().number;
    return other_number();
  }
  std::optional<bool> boolean() const;
  // An enum's value, a text, or an object's "_enum" text.
  std::string enum_value() const;
  // UnFl values, or an object's "values" list (entries that hold no number read as NaN).
  std::optional<std::vector<double>> double_values() const;

 private:
  std::optional<double> other_number() const;  // number() of the kinds that are not doubles
  const DescriptorNode& at() const { return index_->nodes[node_]; }
  std::string_view span(uint32_t pos, uint32_t len) const {
    return {reinterpret_cast<const char*>(index_->bytes.data()) + pos, len};
  }
  const DescriptorIndex* index_ = nullptr;
  uint32_t node_ = 0;
};

inline constexpr int kEveryDepth = INT_MAX;

// Indexes one descriptor (starting at its unicode name) from the cursor into `out`, reusing
// its storage. Values nested deeper than `record_depth` (the descriptor's own items are at 0,
// theirs at 1) are read and checked alike but not recorded: lookups do not see them.
std::expected<void, std::string> index_descriptor(Cursor& c, DescriptorIndex& out,
                                                  const DescriptorLimits& limits = {},
                                                  int record_depth = kEveryDepth);

// The JSON form of an indexed value.
nlohmann::json descriptor_json(const DescriptorRef& value);

// Reads one descriptor (starting at its unicode name) from the cursor.
std::expected<nlohmann::json, std::string> read_descriptor(Cursor& c,
                                                           const DescriptorLimits& limits = {});

// Appends the descriptor form of `value` (an object in the convention above) to `out`.
void write_descriptor(std::vector<uint8_t>& out, const nlohmann::json& value);

// Helpers for the conventions above: a number from doub/long/UntF, or nothing.
bool descriptor_number(const nlohmann::json& v, double& out);
std::string descriptor_enum_value(const nlohmann::json& v);

}  // namespace wendelark::engine::psd
