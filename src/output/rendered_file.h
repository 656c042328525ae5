#pragma once
// Rendered-file writing: the write operation under an output root (relative-path checks,
// free names, never replacing a file), the raw frame of write_rendered_file_raw, and
// RENDERED_FILE_WRITE_LOCK, which serialises the choice of free names inside the process.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "output/registry.h"

namespace wendelark::output {

// The JSON header of the raw frame. With a result handle the file's bytes are a result the
// engine channel keeps, and none follow the header.
struct RenderedFileFrameHeader {
  std::string output_root;
  std::string relative_path;
  std::optional<std::string> result_handle;

  static const json::Record<RenderedFileFrameHeader>& json_record();
};

// A decoded frame: the header and a view of the file bytes inside the frame.
struct RenderedFileFrame {
  RenderedFileFrameHeader header;
  std::span<const uint8_t> content;
};

// RENDERED_FILE_WRITE_LOCK.
PoisonableLock& rendered_file_write_lock();

// The accepted names of a relative path ("/" and "\" both separate; empty parts and inner "."
// dropped), or "Rendered file path must be relative" / "Rendered file path contains unsafe
// components" (a root, a drive prefix, a leading ".", "..", or a NUL inside a name).
std::expected<std::vector<std::string>, std::string> check_relative_path(std::string_view relative);

// True when `path`'s components begin with all of `root`'s, compared as text.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The write operation: writes `content` under `output_root` at `relative_path` or its free
// name; answers the written file's display path. The bytes go to a temporary file and are
// flushed without RENDERED_FILE_WRITE_LOCK, so writes run side by side; the lock covers only
// choosing the free name and the rename that takes it (never replacing anything).
std::expected<std::string, std::string> write_rendered_file(std::string_view output_root,
                                                            std::string_view relative_path,
                                                            std::span<const uint8_t> content);

// End-to-end runs only (the automation test route): after `files` more rendered files the
// write operation fails as a full disk would, until called again; nullopt ends it.
void simulate_full_output_disk(std::optional<uint64_t> files);

// Creates `target` with `content` through a temporary file in its folder; never replaces
// anything at `target` ("Output target already exists"), and leaves no temporary file.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::span<const uint8_t> content);

// Frame: u32 little-endian header length N, N bytes of header JSON, then the file bytes.
std::expected<RenderedFileFrame, std::string> decode_rendered_file_frame(
    std::span<const uint8_t> frame);

// The delete operation: the canonical file must lie inside the canonical root (component by
// component, links resolved) and be a regular file. Takes no lock.
std::expected<void, std::string> delete_rendered_file(std::string_view output_root,
                                                      std::string_view path);

// Takes a kept result's bytes out of its store; nothing for an unknown handle.
using TakeResult = std::function<std::optional<std::vector<uint8_t>>(const std::string& handle)>;

inline constexpr std::string_view kResultUnavailable = "Render result is no longer available";

// write_rendered_file_raw after the body was found to be raw: decode, then write. A header
// naming a result handle writes that result's bytes, taken from the store whether the write
// succeeds or not; an unknown handle fails with kResultUnavailable.
std::expected<std::string, std::string> write_rendered_file_raw(std::span<const uint8_t> frame,
                                                                const TakeResult& take_result = {});

}  // namespace wendelark::output
