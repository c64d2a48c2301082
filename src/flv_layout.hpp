// The FLV (version 1) layout as the walk reads it, with the format's own
// field names. All multi-byte fields are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// File header: Signature (3), Version (1), Flags (1), DataOffset (4), and
// then PreviousTagSize0 (4). The first tag always starts right after them.
constexpr char kSignature[] = "FLV";
constexpr std::size_t kSignatureSize = 3;
constexpr unsigned char kVersion = 1;
constexpr std::size_t kVersionSize = 1;
constexpr std::size_t kFlagsSize = 1;
constexpr std::size_t kDataOffsetSize = 4;
constexpr std::size_t kBackPointerSize = 4;  // PreviousTagSize, after every tag
constexpr std::size_t kHeaderSize =
    kSignatureSize + kVersionSize + kFlagsSize + kDataOffsetSize + kBackPointerSize;

// Tag header: TagType (1), DataSize (3), Timestamp (3), TimestampExtended (1),
// StreamID (3); the body follows, then the back-pointer.
constexpr std::size_t kTagTypeAt = 0;
constexpr std::size_t kDataSizeAt = 1;
constexpr std::size_t kTagHeaderSize = 11;
constexpr unsigned char kVideoTag = 9;

// The first byte of a video body. In the original layout FrameType is the
// high nibble and CodecID the low one. Enhanced FLV (video signalled by a
// FourCC: HEVC, AV1, VP9, ...) sets IsExHeader, bit 7, moves FrameType to
// bits 6..4 and puts a PacketType in bits 3..0. FrameType 1 is a keyframe
// in both, whatever the codec.
constexpr unsigned char kIsExHeader = 0x80;
constexpr unsigned char kFrameTypeMask = 0xF0;
constexpr unsigned char kKeyFrame = 0x10;
constexpr unsigned char kExFrameTypeMask = 0x70;
constexpr unsigned char kPacketTypeMask = 0x0F;
// An enhanced Metadata packet carries no frame: its FrameType means nothing.
constexpr unsigned char kPacketTypeMetadata = 4;

// Whether a video tag whose body begins with first is a keyframe tag.
constexpr bool is_keyframe(unsigned char first) {
  if ((first & kIsExHeader) == 0) return (first & kFrameTypeMask) == kKeyFrame;
  return (first & kExFrameTypeMask) == kKeyFrame &&
         (first & kPacketTypeMask) != kPacketTypeMetadata;
}

// The largest body flvkeys accepts; DataSize itself can say up to 2^24 - 1.
constexpr std::uint64_t kBodyLimit = 262144;
constexpr std::uint64_t kDataSizeMax = (std::uint64_t{1} << 24) - 1;

// DataSize: a 24-bit big-endian unsigned field.
constexpr std::uint64_t ui24_ulong(const unsigned char *p) {
  return (std::uint64_t{p[0]} << 16) + (std::uint64_t{p[1]} << 8) + p[2];
}
