#pragma once
// The worker protocol's ERROR reply, which every request's handler answers a failure with:
// {"type": "ERROR", "requestId": <the request's>, "message": <the failure's text>}.
#include <nlohmann/json.hpp>
#include <string_view>

namespace wendelark::engine {

// The request's "requestId" as it stands; null when it has none or is not an object.
nlohmann::json request_id(const nlohmann::json& request);

// The ERROR reply to `request` (which may be null when the frame could not be read) with
// the failure's message; the requestId is copied as it stands.
nlohmann::json error_reply(const nlohmann::json& request, std::string_view message);

}  // namespace wendelark::engine
