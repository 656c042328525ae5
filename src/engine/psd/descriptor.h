#pragma once
// Action descriptors (the format's self-describing key/value records inside tagged blocks),
// read into JSON values and written back from them. Conventions of the JSON form:
//   Objc/GlbO -> object with "_classId" and one member per key (keys as stored, e.g. "Top ")
//   VlLs -> array; doub -> number; long/comp -> integer; bool -> bool; TEXT -> string
//   UntF -> {"_unit": "#Pxl", "value": x}; UnFl -> {"_unit": u, "values": [..]}
//   enum -> {"_enumType": t, "_enum": v}; type/GlbC -> {"_classRef": id}
//   ObAr -> {"_objectArray": <object as Objc>}; alis/tdta/Pth -> {"_opaque": type, "size": n}
//   obj  -> {"_reference": [ {"_form": f, ...} ]}
// Doubles are kept as stored, NaN and infinity included; consumers treat them as absent.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "engine/psd/bytes.h"

namespace wendelark::engine::psd {

struct DescriptorLimits {
  int max_depth = 32;
  uint32_t max_items = 1u << 20;  // over the whole descriptor
  uint32_t max_string_chars = 1u << 20;
};

// Reads one descriptor (starting at its unicode name) from the cursor.
std::expected<nlohmann::json, std::string> read_descriptor(Cursor& c,
                                                           const DescriptorLimits& limits = {});

// Appends the descriptor form of `value` (an object in the convention above) to `out`.
void write_descriptor(std::vector<uint8_t>& out, const nlohmann::json& value);

// Helpers for the conventions above: a number from doub/long/UntF, or nothing.
bool descriptor_number(const nlohmann::json& v, double& out);
std::string descriptor_enum_value(const nlohmann::json& v);

}  // namespace wendelark::engine::psd
