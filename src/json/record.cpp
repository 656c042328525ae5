// Value kinds of declared records, and the tree's conversions.
#include "json/json.h"

namespace wendelark::json {

namespace {

ReadError type_error(const Node& n, std::string_view expected) {
  return ReadError{"invalid type: " + n.describe() + ", expected " + std::string(expected), n.at()};
}

// Shared by the three unsigned readers; `convert` does the range check and words its own error.
// `out` is written only on success.
template <class U, class F>
std::optional<ReadError> read_unsigned(const Node& n, U& out, F convert, std::string_view name) {
  // An array or object node keeps a null `scalar`, so without this test the message would say null
  // instead of sequence or map.
  if (n.kind != Node::Kind::scalar) return type_error(n, name);
  auto v = convert(n.scalar);
  if (!v) return ReadError{v.error(), n.at()};
  out = *v;
  return std::nullopt;
}

}  // namespace

// Containers are answered from `kind`, since their `scalar` holds nothing about them.
std::string Node::describe() const {
  switch (kind) {
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
    case Kind::scalar:
      break;
  }
  return describe_found(scalar);
}

// Copies the tree and leaves it usable; the overload for expiring nodes moves the scalars out
// instead.
nlohmann::json Node::to_json() const& {
  switch (kind) {
    case Kind::scalar:
      return scalar;
    case Kind::array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Node& item : items) a.push_back(item.to_json());
      return a;
    }
    case Kind::object: {
      nlohmann::json o = nlohmann::json::object();
      // Members are visited in document order and assigned by key, so the last of a repeated key
      // wins.
      for (const Member& m : members) o[m.key] = m.value.to_json();
      return o;
    }
  }
  return nullptr;
}

nlohmann::json Node::to_json() && {
  switch (kind) {
    case Kind::scalar:
      return std::move(scalar);
    case Kind::array: {
      nlohmann::json a = nlohmann::json::array();
      // `item` is a named variable, so the cast is needed to reach the moving overload; without it
      // each subtree would be copied.
      for (Node& item : items) a.push_back(std::move(item).to_json());
      return a;
    }
    case Kind::object: {
      nlohmann::json o = nlohmann::json::object();
      for (Member& m : members) o[m.key] = std::move(m.value).to_json();
      return o;
    }
  }
  return nullptr;
}

Node Node::from_json(const nlohmann::json& v) {
  Node n;
  if (v.is_array()) {
    n.kind = Kind::array;
    n.items.reserve(v.size());
    for (const auto& e : v) n.items.push_back(from_json(e));
  } else if (v.is_object()) {
    n.kind = Kind::object;
    n.members.reserve(v.size());
    // nlohmann::json keeps unique, sorted keys, so members come out in key order and
    // duplicate-field errors cannot arise from such a tree.
    for (auto it = v.begin(); it != v.end(); ++it) {
      n.members.push_back(Member{it.key(), {}, from_json(it.value())});
    }
  } else if (v.is_binary()) {
    // Binary data becomes an array of unsigned numbers, so a list of uint8_t can be read from it
    // like from any array.
    n.kind = Kind::array;
    for (uint8_t b : v.get_binary()) {
      Node item;
      item.scalar = b;
      n.items.push_back(std::move(item));
    }
  } else {
    n.scalar = v;
  }
  return n;
}

std::optional<ReadError> read_into(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::scalar || !n.scalar.is_string()) return type_error(n, "a string");
  out = n.scalar.get_ref<const std::string&>();
  return std::nullopt;
}

std::optional<ReadError> read_into(const Node& n, bool& out) {
  if (n.kind != Node::Kind::scalar || !n.scalar.is_boolean()) return type_error(n, "a boolean");
  out = n.scalar.get<bool>();
  return std::nullopt;
}

std::optional<ReadError> read_into(const Node& n, uint8_t& out) {
  return read_unsigned(n, out, to_u8, "u8");
}
std::optional<ReadError> read_into(const Node& n, uint32_t& out) {
  return read_unsigned(n, out, to_u32, "u32");
}
std::optional<ReadError> read_into(const Node& n, uint64_t& out) {
  return read_unsigned(n, out, to_u64, "u64");
}

// Integers are accepted too: `72` is read as 72.0.
std::optional<ReadError> read_into(const Node& n, double& out) {
  if (n.kind != Node::Kind::scalar || !n.scalar.is_number()) return type_error(n, "f64");
  out = n.scalar.get<double>();
  return std::nullopt;
}

// Takes any kind and cannot fail; repeated keys collapse in to_json.
std::optional<ReadError> read_into(const Node& n, nlohmann::json& out) {
  out = n.to_json();
  return std::nullopt;
}

// The array must hold more than `declared` items, as Record::read checks before calling; otherwise
// the index is out of range.
ReadError surplus_error(const Node& array, size_t declared) {
  const Node& first = array.items[declared];
  if (!first.begin.known()) {
    return ReadError{"invalid length " + std::to_string(array.items.size()) +
                         ", expected fewer elements in array",
                     {}};
  }
  // `begin` lies before the value's first byte, so one is added to name that byte. For a one-field
  // record given `[1,2]`, the 2 begins at column 3 and is reported at column 4.
  return ReadError{"trailing characters", {first.begin.line, first.begin.column + 1}};
}

std::expected<size_t, ReadError> read_unit_variant(const Node& n,
                                                   std::span<const std::string_view> variants) {
  // The list is worded by its size: none gives "there are no variants", one stands alone, two are
  // joined by "or", and longer lists start with "one of".
  auto unknown = [&](const std::string& name, Position at) {
    auto tick = [](std::string& out, std::string_view v) {
      out += '`';
      out += v;
      out += '`';
    };
    std::string msg = "unknown variant ";
    tick(msg, name);
    msg += ", expected ";
    if (variants.empty()) {
      msg += "there are no variants";
    } else if (variants.size() == 2) {
      tick(msg, variants[0]);
      msg += " or ";
      tick(msg, variants[1]);
    } else {
      if (variants.size() > 2) msg += "one of ";
      for (size_t k = 0; k < variants.size(); ++k) {
        if (k) msg += ", ";
        tick(msg, variants[k]);
      }
    }
    return ReadError{msg, at};
  };
  auto find = [&](const std::string& name) -> std::optional<size_t> {
    for (size_t k = 0; k < variants.size(); ++k)
      if (variants[k] == name) return k;
    return std::nullopt;
  };
  if (n.kind == Node::Kind::scalar && n.scalar.is_string()) {
    const std::string& name = n.scalar.get_ref<const std::string&>();
    if (auto k = find(name)) return *k;
    return std::unexpected(unknown(name, n.at()));
  }
  if (n.is_object()) {
    // Members are counted with repeats, so a text naming the same variant twice is refused as
    // well.
    if (n.members.size() != 1) {
      return std::unexpected(
          ReadError{"invalid value: map, expected map with a single key", n.at()});
    }
    const Member& m = n.members.front();
    // The key is judged before the value: `{"x":1}` with no variant `x` reports the unknown
    // variant, not the wrong type of 1.
    auto k = find(m.key);
    if (!k) return std::unexpected(unknown(m.key, m.key_at));
    if (!m.value.is_null()) return std::unexpected(type_error(m.value, "unit"));
    return *k;
  }
  return std::unexpected(type_error(n, "string or map"));
}

}  // namespace wendelark::json
