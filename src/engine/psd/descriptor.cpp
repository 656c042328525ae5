#include "engine/psd/descriptor.h"

#include <cmath>

#include "engine/psd/text.h"

namespace wendelark::engine::psd {
namespace {

using nlohmann::json;

struct Reader {
  Cursor& c;
  const DescriptorLimits& limits;
  uint32_t items = 0;
  std::string error;

  bool fail(std::string msg) {
    if (error.empty()) error = std::move(msg);
    c.fail();
    return false;
  }
  bool count_item() {
    if (++items > limits.max_items) return fail("Descriptor has too many items");
    return true;
  }

  bool unicode(std::string& out) {
    uint32_t n = c.u32();
    if (n > limits.max_string_chars || !c.has(uint64_t(n) * 2))
      return fail("Descriptor string runs past its block");
    out = utf16be_to_utf8(c.bytes(uint64_t(n) * 2));
    return c.ok();
  }
  // Key or class id: a length, or 0 followed by four characters.
  bool key(std::string& out) {
    uint32_t n = c.u32();
    if (n == 0) n = 4;
    if (n > 65536 || !c.has(n)) return fail("Descriptor key runs past its block");
    auto b = c.bytes(n);
    out.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return c.ok();
  }

  bool body(json& obj, int depth) {
    if (depth > limits.max_depth) return fail("Descriptor is nested too deeply");
    std::string name, cls;
    if (!unicode(name) || !key(cls)) return false;
    obj = json::object();
    obj["_classId"] = cls;
    if (!name.empty()) obj["_name"] = name;
    uint32_t count = c.u32();
    // Every item needs at least a key length and a type: 8 bytes.
    if (!c.ok() || count > c.remaining() / 8)
      return fail("Descriptor item count exceeds its block");
    for (uint32_t i = 0; i < count; ++i) {
      std::string k;
      if (!key(k)) return false;
      json v;
      if (!value(v, depth)) return false;
      obj[k] = std::move(v);
    }
    return c.ok() || fail("Descriptor runs past its block");
  }

  bool value(json& v, int depth) {
    if (!count_item()) return false;
    std::string type = c.fourcc();
    if (!c.ok()) return fail("Descriptor runs past its block");
    return typed(type, v, depth);
  }

  bool typed(const std::string& type, json& v, int depth) {
    if (type == "Objc" || type == "GlbO") return body(v, depth + 1);
    if (type == "VlLs") {
      uint32_t n = c.u32();
      if (!c.ok() || n > c.remaining() / 4) return fail("Descriptor list count exceeds its block");
      if (depth + 1 > limits.max_depth) return fail("Descriptor is nested too deeply");
      v = json::array();
      for (uint32_t i = 0; i < n; ++i) {
        json item;
        if (!value(item, depth + 1)) return false;
        v.push_back(std::move(item));
      }
      return true;
    }
    if (type == "doub") {
      v = c.f64();
      return c.ok() || fail("Descriptor runs past its block");
    }
    if (type == "UntF") {
      std::string unit = c.fourcc();
      double d = c.f64();
      v = json{{"_unit", unit}, {"value", d}};
      return c.ok() || fail("Descriptor runs past its block");
    }
    if (type == "UnFl") {
      std::string unit = c.fourcc();
      uint32_t n = c.u32();
      if (!c.ok() || n > c.remaining() / 8) return fail("Descriptor value list exceeds its block");
      json values = json::array();
      for (uint32_t i = 0; i < n; ++i) values.push_back(c.f64());
      items += n;
      if (items > limits.max_items) return fail("Descriptor has too many items");
      v = json{{"_unit", unit}, {"values", std::move(values)}};
      return c.ok();
    }
    if (type == "TEXT") {
      std::string s;
      if (!unicode(s)) return false;
      v = std::move(s);
      return true;
    }
    if (type == "enum") {
      std::string t, e;
      if (!key(t) || !key(e)) return false;
      v = json{{"_enumType", t}, {"_enum", e}};
      return true;
    }
    if (type == "long") {
      v = c.i32();
      return c.ok() || fail("Descriptor runs past its block");
    }
    if (type == "comp") {
      v = c.i64();
      return c.ok() || fail("Descriptor runs past its block");
    }
    if (type == "bool") {
      v = c.u8() != 0;
      return c.ok() || fail("Descriptor runs past its block");
    }
    if (type == "type" || type == "GlbC") {
      std::string name, cls;
      if (!unicode(name) || !key(cls)) return false;
      v = json{{"_classRef", cls}};
      return true;
    }
    if (type == "alis" || type == "tdta" || type == "Pth ") {
      uint32_t n = c.u32();
      if (!c.has(n)) return fail("Descriptor data runs past its block");
      c.skip(n);
      v = json{{"_opaque", type}, {"size", n}};
      return true;
    }
    if (type == "ObAr") {
      c.u32();  // item count of the array, restated by the per-key lists
      json body_value;
      if (!body(body_value, depth + 1)) return false;
      v = json{{"_objectArray", std::move(body_value)}};
      return true;
    }
    if (type == "obj ") {
      uint32_t n = c.u32();
      if (!c.ok() || n > c.remaining() / 4)
        return fail("Descriptor reference count exceeds its block");
      json refs = json::array();
      for (uint32_t i = 0; i < n; ++i) {
        if (!count_item()) return false;
        std::string form = c.fourcc();
        json r{{"_form", form}};
        std::string name, cls, k;
        if (form == "prop") {
          if (!unicode(name) || !key(cls) || !key(k)) return false;
          r["classId"] = cls;
          r["key"] = k;
        } else if (form == "Clss") {
          if (!unicode(name) || !key(cls)) return false;
          r["classId"] = cls;
        } else if (form == "Enmr") {
          std::string t, e;
          if (!unicode(name) || !key(cls) || !key(t) || !key(e)) return false;
          r["classId"] = cls;
          r["enum"] = e;
        } else if (form == "rele") {
          if (!unicode(name) || !key(cls)) return false;
          r["offset"] = c.i32();
        } else if (form == "Idnt" || form == "indx") {
          if (!unicode(name) || !key(cls)) return false;
          r["value"] = c.i32();
        } else if (form == "name") {
          std::string s;
          if (!unicode(name) || !key(cls) || !unicode(s)) return false;
          r["value"] = s;
        } else {
          return fail("Unknown descriptor reference form \"" + form + "\"");
        }
        refs.push_back(std::move(r));
      }
      v = json{{"_reference", std::move(refs)}};
      return c.ok() || fail("Descriptor runs past its block");
    }
    std::string shown;
    for (char ch : type) shown += (ch >= 32 && ch < 127) ? ch : '?';
    return fail("Unknown descriptor item type \"" + shown + "\"");
  }
};

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  put_u32(out, uint32_t(v >> 32));
  put_u32(out, uint32_t(v));
}
void put_f64(std::vector<uint8_t>& out, double d) { put_u64(out, std::bit_cast<uint64_t>(d)); }
void put_4(std::vector<uint8_t>& out, const std::string& s) {
  for (size_t i = 0; i < 4; ++i) out.push_back(i < s.size() ? uint8_t(s[i]) : uint8_t(' '));
}
void put_unicode(std::vector<uint8_t>& out, const std::string& s) {
  auto units = utf8_to_utf16(s);
  units.push_back(0);
  put_u32(out, uint32_t(units.size()));
  for (uint16_t u : units) {
    out.push_back(uint8_t(u >> 8));
    out.push_back(uint8_t(u));
  }
}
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

void write_value(std::vector<uint8_t>& out, const json& v) {
  if (v.is_boolean()) {
    put_4(out, "bool");
    out.push_back(v.get<bool>() ? 1 : 0);
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    int64_t i = v.get<int64_t>();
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

std::expected<nlohmann::json, std::string> read_descriptor(Cursor& c,
                                                           const DescriptorLimits& limits) {
  Reader r{c, limits, 0, {}};
  json out;
  if (!r.body(out, 0))
    return std::unexpected(r.error.empty() ? std::string("Descriptor runs past its block")
                                           : r.error);
  return out;
}

void write_descriptor(std::vector<uint8_t>& out, const nlohmann::json& value) {
  write_body(out, value);
}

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
