// Builds FLV bytes for the tests, field by field.
#pragma once

#include <cstdint>
#include <string>

inline std::string be(std::uint32_t value, int width) {
  std::string s;
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) s += char((value >> shift) & 0xFF);
  return s;
}

// Signature, version, flags (audio and video), DataOffset, PreviousTagSize0.
inline std::string flv_header(unsigned version = 1, std::uint32_t data_offset = 9) {
  return "FLV" + std::string(1, char(version)) + '\x05' + be(data_offset, 4) + be(0, 4);
}

// A tag of the given TagType and DataSize whose body begins with first (the
// rest zero), then its back-pointer, 11 + size unless told otherwise.
inline std::string flv_tag(unsigned type, std::uint32_t size, unsigned char first = 0,
                           std::int64_t back_pointer = -1) {
  std::string body(size, '\0');
  if (size > 0) body[0] = char(first);
  const auto back = back_pointer < 0 ? 11 + size : std::uint32_t(back_pointer);
  return char(type) + be(size, 3) + be(0x01020304, 4) + be(0, 3) + body + be(back, 4);
}

// Eight tags at 13, 48, 93, 118, 158, 178, 201 and 222; keyframes at 48, 158
// and 222. The tag at 93 is audio of size audio_size.
inline std::string worked_example(std::uint32_t audio_size = 10) {
  return flv_header() + flv_tag(18, 20) + flv_tag(9, 30, 0x17) + flv_tag(8, audio_size) +
         flv_tag(9, 25, 0x27) + flv_tag(9, 5, 0x12) + flv_tag(9, 8, 0x57) + flv_tag(0x29, 6, 0x17) +
         flv_tag(9, 7, 0x1F);
}

// The worked example, then an oversize tag whose body must stay untaken:
// a run takes kExampleTaken bytes of it.
inline const std::string kExample = worked_example() + flv_tag(8, 300000) + "rest";
inline constexpr std::uint64_t kExampleTaken = 244 + 11;

// The header and count keyframe tags of one body byte each, 16 bytes apart.
inline std::string many_keyframes(int count) {
  std::string s = flv_header();
  for (int i = 0; i < count; ++i) s += flv_tag(9, 1, 0x17);
  return s;
}
