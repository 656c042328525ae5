#include "app/dispatcher.h"

#include <algorithm>
#include <array>
#include <optional>

#include "json/json.h"

namespace wendelark::app {

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

const CommandSpec* find_command(std::string_view name) {
  // Names are 8 to 31 bytes long: anything else cannot match and costs nothing more.
  if (name.size() < 8 || name.size() > 31) return nullptr;
  for (const CommandSpec& spec : command_table()) {
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

namespace {

// Big byte arrays dominate the cost of a call body when a general JSON parser reads them
// number by number. The top-level "bytes" key (the one byte-array argument of the table) is
// read here with a tight loop instead, and the general parser sees a placeholder. Anything
// unusual (a value out of range, a repeated key, a short array) takes the general path, which
// gives the exact messages.
constexpr size_t kFastBytesMinimum = 4096;

struct FastBytes {
  size_t begin = 0, end = 0;  // the array's span in the text
  Bytes bytes;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<FastBytes> read_byte_array(std::string_view text, size_t at) {
  FastBytes out;
  out.begin = at;
  size_t i = at + 1;
  const size_t n = text.size();
  out.bytes.reserve((n - at) / 3);
  auto skip_ws = [&] {
    while (i < n && is_ws(text[i])) ++i;
  };
  skip_ws();
  if (i < n && text[i] == ']') return std::nullopt;
  for (;;) {
    skip_ws();
    if (i >= n || text[i] < '0' || text[i] > '9') return std::nullopt;
    unsigned value = static_cast<unsigned>(text[i++] - '0');
    if (value == 0 && i < n && text[i] >= '0' && text[i] <= '9') return std::nullopt;
    int digits = 1;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
      if (++digits > 3) return std::nullopt;
    }
    if (value > 255) return std::nullopt;
    out.bytes.push_back(static_cast<uint8_t>(value));
    skip_ws();
    if (i >= n) return std::nullopt;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] != ']') return std::nullopt;
    out.end = i + 1;
    break;
  }
  if (out.bytes.size() < kFastBytesMinimum) return std::nullopt;
  return out;
}

// Finds the value of the top-level key "bytes" when it is a plain array of byte values.
std::optional<FastBytes> find_fast_bytes(std::string_view text) {
  if (text.size() < kFastBytesMinimum * 2) return std::nullopt;
  std::optional<FastBytes> found;
  int depth = 0, occurrences = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '"') {
      size_t start = i++;
      while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (i >= n) return std::nullopt;
      if (depth != 1) continue;
      std::string_view token = text.substr(start, i + 1 - start);
      size_t j = i + 1;
      while (j < n && is_ws(text[j])) ++j;
      if (j >= n || text[j] != ':') continue;  // a string value, not a key
      if (token != "\"bytes\"") continue;
      if (++occurrences > 1) return std::nullopt;
      ++j;
      while (j < n && is_ws(text[j])) ++j;
      if (j < n && text[j] == '[') {
        found = read_byte_array(text, j);
        if (found) i = found->end - 1;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return found;
}

}  // namespace

std::expected<CallBody, std::string> parse_call_body(std::string_view command,
                                                     std::string_view text) {
  if (text.empty()) return CallBody{};
  std::optional<FastBytes> fast = find_fast_bytes(text);
  std::string reduced;
  if (fast) {
    reduced.reserve(text.size() - (fast->end - fast->begin) + 1);
    reduced.append(text.substr(0, fast->begin)).append("0").append(text.substr(fast->end));
  }
  auto parsed = json::parse_ipc_body(fast ? std::string_view(reduced) : text);
  if (parsed && fast && parsed->is_object() && parsed->contains("bytes")) {
    (*parsed)["bytes"] = nlohmann::json::binary(std::move(fast->bytes));
  }
  if (!parsed) {
    return std::unexpected("Command " + std::string(command) +
                           " received arguments that are not valid JSON: " + parsed.error());
  }
  CallBody body;
  body.value = std::move(*parsed);
  return body;
}

namespace {

CommandResult run_guarded(const CommandSpec& spec, const CallBody& body, AppHandle& app) {
  // A body must never take the process down: anything thrown becomes its sentence.
  try {
    Args args(spec.name, body);
    return spec.body(args, app);
  } catch (const std::bad_alloc&) {
    return std::unexpected("Command " + std::string(spec.name) + " ran out of memory");
  } catch (const std::exception& e) {
    return std::unexpected("Command " + std::string(spec.name) + " failed: " + e.what());
  } catch (...) {
    return std::unexpected("Command " + std::string(spec.name) + " failed");
  }
}

}  // namespace

namespace {

// Runs `task` where the command's lane says; the event-loop lane runs it now.
void run_on_lane(const CommandSpec& spec, std::function<void()> task, const SpawnFn& spawn,
                 const LaneFn& lanes) {
  switch (spec.lane) {
    case Lane::event_loop:
      task();
      return;
    case Lane::asynchronous:
      spawn(std::move(task));
      return;
    default:
      if (lanes) {
        lanes(spec.lane, std::move(task));
      } else {
        task();
      }
  }
}

}  // namespace

bool dispatch(std::string_view name, CallBody body, AppHandle& app, const ReplyFn& reply,
              const SpawnFn& spawn, const LaneFn& lanes) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  run_on_lane(
      *spec, [spec, body = std::move(body), &app, reply] { reply(run_guarded(*spec, body, app)); },
      spawn, lanes);
  return true;
}

bool dispatch_request(std::string_view name, Bytes bytes, bool raw_body, AppHandle& app,
                      const ReplyFn& reply, const SpawnFn& spawn, const LaneFn& lanes) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  auto task = [spec, bytes = std::move(bytes), raw_body, &app, reply]() mutable {
    CallBody body;
    if (raw_body) {
      body.value = std::move(bytes);
    } else {
      std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      std::expected<CallBody, std::string> parsed;
      try {
        parsed = parse_call_body(spec->name, text);
      } catch (const std::bad_alloc&) {
        parsed = std::unexpected("Command " + std::string(spec->name) + " ran out of memory");
      }
      if (!parsed) {
        reply(std::unexpected(std::move(parsed.error())));
        return;
      }
      body = std::move(*parsed);
    }
    reply(run_guarded(*spec, body, app));
  };
  run_on_lane(*spec, std::move(task), spawn, lanes);
  return true;
}

}  // namespace wendelark::app
