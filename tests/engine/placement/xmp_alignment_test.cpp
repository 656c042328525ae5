// The alignment metadata of a PSD's XMP packet: the packet's walk through the image resources,
// the document alignment, the per-file alignments with every way they can be damaged, and
// READ_PLACEMENT_ALIGNMENTS reading them from a file.
#include "engine/placement/xmp_alignment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/channel/worker_protocol.h"
#include "engine/psd/writer.h"
#include "engine/runtime/frame.h"

namespace wendelark::engine {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Writes the value with its top byte first, as PSD length fields are stored: the shift runs 24,
// 16, 8, 0, so 768 becomes 00 00 03 00.
void put_u32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// One image resource as resource_block writes it. The name's length goes into a single byte, so a
// name must stay within 255 bytes. The signature has a default so that a test can replace it and
// see the walk refuse the block.
struct Block {
  uint16_t id;
  std::string name;
  std::string data;
  std::string signature = "8BIM";
};

// Lays out signature, id, name, data length and data, with the name and the data each padded to an
// even size. The block {1005, "ab", "odd"} takes 4 + 2 + 1 + 2 + 1 + 4 + 3 + 1 = 18 bytes.
Bytes resource_block(const Block& b) {
  Bytes out(b.signature.begin(), b.signature.end());
  out.push_back(uint8_t(b.id >> 8));
  out.push_back(uint8_t(b.id));
  out.push_back(uint8_t(b.name.size()));
  out.insert(out.end(), b.name.begin(), b.name.end());
  // The length byte counts towards the even size: an empty name still gets a pad byte (1 is odd),
  // "x" gets none (2), "ab" gets one (3).
  if ((1 + b.name.size()) % 2) out.push_back(0);
  // The length field holds the unpadded size, 3 for "odd" though 4 bytes follow. A reader must add
  // the pad itself to find the next block.
  put_u32(out, uint32_t(b.data.size()));
  out.insert(out.end(), b.data.begin(), b.data.end());
  if (b.data.size() % 2) out.push_back(0);
  return out;
}

// A PSD header, colour mode data of `mode_bytes` bytes, then the image resources; the rest
// of the file is not needed by the reader.
Bytes psd_with(const std::vector<Block>& blocks, size_t mode_bytes = 0,
               std::optional<uint32_t> declared_length = std::nullopt) {
  // The 26 header bytes: signature, version 1, six reserved zeros, 3 channels, height 10, width
  // 10, depth 8, mode 3. The length of the colour mode data therefore starts at offset 26, which
  // the damage done in the tests below relies on.
  Bytes out = {'8', 'B', 'P', 'S', 0,  1, 0, 0, 0,  0, 0, 0, 0,
               3,   0,   0,   0,   10, 0, 0, 0, 10, 0, 8, 0, 3};
  put_u32(out, uint32_t(mode_bytes));
  out.insert(out.end(), mode_bytes, 0);
  Bytes section;
  for (const Block& b : blocks) {
    Bytes block = resource_block(b);
    section.insert(section.end(), block.begin(), block.end());
  }
  // The declared length can differ from the bytes that follow, so that a test can claim a longer
  // section than the data holds.
  put_u32(out, declared_length.value_or(uint32_t(section.size())));
  out.insert(out.end(), section.begin(), section.end());
  put_u32(out, 0);  // layer and mask information
  return out;
}

// The inner text lands inside the still open rdf:Description start tag, so it must bring the
// closing ">" itself. What stands before that ">" is read as attributes, what stands after it as
// child elements.
std::string packet(const std::string& inner) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description "
         "xmlns:wendelark=\"https://example.invalid/ns/\" " +
         inner + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Percent-encodes the JSON text so that its quotes and braces can stand in an attribute value: {"
// becomes %7B%22. The loop variable is unsigned because std::isalnum takes no negative values
// other than EOF, and because a negative char would print more than two hex digits.
std::string encoded(const std::string& json_text) {
  std::string out;
  for (unsigned char c : json_text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += char(c);
    } else {
      // Room for the percent sign, two hex digits and the closing NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST(PsdXmp, WalksTheImageResources) {
  const std::string xmp = packet(">");
  EXPECT_EQ(read_psd_xmp(psd_with({{1060, "", xmp}})), xmp);
  // Odd name: length byte and name padded to an even size; odd data: one pad byte.
  EXPECT_EQ(read_psd_xmp(psd_with({{1005, "ab", "odd"}, {1060, "x", xmp}}, 3)), xmp);
  // Here the name with its length byte is already even (4) while the 5 data bytes need a pad. The
  // text "second" is no XML at all: the walk hands over the block's data without looking into it.
  EXPECT_EQ(read_psd_xmp(psd_with({{1005, "", "12345"}, {1060, "xyz", "second"}})), "second");
  // The first 1060 block wins; bad UTF-8 is replaced.
  EXPECT_EQ(read_psd_xmp(psd_with({{1060, "",
                                    "a\xFF"
                                    "b"},
                                   {1060, "", "c"}})),
            "a\xEF\xBF\xBD"
            "b");
  // No packet, a foreign signature, a section past the data, short or foreign data.
  EXPECT_EQ(read_psd_xmp(psd_with({{1039, "", "icc"}})), std::nullopt);
  EXPECT_EQ(read_psd_xmp(psd_with({{1060, "", xmp, "MeSa"}})), std::nullopt);
  // The section's length field lies past the data; a block cut short by the end of the data.
  Bytes past = psd_with({{1060, "", xmp}});
  // Offset 27 is the second byte of the big-endian length at 26, so the length reads 0x00100000.
  past[27] = 0x10;  // colour mode data of 1 MiB
  EXPECT_EQ(read_psd_xmp(past), std::nullopt);
  Bytes cut = psd_with({{1060, "", xmp}}, 0, 1u << 30);
  // Of the 14 bytes dropped, 4 are the empty layer section and 10 belong to the packet's block.
  // The section claims 1 GiB, so only the end of the data can show that the block is cut.
  cut.resize(cut.size() - 14);
  EXPECT_EQ(read_psd_xmp(cut), std::nullopt);
  Bytes short_psd = psd_with({});
  // An empty document here has 26 + 4 + 4 + 4 = 38 bytes. Cutting it to 33 leaves three of the
  // four bytes of the resource section's length at offset 30.
  short_psd.resize(33);
  EXPECT_EQ(read_psd_xmp(short_psd), std::nullopt);
  Bytes foreign = psd_with({{1060, "", xmp}});
  foreign[0] = 'X';
  EXPECT_EQ(read_psd_xmp(foreign), std::nullopt);
  // A PSD of our own writer.
  psd::WriterDocument doc;
  doc.width = doc.height = 4;
  doc.xmp = Bytes(xmp.begin(), xmp.end());
  EXPECT_EQ(read_psd_xmp(psd::write_psd(doc)), xmp);
}

// The attribute is tried first; a value that is not an alignment, such as "diagonal", does not end
// the search but lets a later element answer. Case matters ("Top" is refused), white space around
// an element's text does not, and the longer name placementAlignments must not be taken for this
// one.
TEST(TemplateAlignment, AttributeThenElement) {
  struct Case {
    std::string inner;
    std::optional<std::string> alignment;
  } cases[] = {
      {"wendelark:placementAlignment=\"top\">", "top"},
      {"wendelark:placementAlignment = \"left\">", "left"},
      {"wendelark:placementAlignment=\"diagonal\"><wendelark:placementAlignment>right"
       "</wendelark:placementAlignment>",
       "right"},
      {"><wendelark:placementAlignment>\n  bottom \n</wendelark:placementAlignment>", "bottom"},
      {"><wendelark:placementAlignment>two words</wendelark:placementAlignment>"
       "<wendelark:placementAlignment>center</wendelark:placementAlignment>",
       "center"},
      {"><wendelark:placementAlignment>middle</wendelark:placementAlignment>", std::nullopt},
      {"wendelark:placementAlignment=\"Top\">", std::nullopt},
      {"wendelark:placementAlignments=\"top\">", std::nullopt},
      {">", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(template_alignment_from_xmp(packet(c.inner)), c.alignment) << c.inner;
    EXPECT_EQ(read_template_alignment(psd_with({{1060, "", packet(c.inner)}})), c.alignment)
        << c.inner;
  }
  EXPECT_EQ(read_template_alignment(psd_with({})), std::nullopt);
}

// Three outcomes must stay apart: no map in the packet (no alignments, not invalid), a damaged one
// (no alignments, invalid) and an empty object, which is a valid map with no entries. A single bad
// key or value makes the whole map invalid, and a key keeps the letter case it was written in.
TEST(PlacementAlignments, ReadsTheMapOrFindsItDamaged) {
  const std::string id = kId;
  const std::string good = encoded("{\"" + id + "\":\"top\"}");
  struct Case {
    std::string name, inner;
    std::optional<std::map<std::string, std::string>> alignments;
    bool invalid = false;
  } cases[] = {
      {"attribute", "wendelark:placementAlignments=\"" + good + "\">",
       std::map<std::string, std::string>{{id, "top"}}},
      {"element", "><wendelark:placementAlignments>" + good + "</wendelark:placementAlignments>",
       std::map<std::string, std::string>{{id, "top"}}},
      {"upper-case id",
       "wendelark:placementAlignments=\"" +
           encoded("{\"0F8FAD5B-D9CB-469F-A165-70867728950E\":"
                   "\"left\"}") +
           "\">",
       std::map<std::string, std::string>{{"0F8FAD5B-D9CB-469F-A165-70867728950E", "left"}}},
      {"empty object", "wendelark:placementAlignments=\"%7B%7D\">",
       std::map<std::string, std::string>{}},
      {"absent", "wendelark:placementAlignment=\"top\">", std::nullopt},
      {"name without value", "><!-- wendelark:placementAlignments -->", std::nullopt, true},
      {"bad escape", "wendelark:placementAlignments=\"%7B%ZZ\">", std::nullopt, true},
      {"escape not UTF-8", "wendelark:placementAlignments=\"%FF\">", std::nullopt, true},
      {"cut escape", "wendelark:placementAlignments=\"%7\">", std::nullopt, true},
      {"not JSON", "wendelark:placementAlignments=\"%7Bnope\">", std::nullopt, true},
      {"empty", "wendelark:placementAlignments=\"\">", std::nullopt, true},
      {"null", "wendelark:placementAlignments=\"null\">", std::nullopt, true},
      {"list", "wendelark:placementAlignments=\"" + encoded("[\"top\"]") + "\">", std::nullopt,
       true},
      {"key not a UUID",
       "wendelark:placementAlignments=\"" + encoded("{\"file-a\":\"top\"}") + "\">", std::nullopt,
       true},
      {"value not an alignment",
       "wendelark:placementAlignments=\"" + encoded("{\"" + id + "\":\"middle\"}") + "\">",
       std::nullopt, true},
      {"value not text", "wendelark:placementAlignments=\"" + encoded("{\"" + id + "\":3}") + "\">",
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    PlacementAlignments read = placement_alignments_from_xmp(packet(c.inner));
    EXPECT_EQ(read.invalid, c.invalid) << c.name;
    EXPECT_EQ(read.alignments, c.alignments) << c.name;
    PlacementAlignments from_psd =
        read_placement_alignments(psd_with({{1060, "", packet(c.inner)}}));
    EXPECT_EQ(from_psd.invalid, c.invalid) << c.name;
  }
  // Without a packet there is nothing to be damaged, so the result is empty yet not invalid.
  EXPECT_FALSE(placement_alignments_from_xmp(std::nullopt).alignments);
  EXPECT_FALSE(placement_alignments_from_xmp(std::nullopt).invalid);
}

// A PSD on disk for as long as the object lives. The process id and a running number keep the
// names apart between test processes and within one.
struct TempPsd {
  std::filesystem::path path;
  explicit TempPsd(const Bytes& bytes) {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("wendelark-xmp-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".psd");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the constructor returns.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ~TempPsd() { std::filesystem::remove(path); }
};

// Sends the message through the frame encoding and back before handling it, so the handler sees
// what would arrive over the channel. Without a reply it returns a null JSON value, which then
// fails the caller's comparison.
json serve(const json& message) {
  auto frame = channel::decode_frame(channel::encode_frame(message));
  EXPECT_TRUE(frame);
  auto reply = serve_worker_message(*frame, [](json) {});
  EXPECT_TRUE(reply);
  return reply.value_or(json());
}

TEST(ReadPlacementAlignmentsMessage, ReadsTheFileByPath) {
  const std::string id = kId;
  const std::string xmp = packet(
      "wendelark:placementAlignment=\"bottom\" "
      "wendelark:placementAlignments=\"" +
      encoded("{\"" + id + "\":\"right\"}") + "\">");
  // Colour mode data and a big block before the packet: still read through the header only.
  TempPsd file(psd_with({{1036, "", std::string(100000, 't')}, {1060, "", xmp}}, 768));
  auto from_file = read_psd_xmp_file(file.path.string());
  ASSERT_TRUE(from_file) << from_file.error();
  // Two layers of result: the outer one says whether the file could be read, the inner optional
  // whether it holds a packet.
  EXPECT_EQ(*from_file, std::optional<std::string>(xmp));
  json reply = serve({{"type", "READ_PLACEMENT_ALIGNMENTS"},
                      {"requestId", "align:1"},
                      {"path", file.path.string()}});
  EXPECT_EQ(reply, (json{{"type", "READ_PLACEMENT_ALIGNMENTS_RESULT"},
                         {"requestId", "align:1"},
                         {"result",
                          {{"templateAlignment", "bottom"},
                           {"placementAlignments", {{id, "right"}}},
                           {"invalid", false}}}}));

  // Damaged alignments are still a normal result with the invalid flag set; an ERROR reply is for
  // a file that cannot be read, as with the last request below.
  TempPsd damaged(psd_with({{1060, "", packet("wendelark:placementAlignments=\"%ZZ\">")}}));
  json bad = serve({{"type", "READ_PLACEMENT_ALIGNMENTS"},
                    {"requestId", "align:2"},
                    {"path", damaged.path.string()}});
  EXPECT_EQ(
      bad["result"],
      (json{{"templateAlignment", nullptr}, {"placementAlignments", nullptr}, {"invalid", true}}));

  // Only the signature, too short for a header: this counts as a file without a packet, so invalid
  // stays false.
  Bytes tiny = {'8', 'B', 'P', 'S'};
  TempPsd not_psd(tiny);
  EXPECT_EQ(
      serve({{"type", "READ_PLACEMENT_ALIGNMENTS"},
             {"requestId", "align:3"},
             {"path", not_psd.path.string()}})["result"],
      (json{{"templateAlignment", nullptr}, {"placementAlignments", nullptr}, {"invalid", false}}));

  const std::string gone = file.path.string() + "-gone";
  EXPECT_EQ(
      serve({{"type", "READ_PLACEMENT_ALIGNMENTS"}, {"requestId", "align:4"}, {"path", gone}}),
      (json{{"type", "ERROR"},
            {"requestId", "align:4"},
            {"message", "Cannot read the file \"" + gone + "\": No such file or directory"}}));
}

}  // namespace
}  // namespace wendelark::engine
