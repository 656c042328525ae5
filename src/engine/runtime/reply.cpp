/*
 * Builds failure replies; the id is looked up only in an object, so a null request still gets an
 * answer.
 */
#include "engine/runtime/reply.h"

namespace wendelark::engine {

using nlohmann::json;

json request_id(const json& request) {
  if (request.is_object()) {
    if (auto it = request.find("requestId"); it != request.end()) return *it;
  }
  return nullptr;
}

json error_reply(const json& request, std::string_view message) {
  return {{"type", "ERROR"}, {"requestId", request_id(request)}, {"message", message}};
}

}  // namespace wendelark::engine
