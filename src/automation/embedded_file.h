#pragma once
// A source-tree file compiled in byte for byte (.incbin): WENDELARK_EMBED_FILE(name, path) at
// file scope defines `std::string_view name()` answering its bytes. The path is a string
// literal, usually a compile definition naming the file in the source tree.
#include <cstddef>
#include <string_view>

#define WENDELARK_EMBED_FILE(name, file)                                        \
  asm(".section .rodata\n"                                                      \
      ".balign 16\n"                                                            \
      ".global " #name "_begin\n" #name                                         \
      "_begin:\n"                                                               \
      ".incbin \"" file                                                         \
      "\"\n"                                                                    \
      ".global " #name "_end\n" #name                                           \
      "_end:\n"                                                                 \
      ".previous\n");                                                           \
  extern "C" const char name##_begin[];                                         \
  extern "C" const char name##_end[];                                           \
  static std::string_view name() {                                              \
    return {name##_begin, static_cast<std::size_t>(name##_end - name##_begin)}; \
  }

#include <nlohmann/json.hpp>

namespace wendelark::automation {
// A data file of the source tree, shared with the page: parsed once by the caller. Not JSON
// is a build fault, so it ends the program with the reader's message.
nlohmann::json parse_embedded_json(std::string_view bytes, std::string_view file);
}  // namespace wendelark::automation
