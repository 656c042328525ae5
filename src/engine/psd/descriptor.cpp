/*
 * Turns a binary descriptor into a flat index of nodes, offers typed lookups on that index, and
 * converts between descriptors and JSON in both directions. On reading, index_descriptor walks the
 * bytes once with Indexer, and read_descriptor then has descriptor_json build a tree from the
 * resulting DescriptorRef handles. Nodes lie in preorder: children follow their parent directly,
 * and `end` is the index just past a node's subtree, so following `end` visits siblings. Nodes
 * hold 32-bit offsets instead of copied strings, so the source bytes must outlive the index. On
 * writing, write_body and write_value recurse over the JSON and append big-endian bytes.
 */
#include "engine/psd/descriptor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/psd/text.h"

namespace wendelark::engine::psd {
namespace {

using nlohmann::json;

using Kind = DescriptorKind;

// Values may start at any address, so memcpy does the load. The swap gives the right result on a
// little-endian host.
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// One pass over the bytes that records every value as a node; the checks and their order are
// those of the format's reading rules, so every reader of a descriptor fails alike. The read
// position is kept here rather than in a cursor, so the hot loop works from registers: a read
// past the end fails, stands at the end and leaves every later read failing, as a cursor does.
struct Indexer {
  const uint8_t* const base;  // offsets are kept from here
  const uint8_t* p;
  const uint8_t* const end;
  const DescriptorLimits& limits;
  // The caller's node list. `data` points into its storage, so whatever resizes it must refresh
  // `data` and `room`, as grow does.
  decltype(DescriptorIndex::nodes)& nodes;
  // Values nested deeper than this are read and checked but not recorded: they all share
  // `skipped`.
  int record_depth;
  // Stands in for an index when a value is not recorded. `room` never exceeds UINT32_MAX, so the
  // highest real index is one below this.
  static constexpr uint32_t kSkipped = UINT32_MAX;
  // A write sink: parsing code stores through node() without asking whether the value is recorded.
  // Its contents mean nothing and must not be read back.
  DescriptorNode skipped{};
  uint32_t items = 0;
  bool ok = true;
  std::string error;
  // `nodes` is sized ahead with blank nodes, `count` of them taken: a node is taken without a
  // call, and the list grows out of line.
  DescriptorNode* data = nullptr;
  uint32_t count = 0, room = 0;

  // Keeps the first message, the one nearest the cause, and returns false so that callers can fail
  // in one statement.
  bool fail(std::string msg) {
    if (error.empty()) error = std::move(msg);
    ok = false;
    return false;
  }
  // Compares with the bytes that remain instead of forming p + n, which could pass the buffer's
  // end. The 64-bit n lets callers pass a doubled 32-bit count without wrapping. After a failure
  // even has(0) is false.
  [[gnu::always_inline]] bool has(uint64_t n) const { return ok && n <= uint64_t(end - p); }
  [[gnu::always_inline]] size_t left() const { return ok ? size_t(end - p) : 0; }
  [[gnu::always_inline]] uint32_t here() const { return uint32_t(p - base); }
  // Sets no message. Callers test `ok` and supply one that fits, and index_descriptor has a
  // default for the rest.
  [[gnu::always_inline]] void past_end() {
    ok = false;
    p = end;
  }
  [[gnu::always_inline]] uint32_t u32() {
    if (!has(4)) {
      past_end();
      return 0;
    }
    const uint32_t v = load_be32(p);
    p += 4;
    return v;
  }
  [[gnu::always_inline]] void skip(uint64_t n) {
    if (!has(n)) {
      past_end();
      return;
    }
    p += n;
  }
  [[gnu::always_inline]] bool count_item() {
    if (++items > limits.max_items) return fail("Descriptor has too many items");
    return true;
  }

  [[gnu::always_inline]] bool unicode(uint32_t& pos, uint32_t& len) {
    // The length counts UTF-16 units, so a length of 3 takes 6 bytes. If the length itself cannot
    // be read, n is 0 but has(0) still fails, so the error is not mistaken for an empty string.
    // Once has() passes, n * 2 fits 32 bits because the view is no longer than UINT32_MAX.
    uint32_t n = u32();
    if (n > limits.max_string_chars || !has(uint64_t(n) * 2))
      return fail("Descriptor string runs past its block");
    pos = here();
    len = n * 2;
    p += uint64_t(n) * 2;
    return true;
  }
  // Key or class id: a length, or 0 followed by four characters.
  [[gnu::always_inline]] bool key(uint32_t& pos, uint32_t& len) {
    uint32_t n = u32();
    if (n == 0) n = 4;
    if (n > 65536 || !has(n)) return fail("Descriptor key runs past its block");
    pos = here();
    len = n;
    p += n;
    return true;
  }

  [[gnu::always_inline]] DescriptorNode& node(uint32_t i) {
    return i == kSkipped ? skipped : data[i];
  }
  // Takes the next node before the value is parsed, which is what puts a parent ahead of its
  // children. The kind passed for an item is a placeholder that the parsing code overwrites. With
  // record_depth 0 the root's direct items are kept, while the elements of a list among them get
  // kSkipped.
  [[gnu::always_inline]] uint32_t push(Kind kind, int depth, uint32_t key_pos = 0,
                                       uint32_t key_len = 0) {
    if (depth > record_depth) return kSkipped;
    if (count == room) grow();
    data[count] = DescriptorNode{kind, 0, key_pos, key_len, 0, 0, 0, 0, 0, 0, 0};
    return count++;
  }
  // Doubling keeps the number of reallocations low. The storage can move, so a DescriptorNode
  // reference taken before a push must not be used after it; hold the index and call node() again.
  [[gnu::noinline]] void grow() {
    nodes.resize(std::max<size_t>(16, nodes.size() * 2));
    data = nodes.data();
    room = uint32_t(std::min<size_t>(nodes.size(), UINT32_MAX));
  }
  // Call once the subtree is finished. For a root holding a long and a list of two longs, the
  // nodes are 0 root, 1 long, 2 list, 3 and 4 elements: the long ends at 2, and the list and root
  // both end at 5.
  [[gnu::always_inline]] void close(uint32_t i) {
    if (i != kSkipped) data[i].end = count;
  }

  // The object's name, class and items; `self` is its node.
  bool body(uint32_t self, int depth) {
    // The root is read at depth 0. This test and the one for lists bound the recursion, and so the
    // stack, however the input is nested.
    if (depth > limits.max_depth) return fail("Descriptor is nested too deeply");
    uint32_t name = 0, name_len = 0, cls = 0, cls_len = 0;
    if (!unicode(name, name_len) || !key(cls, cls_len)) return false;
    {
      // The reference lives only in this scope, because the pushes below may move the nodes.
      DescriptorNode& n = node(self);
      n.kind = Kind::Object;
      n.a = cls;
      n.a_len = cls_len;
      n.b = name;
      n.b_len = name_len;
    }
    // This local hides the member `count` within the function; close(), called at the end, still
    // uses the member.
    uint32_t count = u32();
    // Every item needs at least a key length and a type: 8 bytes.
    if (!ok || count > left() / 8) return fail("Descriptor item count exceeds its block");
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t k = 0, k_len = 0;
      // Most keys are four characters (a zero length): with the type after them in the bytes,
      // the three fields are read unchecked, as the checked reads would read them.
      if (end - p >= 12 && load_be32(p) == 0) {
        // The 12 bytes are the zero length, four key characters and four type characters. The key
        // starts 4 bytes on, and moving p by 8 leaves it at the type, where typed_value expects
        // it.
        k = here() + 4;
        k_len = 4;
        p += 8;
        if (!typed_value(push(Kind::Object, depth, k, k_len), depth)) return false;
        continue;
      }
      if (!key(k, k_len)) return false;
      if (!value(push(Kind::Object, depth, k, k_len), depth)) return false;
    }
    close(self);
    return ok || fail("Descriptor runs past its block");
  }

  // Scalars, most of the values, are read here without a call; the nested kinds go to
  // `nested`, which with `body` is all the recursion there is.
  [[gnu::always_inline]] bool value(uint32_t self, int depth) {
    // Counted before parsing, and for unrecorded values too, so max_items bounds the work and not
    // just the size of the index.
    if (!count_item()) return false;
    const uint32_t type_pos = here();
    const uint32_t type = u32();
    if (!ok) return fail("Descriptor runs past its block");
    return typed_body(type, type_pos, self, depth);
  }

  // `value` where the type's four bytes are known to be there.
  [[gnu::always_inline]] bool typed_value(uint32_t self, int depth) {
    // The caller must have checked that four bytes remain at p, since the load below does not.
    if (!count_item()) return false;
    const uint32_t type_pos = here();
    const uint32_t type = load_be32(p);
    p += 4;
    return typed_body(type, type_pos, self, depth);
  }

  // What follows an item's type: a nested kind or a scalar.
  [[gnu::always_inline]] bool typed_body(uint32_t type, uint32_t type_pos, uint32_t self,
                                         int depth) {
    switch (type) {
      case tag("Objc"):
      case tag("GlbO"):
      case tag("VlLs"):
      case tag("ObAr"):
      case tag("obj "):
        if (!nested(type, self, depth)) return false;
        break;
      default:
        if (!scalar(type, type_pos, self)) return false;
        break;
    }
    // Closes scalars, lists, references and the outer node of an object array. For a plain object
    // body() has already set the same end, and since nothing is pushed in between, repeating it
    // changes nothing.
    close(self);
    return true;
  }

  // `nodes` only grows under the nested kinds, which index `self` again after their children.
  [[gnu::noinline]] bool nested(uint32_t t, uint32_t self, int depth) {
    switch (t) {
      case tag("Objc"):
      case tag("GlbO"):
        return body(self, depth + 1);
      case tag("VlLs"): {
        uint32_t n = u32();
        // An element needs at least its four type bytes, so with 40 bytes left a count above 10 is
        // refused before the loop starts.
        if (!ok || n > left() / 4) return fail("Descriptor list count exceeds its block");
        // Lists within lists recurse without passing through body(), so the depth limit has to be
        // tested here as well.
        if (depth + 1 > limits.max_depth) return fail("Descriptor is nested too deeply");
        node(self).kind = Kind::List;
        for (uint32_t i = 0; i < n; ++i)
          if (!value(push(Kind::Object, depth + 1), depth + 1)) return false;
        return true;
      }
      case tag("ObAr"): {
        u32();  // item count of the array, restated by the per-key lists
        node(self).kind = Kind::ObjectArray;
        // The array becomes two nodes: an outer ObjectArray and, directly after it, an Object
        // holding the keyed lists. The inner one is pushed at the same depth, so it is recorded
        // whenever the outer one is, and member() relies on finding it at the next index.
        uint32_t inner = push(Kind::Object, depth);
        return body(inner, depth + 1);
      }
      default:  // "obj "
        return reference(self, depth);
    }
  }

  // Scalars are read in place.
  [[gnu::always_inline]] bool scalar(uint32_t t, uint32_t type_pos, uint32_t self) {
    switch (t) {
      case tag("doub"): {
        if (!has(8)) return fail("Descriptor runs past its block");
        DescriptorNode& n = node(self);
        n.kind = Kind::Double;
        // The stored bits are the double itself once swapped, so bit_cast carries NaN and
        // infinities through unchanged.
        n.number = std::bit_cast<double>(load_be64(p));
        p += 8;
        return true;
      }
      case tag("UntF"): {
        if (!has(12)) return fail("Descriptor runs past its block");
        DescriptorNode& n = node(self);
        n.kind = Kind::UnitDouble;
        // The four unit characters come first and the double follows at offset 4. The unit goes in
        // `a`, where class_id() finds it.
        n.a = here();
        n.a_len = 4;
        n.number = std::bit_cast<double>(load_be64(p + 4));
        p += 12;
        return true;
      }
      case tag("UnFl"): {
        uint32_t unit = here();
        skip(4);
        uint32_t n = u32();
        // Proves that n doubles are present, so double_values() can later read them from `values`
        // by offset with no further check.
        if (!ok || n > left() / 8) return fail("Descriptor value list exceeds its block");
        DescriptorNode& v = node(self);
        v.kind = Kind::UnitDoubles;
        v.a = unit;
        v.a_len = 4;
        v.integer = n;
        v.values = here();
        p += uint64_t(n) * 8;
        // The values get no nodes of their own but still count towards the item limit, since
        // double_values() allocates one double for each.
        items += n;
        if (items > limits.max_items) return fail("Descriptor has too many items");
        return true;
      }
      case tag("TEXT"): {
        uint32_t pos = 0, len = 0;
        if (!unicode(pos, len)) return false;
        DescriptorNode& n = node(self);
        n.kind = Kind::Text;
        n.a = pos;
        n.a_len = len;
        return true;
      }
      case tag("enum"): {
        uint32_t type = 0, type_len = 0, e = 0, e_len = 0;
        if (!key(type, type_len) || !key(e, e_len)) return false;
        DescriptorNode& n = node(self);
        n.kind = Kind::Enum;
        // `a` holds the value and `b` the type, the reverse of their order in the bytes.
        // enum_value() and enum_type() depend on this.
        n.a = e;
        n.a_len = e_len;
        n.b = type;
        n.b_len = type_len;
        return true;
      }
      case tag("long"): {
        if (!has(4)) return fail("Descriptor runs past its block");
        DescriptorNode& n = node(self);
        n.kind = Kind::Long;
        // The cast to int32_t comes before widening, so FF FF FF FF is stored as -1 and not as
        // 4294967295.
        n.integer = int32_t(load_be32(p));
        p += 4;
        return true;
      }
      case tag("comp"): {
        if (!has(8)) return fail("Descriptor runs past its block");
        DescriptorNode& n = node(self);
        n.kind = Kind::Comp;
        n.integer = int64_t(load_be64(p));
        p += 8;
        return true;
      }
      case tag("bool"): {
        if (!has(1)) return fail("Descriptor runs past its block");
        DescriptorNode& n = node(self);
        n.kind = Kind::Bool;
        n.integer = *p != 0;
        p += 1;
        return true;
      }
      case tag("type"):
      case tag("GlbC"): {
        // The name must be read to reach the class id after it, but it is not kept.
        uint32_t name = 0, name_len = 0, cls = 0, cls_len = 0;
        if (!unicode(name, name_len) || !key(cls, cls_len)) return false;
        DescriptorNode& n = node(self);
        n.kind = Kind::ClassRef;
        n.a = cls;
        n.a_len = cls_len;
        return true;
      }
      case tag("alis"):
      case tag("tdta"):
      case tag("Pth "): {
        uint32_t n = u32();
        if (!has(n)) return fail("Descriptor data runs past its block");
        p += n;
        DescriptorNode& v = node(self);
        v.kind = Kind::Opaque;
        // The payload is stepped over and only its size is kept. `a` points back at the item's
        // type characters, so class_id() tells which kind of data it was.
        v.a = type_pos;
        v.a_len = 4;
        v.integer = n;
        return true;
      }
      default:
        break;
    }
    // An unknown type has no known length, so it cannot be skipped and the whole read fails.
    // Unprintable bytes appear as '?': 41 42 00 43 is shown as "AB?C".
    std::string shown;
    for (int s = 24; s >= 0; s -= 8) {
      char ch = char(t >> s);
      shown += (ch >= 32 && ch < 127) ? ch : '?';
    }
    return fail("Unknown descriptor item type \"" + shown + "\"");
  }

  bool reference(uint32_t self, int depth) {
    // Each entry starts with a four-character form that decides which fields follow. The form is
    // stored as the entry's key, and descriptor_json reads it back to choose the output fields.
    uint32_t n = u32();
    if (!ok || n > left() / 4) return fail("Descriptor reference count exceeds its block");
    node(self).kind = Kind::Reference;
    for (uint32_t i = 0; i < n; ++i) {
      if (!count_item()) return false;
      uint32_t form_pos = here();
      std::string form;
      if (has(4)) form.assign(reinterpret_cast<const char*>(p), 4);
      skip(4);
      // Pushed at the reference's own depth, so a recorded reference has its entries recorded too.
      uint32_t r = push(Kind::RefEntry, depth, form_pos, 4);
      uint32_t name = 0, name_len = 0, cls = 0, cls_len = 0, k = 0, k_len = 0;
      if (form == "prop") {
        if (!unicode(name, name_len) || !key(cls, cls_len) || !key(k, k_len)) return false;
      } else if (form == "Clss") {
        if (!unicode(name, name_len) || !key(cls, cls_len)) return false;
      } else if (form == "Enmr") {
        uint32_t type = 0, type_len = 0;
        if (!unicode(name, name_len) || !key(cls, cls_len) || !key(type, type_len) ||
            !key(k, k_len))
          return false;
      } else if (form == "rele" || form == "Idnt" || form == "indx") {
        if (!unicode(name, name_len) || !key(cls, cls_len)) return false;
        node(r).integer = int32_t(u32());
      } else if (form == "name") {
        if (!unicode(name, name_len) || !key(cls, cls_len) || !unicode(k, k_len)) return false;
      } else {
        return fail("Unknown descriptor reference form \"" + form + "\"");
      }
      DescriptorNode& e = node(r);
      // `a` is the class. `b` depends on the form: the key for "prop", the enum value for "Enmr",
      // whose type is dropped, and a UTF-16 range for "name". The number of "rele", "Idnt" and
      // "indx" is already in `integer`.
      e.a = cls;
      e.a_len = cls_len;
      e.b = k;
      e.b_len = k_len;
      close(r);
    }
    return ok || fail("Descriptor runs past its block");
  }
};

// Does no bounds check: the eight bytes must exist, which the indexer's check on value lists
// ensures.
double f64_at(std::span<const uint8_t> b, size_t pos) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[pos + size_t(i)];
  return std::bit_cast<double>(v);
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  put_u32(out, uint32_t(v >> 32));
  put_u32(out, uint32_t(v));
}
void put_f64(std::vector<uint8_t>& out, double d) { put_u64(out, std::bit_cast<uint64_t>(d)); }
// Writes exactly four bytes: a shorter string is padded with spaces and a longer one is cut, so
// "Pth" becomes "Pth ".
void put_4(std::vector<uint8_t>& out, const std::string& s) {
  for (size_t i = 0; i < 4; ++i) out.push_back(i < s.size() ? uint8_t(s[i]) : uint8_t(' '));
}
void put_unicode(std::vector<uint8_t>& out, const std::string& s) {
  auto units = utf8_to_utf16(s);
  // The terminating zero is part of the count: "ab" is written as a count of 3 and six bytes, and
  // an empty string as a count of 1 and two bytes.
  units.push_back(0);
  put_u32(out, uint32_t(units.size()));
  for (uint16_t u : units) {
    out.push_back(uint8_t(u >> 8));
    out.push_back(uint8_t(u));
  }
}
// The counterpart of Indexer::key. A four-character key gets a zero length, while "layerID" gets
// the length 7 and then its seven bytes.
void put_key(std::vector<uint8_t>& out, const std::string& k) {
  if (k.size() == 4) {
    put_u32(out, 0);
    put_4(out, k);
  } else {
    put_u32(out, uint32_t(k.size()));
    out.insert(out.end(), k.begin(), k.end());
  }
}

void write_body(std::vector<uint8_t>& out, const json& obj);

// Writes the type and the value; the key, if there is one, has already been written by write_body.
// List elements have none, which is why the recursion for arrays calls this directly.
void write_value(std::vector<uint8_t>& out, const json& v) {
  if (v.is_boolean()) {
    put_4(out, "bool");
    out.push_back(v.get<bool>() ? 1 : 0);
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    int64_t i = v.get<int64_t>();
    // The smallest type that holds the number is chosen: 2147483647 is written as "long" and
    // 2147483648 as "comp".
    if (i >= INT32_MIN && i <= INT32_MAX) {
      put_4(out, "long");
      put_u32(out, uint32_t(int32_t(i)));
    } else {
      put_4(out, "comp");
      put_u64(out, uint64_t(i));
    }
  } else if (v.is_number()) {
    put_4(out, "doub");
    put_f64(out, v.get<double>());
  } else if (v.is_string()) {
    put_4(out, "TEXT");
    put_unicode(out, v.get<std::string>());
  } else if (v.is_array()) {
    put_4(out, "VlLs");
    put_u32(out, uint32_t(v.size()));
    for (const auto& item : v) write_value(out, item);
  } else if (v.is_object()) {
    // The underscore members that descriptor_json emits select the type. Order matters: an object
    // with both "_unit" and "values" must be matched before the test for "_unit" alone.
    if (v.contains("_enum")) {
      put_4(out, "enum");
      put_key(out, v.value("_enumType", std::string("null")));
      put_key(out, v["_enum"].get<std::string>());
    } else if (v.contains("_unit") && v.contains("values")) {
      put_4(out, "UnFl");
      put_4(out, v["_unit"].get<std::string>());
      put_u32(out, uint32_t(v["values"].size()));
      for (const auto& d : v["values"]) put_f64(out, d.get<double>());
    } else if (v.contains("_unit")) {
      put_4(out, "UntF");
      put_4(out, v["_unit"].get<std::string>());
      put_f64(out, v["value"].get<double>());
    } else if (v.contains("_classRef")) {
      put_4(out, "type");
      put_unicode(out, "");
      put_key(out, v["_classRef"].get<std::string>());
    } else if (v.contains("_objectArray")) {
      put_4(out, "ObAr");
      const json& body = v["_objectArray"];
      // The array's item count is the length of its longest "values" list, so lists of 3 and 5
      // give 5. The indexer ignores this number when reading.
      uint32_t n = 0;
      for (auto it = body.begin(); it != body.end(); ++it)
        if (it->is_object() && it->contains("values"))
          n = std::max<uint32_t>(n, uint32_t((*it)["values"].size()));
      put_u32(out, n);
      write_body(out, body);
    } else {
      put_4(out, "Objc");
      write_body(out, v);
    }
  } else {
    // null has no descriptor form; write an empty text so the item count stays right.
    put_4(out, "TEXT");
    put_unicode(out, "");
  }
}

void write_body(std::vector<uint8_t>& out, const json& obj) {
  put_unicode(out, obj.value("_name", std::string()));
  put_key(out, obj.value("_classId", std::string("null")));
  // The count precedes the items, so they are counted in a pass of their own. Both loops must
  // leave out the same two members, which are already written as the header. nlohmann::json
  // iterates in key order, so items come out sorted by key and not in the order they were read.
  uint32_t count = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key() != "_classId" && it.key() != "_name") ++count;
  put_u32(out, count);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == "_classId" || it.key() == "_name") continue;
    put_key(out, it.key());
    write_value(out, it.value());
  }
}

}  // namespace

bool DescriptorRef::is_object() const {
  if (!index_) return false;
  switch (at().kind) {
    case Kind::List:
    case Kind::Double:
    case Kind::Text:
    case Kind::Long:
    case Kind::Comp:
    case Kind::Bool:
    case Kind::RefEntry:
      return false;
    // The remaining kinds, such as enums, unit values and references, count as objects because
    // descriptor_json turns them into JSON objects.
    default:
      return true;
  }
}

DescriptorRef DescriptorRef::member(std::string_view key) const {
  if (!index_) return {};
  const DescriptorNode& n = at();
  if (n.kind == Kind::ObjectArray) {
    // An object array answers to this one key, as its JSON form does. The `end` test covers an
    // array without an inner node.
    if (key != "_objectArray" || n.end <= node_ + 1) return {};
    return DescriptorRef(index_, node_ + 1);
  }
  if (n.kind != Kind::Object) return {};
  DescriptorRef found;
  const uint8_t* base = index_->bytes.data();
  if (key.size() == 4) {
    // Most keys are four characters: one load and compare each.
    uint32_t want;
    // Both sides are loaded in the host's byte order, so they compare equal exactly when the four
    // characters match.
    std::memcpy(&want, key.data(), 4);
    for (uint32_t i = node_ + 1; i < n.end; i = index_->nodes[i].end) {
      const DescriptorNode& item = index_->nodes[i];
      uint32_t have;
      if (item.key_len != 4) continue;
      std::memcpy(&have, base + item.key, 4);
      // The scan goes on after a match, so the last of several items with the same key wins, as it
      // does when descriptor_json assigns them in turn.
      if (have == want) found = DescriptorRef(index_, i);
    }
    return found;
  }
  for (uint32_t i = node_ + 1; i < n.end; i = index_->nodes[i].end) {
    const DescriptorNode& item = index_->nodes[i];
    if (item.key_len == key.size() && std::memcmp(base + item.key, key.data(), key.size()) == 0)
      found = DescriptorRef(index_, i);
  }
  return found;
}

size_t DescriptorRef::size() const {
  size_t n = 0;
  for_each([&](const DescriptorRef&) { ++n; });
  return n;
}

// Returns whatever range `a` holds: the class for an object, the unit for a unit value, the type
// characters for opaque data.
std::string_view DescriptorRef::class_id() const {
  return index_ ? span(at().a, at().a_len) : std::string_view();
}

std::string_view DescriptorRef::enum_type() const {
  return index_ ? span(at().b, at().b_len) : std::string_view();
}

int64_t DescriptorRef::integer() const { return index_ ? at().integer : 0; }

std::string DescriptorRef::text() const {
  if (!index_) return {};
  const DescriptorNode& n = at();
  // Text keeps its characters in `a`. Other kinds use `b`, which is an object's name or the string
  // of a "name" reference entry.
  uint32_t pos = n.kind == Kind::Text ? n.a : n.b;
  uint32_t len = n.kind == Kind::Text ? n.a_len : n.b_len;
  return utf16be_to_utf8(index_->bytes.subspan(pos, len));
}

std::optional<double> DescriptorRef::other_number() const {
  if (!index_) return std::nullopt;
  const DescriptorNode& n = at();
  switch (n.kind) {
    case Kind::Double:
    case Kind::UnitDouble:
      return n.number;
    case Kind::Long:
    case Kind::Comp:
      return double(n.integer);
    case Kind::Object: {
      // Follows descriptor_number: an object counts as a number if its "value" item is a plain
      // number. A unit value there does not qualify, since in JSON it is itself an object.
      DescriptorRef v = member("value");
      if (v.is(Kind::Double)) return v.at().number;
      if (v.is(Kind::Long) || v.is(Kind::Comp)) return double(v.at().integer);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> DescriptorRef::boolean() const {
  if (!is(Kind::Bool)) return std::nullopt;
  return at().integer != 0;
}

std::string DescriptorRef::enum_value() const {
  if (!index_) return {};
  switch (at().kind) {
    case Kind::Enum:
      return std::string(span(at().a, at().a_len));
    case Kind::Text:
      return text();
    // An ordinary object with a text item named "_enum" is accepted too, matching
    // descriptor_enum_value on the JSON form.
    case Kind::Object:
      if (DescriptorRef e = member("_enum"); e.is(Kind::Text)) return e.text();
      return {};
    default:
      return {};
  }
}

std::optional<std::vector<double>> DescriptorRef::double_values() const {
  if (!index_) return std::nullopt;
  const DescriptorNode& n = at();
  if (n.kind == Kind::UnitDoubles) {
    std::vector<double> out(size_t(n.integer));
    for (size_t i = 0; i < out.size(); ++i) out[i] = f64_at(index_->bytes, n.values + 8 * i);
    return out;
  }
  DescriptorRef list = member("values");
  if (!list.is(Kind::List)) return std::nullopt;
  std::vector<double> out;
  // An element that is not a number becomes NaN instead of being dropped, so positions still line
  // up with the stored list.
  list.for_each([&](const DescriptorRef& v) { out.push_back(v.number().value_or(NAN)); });
  return out;
}

std::expected<void, std::string> index_descriptor(Cursor& c, DescriptorIndex& out,
                                                  const DescriptorLimits& limits,
                                                  int record_depth) {
  // Offsets from the descriptor's start fit 32 bits whatever the file's size.
  out.bytes = c.view().subspan(std::min(c.pos(), c.view().size()));
  if (out.bytes.size() > UINT32_MAX) out.bytes = out.bytes.first(UINT32_MAX);
  out.nodes.clear();
  // Items take 12 bytes or more: blank nodes by size spare most regrowth. Node 0 is the
  // descriptor's own object.
  out.nodes.resize(std::min<size_t>(out.bytes.size() / 16 + 1, 256));
  const uint8_t* start = out.bytes.data();
  // Positional initialisation: the arguments follow the order in which Indexer declares its
  // members, so a field added or moved there must be matched here. Passing c.ok() makes a cursor
  // that has already failed fail this read as well.
  Indexer r{start,  start, start + out.bytes.size(), limits, out.nodes, record_depth, {}, 0,
            c.ok(), {}};
  r.data = out.nodes.data();
  r.data[0] = DescriptorNode{};
  // Node 0 is taken by hand for the root, so parsed items start at index 1.
  r.count = 1;
  r.room = uint32_t(out.nodes.size());
  const bool read = r.body(0, 0);
  // Drops the blank nodes that were never taken. After a failure the list still holds what was
  // read so far, so callers must look at the result before using the index.
  out.nodes.resize(r.count);
  if (!read) {
    c.fail();
    return std::unexpected(r.error.empty() ? std::string("Descriptor runs past its block")
                                           : r.error);
  }
  // The cursor moves only on success, by exactly the bytes the descriptor took, so the caller can
  // go on reading after it.
  c.skip(size_t(r.p - start));
  return {};
}

nlohmann::json descriptor_json(const DescriptorRef& v) {
  if (!v) return nullptr;
  auto str = [](std::string_view s) { return std::string(s); };
  switch (v.kind()) {
    case Kind::Object: {
      json obj = json::object();
      obj["_classId"] = str(v.class_id());
      // The name is left out when empty; write_body then falls back to an empty string, so nothing
      // is lost.
      if (std::string name = v.text(); !name.empty()) obj["_name"] = name;
      v.for_each([&](const DescriptorRef& item) { obj[str(item.key())] = descriptor_json(item); });
      return obj;
    }
    case Kind::List: {
      json list = json::array();
      v.for_each([&](const DescriptorRef& item) { list.push_back(descriptor_json(item)); });
      return list;
    }
    case Kind::Double:
      return *v.number();
    case Kind::UnitDouble:
      return json{{"_unit", str(v.class_id())}, {"value", *v.number()}};
    case Kind::UnitDoubles: {
      json values = json::array();
      // Kept in a local so that the vector lives for the whole loop over it.
      const auto stored = v.double_values();
      for (double d : *stored) values.push_back(d);
      return json{{"_unit", str(v.class_id())}, {"values", std::move(values)}};
    }
    case Kind::Text:
      return v.text();
    case Kind::Enum:
      return json{{"_enumType", str(v.enum_type())}, {"_enum", v.enum_value()}};
    case Kind::Long:
      return int32_t(v.integer());
    case Kind::Comp:
      return v.integer();
    case Kind::Bool:
      return v.integer() != 0;
    case Kind::ClassRef:
      return json{{"_classRef", str(v.class_id())}};
    case Kind::Opaque:
      return json{{"_opaque", str(v.class_id())}, {"size", uint32_t(v.integer())}};
    case Kind::ObjectArray: {
      json body;
      // The array has a single inner node, so this runs once; if there is none, body stays null.
      v.for_each([&](const DescriptorRef& inner) { body = descriptor_json(inner); });
      return json{{"_objectArray", std::move(body)}};
    }
    case Kind::Reference: {
      json refs = json::array();
      v.for_each([&](const DescriptorRef& e) {
        std::string form = str(e.key());
        json r{{"_form", form}};
        if (form == "prop") {
          r["classId"] = str(e.class_id());
          r["key"] = str(e.enum_type());
        } else if (form == "Clss") {
          r["classId"] = str(e.class_id());
        } else if (form == "Enmr") {
          r["classId"] = str(e.class_id());
          r["enum"] = str(e.enum_type());
        } else if (form == "rele") {
          r["offset"] = int32_t(e.integer());
        } else if (form == "Idnt" || form == "indx") {
          r["value"] = int32_t(e.integer());
        } else if (form == "name") {
          r["value"] = e.text();
        }
        refs.push_back(std::move(r));
      });
      return json{{"_reference", std::move(refs)}};
    }
    case Kind::RefEntry:
      // An entry makes sense only through its form, which the Reference case handles, so
      // converting one by itself gives null.
      break;
  }
  return nullptr;
}

std::expected<nlohmann::json, std::string> read_descriptor(Cursor& c,
                                                           const DescriptorLimits& limits) {
  // The index can be local because the JSON built from it holds copies of the strings and numbers.
  DescriptorIndex index;
  if (auto ok = index_descriptor(c, index, limits); !ok) return std::unexpected(ok.error());
  return descriptor_json(DescriptorRef(&index, 0));
}

void write_descriptor(std::vector<uint8_t>& out, const nlohmann::json& value) {
  write_body(out, value);
}

// Leaves `out` untouched when it returns false, so a caller can set a default beforehand.
bool descriptor_number(const nlohmann::json& v, double& out) {
  if (v.is_number()) {
    out = v.get<double>();
    return true;
  }
  if (v.is_object() && v.contains("value") && v["value"].is_number()) {
    out = v["value"].get<double>();
    return true;
  }
  return false;
}

std::string descriptor_enum_value(const nlohmann::json& v) {
  if (v.is_object() && v.contains("_enum") && v["_enum"].is_string())
    return v["_enum"].get<std::string>();
  if (v.is_string()) return v.get<std::string>();
  return {};
}

}  // namespace wendelark::engine::psd
