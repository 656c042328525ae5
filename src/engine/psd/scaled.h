#pragma once
// A parsed document drawn smaller: every layer's pixels and raster mask decoded at 1/factor of
// their size as they are read (box averages of factor x factor pixels, colour weighted by
// alpha), with the rectangles, mask rectangles, vector paths, feathers and the document size
// scaled alike. No plane is held whole, so a huge canvas costs only its reduced size.
#include <cstdint>
#include <expected>
#include <string>

#include "engine/psd/psd.h"

namespace wendelark::engine::psd {

// The layers of `doc` (parsed with structure, not pixels) at 1/factor; factor >= 2. The
// document's bytes must outlive the result, whose channels still view them.
std::expected<Document, std::string> scaled_document(const Document& doc, uint32_t factor);

}  // namespace wendelark::engine::psd
