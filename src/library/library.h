#pragma once
// The library on disk: its root and three section folders, the entry rules every walk obeys
// (hidden names, __MACOSX, PSD and design-image extensions), the bounded, loop-safe folder
// walks, and the listings of template sets, design sets and PSD files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wendelark::library {

inline constexpr std::string_view kMockupsFolder = "Mockups";
inline constexpr std::string_view kDesignsFolder = "Designs";
inline constexpr std::string_view kMockupImagesFolder = "Mockup images";
// Walks read folders down to this depth (the start folder of a walk has depth 0).
inline constexpr int kMaxWalkDepth = 12;

// Creates "Mockups", "Designs" and "Mockup images" in the root (with missing parents), in
// that order; the first failure is "Cannot create <folder>: <system text>".
std::expected<void, std::string> ensure_library_subfolders(const std::filesystem::path& root);

// <app data>/Library with its subfolders ensured, as plain text.
std::expected<std::string, std::string> default_library_root();

}  // namespace wendelark::library
