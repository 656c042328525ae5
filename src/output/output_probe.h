#pragma once
// Whether files can be written under an output root, found out before a batch renders
// anything: a batch into a read-only or foreign folder would otherwise render every image
// first and then fail every write.
#include <expected>
#include <string>
#include <string_view>

namespace wendelark::output {

// Makes the root (and its parents) when missing, then creates, writes one byte to and
// removes a probe file inside it. The failure is the system's own text with its code
// ("Read-only file system (os error 30)"); the page words it.
std::expected<void, std::string> probe_output_root(std::string_view output_root);

}  // namespace wendelark::output
