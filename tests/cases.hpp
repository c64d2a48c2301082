// The table of cases that every way of giving standard input must pass:
// FLV bytes built in code, and what a run on them must show.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "flv.hpp"
#include "run.hpp"

inline const std::string kSizeMessage =
    "Fatal: Cannot handle frame size bigger than 262144 (size found is ";
inline const std::string kVersionMessage = "Fatal: I don't support FLV version other than 1\n";

inline std::string size_message(std::uint64_t size, std::uint64_t offset) {
  return kSizeMessage + std::to_string(size) + ") [offset " + std::to_string(offset) + "]\n";
}

inline std::string signature_message(const std::string &shown) {
  return "Fatal: FLV file not starting with FLV '" + shown + "'\n";
}

constexpr std::int64_t kAll = -1;

struct Case {
  const char *name;
  std::string input;
  std::string out;
  std::string err = "";
  int status = 0;
  std::int64_t taken = kAll;  // bytes the run must take: all, or this many
};

inline std::string cut(const std::string &s, std::size_t n) { return s.substr(0, n); }

inline const std::string kBigKeyframe = flv_tag(9, 262144, 0x17);

// A video tag of one body byte for each of the 256 values of that byte, at
// 13 + 16 * value. The bytes that mark a keyframe, written out: FrameType 1
// in the original layout (any CodecID), and with IsExHeader set FrameType 1
// with any PacketType but Metadata (0x94).
inline std::string every_first_byte() {
  std::string s = flv_header();
  for (int b = 0; b < 256; ++b) s += flv_tag(9, 1, (unsigned char)b);
  return s;
}
inline const unsigned char kKeyframeBytes[] = {
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x90, 0x91, 0x92, 0x93, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F};
inline std::string every_first_byte_keys() {
  std::string s;
  for (unsigned char b : kKeyframeBytes) s += std::to_string(13 + 16 * b) + "\n";
  return s;
}

// An enhanced tag's body: the first byte, a FourCC, then what follows it.
inline std::string enhanced_tag(unsigned char first, const std::string &fourcc,
                                const std::string &rest = std::string(8, '\0')) {
  const std::string body = char(first) + fourcc + rest;
  return '\x09' + be(std::uint32_t(body.size()), 3) + be(0, 4) + be(0, 3) + body +
         be(std::uint32_t(11 + body.size()), 4);
}

inline const Case kCases[] = {
    {"WorkedExample", worked_example(), "48\n158\n222\n"},
    {"OversizeAudioTagStopsAtItsBody", worked_example(262145), "48\n", size_message(262145, 104),
     255, 104},
    {"CutInsideKeyframeBodyStillReportsIt", cut(worked_example(), 48 + 11 + 10), "48\n"},
    {"CutInsideBackPointer", cut(worked_example(), 93 + 11 + 10 + 2), "48\n"},
    {"CutAfterWholeTag", cut(worked_example(), 118), "48\n"},
    {"CutAfterTagType", cut(worked_example(), 119), "48\n"},
    {"CutInsideFileHeader", cut(worked_example(), 9), ""},
    {"HeaderAlone", flv_header(), ""},
    {"EmptyInput", "", "", signature_message(""), 255, 0},
    {"TwoBytes", "FL", "", signature_message("FL"), 255, 2},
    {"WrongSignature", "FLX" + worked_example().substr(3), "", signature_message("FLX"), 255, 3},
    {"ZeroInSignature", std::string("F\0V", 3) + worked_example().substr(3), "",
     signature_message("F"), 255, 3},
    {"NewlineInSignatureIsEchoed", "F\nV\x01", "", signature_message("F\nV"), 255, 3},
    {"SignatureOnly", "FLV", "", kVersionMessage, 255, 3},
    {"VersionTwo", flv_header(2) + flv_tag(9, 5, 0x17), "", kVersionMessage, 255, 4},
    {"DataOffsetIgnored", flv_header(1, 100) + flv_tag(9, 5, 0x17), "13\n"},
    {"KeyframeOfLargestBody", flv_header() + kBigKeyframe + flv_tag(9, 3, 0x27) + kBigKeyframe,
     "13\n" + std::to_string(13 + 262159 + 18) + "\n"},
    {"BodyOneOverLimit", flv_header() + flv_tag(9, 262145, 0x17), "", size_message(262145, 24), 255,
     24},
    {"LargestDataSizeIsFatal",
     flv_header() + flv_tag(8, 5) + "\x08\xFF\xFF\xFF" + std::string(40, 'z'), "",
     size_message(16777215, 33 + 11), 255, 33 + 11},
    {"OversizeScriptTagIsFatal", flv_header() + flv_tag(9, 4, 0x17) + flv_tag(18, 300000), "13\n",
     size_message(300000, 32 + 11), 255, 32 + 11},
    {"OnlyVideoTagsAreKeyframes",
     flv_header() + flv_tag(8, 4, 0x17) + flv_tag(18, 4, 0x17) + flv_tag(0x19, 4, 0x17) +
         flv_tag(0x89, 4, 0x17) + flv_tag(9, 4, 0x17),
     "89\n"},
    {"FrameTypeDecides",
     flv_header() + flv_tag(9, 1, 0x10) + flv_tag(9, 1, 0x2F) + flv_tag(9, 1, 0x00) +
         flv_tag(9, 1, 0x1F) + flv_tag(9, 1, 0x37) + flv_tag(9, 1, 0xF7),
     "13\n61\n"},
    {"EmptyVideoBodyIsNoKeyframe",
     flv_header() + flv_tag(9, 0, 0, 0x17171717) + flv_tag(9, 0, 0, 0x10000000), ""},
    {"BackPointersAreNotConsulted",
     flv_header() + flv_tag(9, 5, 0x17, 0) + flv_tag(9, 5, 0x17, 0xFFFFFFFF) +
         flv_tag(9, 5, 0x17, 3),
     "13\n33\n53\n"},
    {"KeyframeWithOnlyFirstBodyByte", flv_header() + cut(flv_tag(9, 100, 0x17), 12), "13\n"},
    {"KeyframeWithNoBodyByte", flv_header() + cut(flv_tag(9, 100, 0x17), 11), ""},
    // A cut DataSize reads its missing bytes as zero: fatal only where the
    // real size must be over the limit, never filled from an earlier tag.
    {"CutDataSizeSurelyTooLarge", flv_header() + "\x09\x05", "", size_message(0x050000, 24), 255},
    {"CutDataSizeMaybeFits", flv_header() + "\x09\x04", ""},
    {"CutDataSizeIgnoresEarlierTag", flv_header() + flv_tag(8, 0xFFFF) + "\x09\x04\x00", ""},
    {"CutDataSizeAfterKeyframe", flv_header() + flv_tag(9, 2, 0x17) + "\x09\x04\x01", "13\n",
     size_message(0x040100, 30 + 11), 255},
    {"EveryFirstByteOfAVideoBody", every_first_byte(), every_first_byte_keys()},
    // Tags at 13, 41, 69, ...: 28 bytes each. A HEVC configuration
    // (SequenceStart) and a coded keyframe count; an inter frame, a
    // Metadata packet marked KeyFrame and a command frame do not; a
    // Multitrack and a ModEx keyframe count by their first byte alone.
    {"EnhancedTags",
     flv_header() + enhanced_tag(0x90, "hvc1") + enhanced_tag(0xA1, "hvc1") +
         enhanced_tag(0x93, "hvc1") + enhanced_tag(0x94, "hvc1") + enhanced_tag(0xD4, "hvc1") +
         enhanced_tag(0x96, "av01") + enhanced_tag(0x97, "vp09") + enhanced_tag(0x92, "av01"),
     "13\n69\n153\n181\n209\n"},
    {"CutEnhancedKeyframeWithOnlyFirstBodyByte",
     flv_header() + enhanced_tag(0xA1, "av01") + enhanced_tag(0x91, "av01").substr(0, 12), "41\n"},
};

// flvkeys-past walks over bodies of any size, up to the largest DataSize:
// every way takes the walked bytes that one look cannot hold, exactly, and
// an input that ends inside them ends there. The inputs are made when a row
// runs, not when the tests start: they are large.
inline std::string large_bodies() {
  return flv_header() + flv_tag(9, 300000, 0x17) + flv_tag(8, 300000) + flv_tag(9, 300000, 0x27) +
         flv_tag(9, 300000, 0x17);
}
inline std::string largest_body() {
  return flv_header() + flv_tag(9, 16777215, 0x17) + flv_tag(9, 5, 0x17);
}

struct PastCase {
  const char *name;
  std::string (*input)();
  std::string out;
  std::string err = "";
  int status = 0;
  std::int64_t taken = kAll;  // bytes the run must take: all, or this many
};

inline const PastCase kPastCases[] = {
    {"BodiesOverTheLimit", large_bodies, "13\n900058\n"},
    {"LargestBody", largest_body, "13\n16777243\n"},
    // A keyframe whose ModEx header holds 65,536 bytes, as many as a plan
    // may examine past the first byte.
    {"ModExHeaderOfTheLargestSize",
     [] {
       return flv_header() + enhanced_tag(0x97, "hvc1", std::string(65552, '\x01')) +
              flv_tag(9, 5, 0x17);
     },
     "13\n" + std::to_string(13 + 65572) + "\n"},
    {"CutInsideABodyPastOneLook", [] { return cut(large_bodies(), 300028 + 280000); }, "13\n"},
    {"CutInsideTheLargestBody", [] { return cut(largest_body(), 24 + 1000000); }, "13\n"},
    {"CutInsideItsBackPointer", [] { return cut(largest_body(), 24 + 16777215 + 2); }, "13\n"},
    {"CutInsideTheNextHeader", [] { return cut(largest_body(), 16777243 + 5); }, "13\n"},
    // A stop still leaves the rest: the signature test after nothing taken.
    {"NotFlv", [] { return "FLX" + largest_body().substr(3); }, "", signature_message("FLX"), 255,
     3},
};

inline void PrintTo(const PastCase &c, std::ostream *os) { *os << c.name; }

inline void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Every way the table's cases are given standard input.
inline const std::vector<Stdin> kEveryWay = {Stdin::file, Stdin::pipe, Stdin::socket, Stdin::tcp};

// Checks what a run on c showed against what c says it must show.
inline void expect_shown(const Case &c, const Outcome &o) {
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.taken, c.taken == kAll ? c.input.size() : std::uint64_t(c.taken));
}

// Names a test of a case given one way: WorkedExamplePipe.
inline std::string case_and_way(const testing::TestParamInfo<std::tuple<Case, Stdin>> &info) {
  return std::get<0>(info.param).name + mode_name(std::get<1>(info.param));
}
inline std::string past_and_way(const testing::TestParamInfo<std::tuple<PastCase, Stdin>> &info) {
  return std::get<0>(info.param).name + mode_name(std::get<1>(info.param));
}

// A row of kPastCases as a case, with its input made.
inline Case past_case(const PastCase &c) {
  return {c.name, c.input(), c.out, c.err, c.status, c.taken};
}
