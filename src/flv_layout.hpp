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
constexpr unsigned char kAudioTag = 8;
constexpr unsigned char kVideoTag = 9;
constexpr unsigned char kScriptTag = 18;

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

// Timestamp (24 bits) with TimestampExtended above it, in milliseconds.
constexpr std::size_t kTimestampAt = 4;
constexpr std::size_t kTimestampExtendedAt = 7;
constexpr std::uint32_t tag_time(const unsigned char *header) {
  return std::uint32_t{header[kTimestampExtendedAt]} << 24 |
         std::uint32_t(ui24_ulong(header + kTimestampAt));
}

// Whether a keyframe tag holds a frame, from the first bytes of its body.
// H.264 (CodecID 7) and HEVC as CodecID 12 say so in AVCPacketType, the
// second byte: 1 for frames, 0 for the configuration, 2 for the end of
// sequence. The enhanced layout says so in its PacketType: CodedFrames (1)
// or CodedFramesX (3), past any ModEx headers and into a Multitrack one; the
// others are configurations, ends of sequence and metadata. A tag of any
// other codec holds a frame whatever its bytes.
constexpr unsigned char kCodecH264 = 7;
constexpr unsigned char kCodecHevc = 12;
constexpr unsigned char kCodecIdMask = 0x0F;
constexpr unsigned char kAvcFrames = 1;
constexpr unsigned char kPacketTypeCodedFrames = 1;
constexpr unsigned char kPacketTypeCodedFramesX = 3;
constexpr unsigned char kPacketTypeMultitrack = 6;
constexpr unsigned char kPacketTypeModEx = 7;
// How many of a body's first bytes tell that: 16, or past a ModEx header,
// whose data may hold 65,536 bytes, 16 more.
constexpr std::size_t kFrameExamined = 16;
constexpr std::size_t kModExDataMax = 65536;

constexpr std::size_t frame_examined(unsigned char first) {
  return (first & (kIsExHeader | kPacketTypeMask)) == (kIsExHeader | kPacketTypeModEx)
             ? kModExDataMax + kFrameExamined
             : kFrameExamined;
}

// The PacketType of an enhanced body of which got bytes arrived, or -1
// where they are too few to say. An audio body's Multitrack is a
// PacketType of its own, given as multitrack.
constexpr int packet_type(const unsigned char *body, std::size_t got,
                          int multitrack = kPacketTypeMultitrack) {
  std::size_t at = 1;
  int type = body[0] & kPacketTypeMask;
  // ModEx: its data's size less 1, in one byte, or in the two after it where
  // that byte is 255; the next PacketType follows the data.
  while (type == kPacketTypeModEx) {
    if (at >= got) return -1;
    std::size_t size = std::size_t{body[at++]} + 1;
    if (size == 256) {
      if (at + 2 > got) return -1;
      size = (std::size_t{body[at]} << 8 | body[at + 1]) + 1;
      at += 2;
    }
    at += size;
    if (at >= got) return -1;
    type = body[at++] & kPacketTypeMask;
  }
  if (type == multitrack) {
    if (at >= got) return -1;
    type = body[at] & kPacketTypeMask;
  }
  return type;
}

constexpr bool holds_frame(const unsigned char *body, std::size_t got) {
  if (got == 0) return false;
  if ((body[0] & kIsExHeader) != 0) {
    const int type = packet_type(body, got);
    return type == kPacketTypeCodedFrames || type == kPacketTypeCodedFramesX;
  }
  const unsigned char codec = body[0] & kCodecIdMask;
  if (codec != kCodecH264 && codec != kCodecHevc) return true;
  return got > 1 && body[1] == kAvcFrames;
}

// A video configuration tag, which a decoder needs before the first frame
// and a player may start at: an AVC or HEVC sequence header (CodecID 7, 12
// with AVCPacketType 0), or in the enhanced layout a SequenceStart (HEVC,
// AV1, VP9, ...) or an MPEG2TSSequenceStart (AV1).
constexpr int kPacketTypeSequenceStart = 0;
constexpr int kPacketTypeMpeg2TsSequenceStart = 5;
constexpr bool configures_video(const unsigned char *body, std::size_t got) {
  if (got == 0) return false;
  if ((body[0] & kIsExHeader) != 0) {
    const int type = packet_type(body, got);
    return type == kPacketTypeSequenceStart || type == kPacketTypeMpeg2TsSequenceStart;
  }
  const unsigned char codec = body[0] & kCodecIdMask;
  return (codec == kCodecH264 || codec == kCodecHevc) && got > 1 && body[1] == 0;
}

// The first byte of an audio body: SoundFormat in the high nibble. AAC (10)
// says in AACPacketType, the second byte, whether it holds a frame (1) or
// its configuration (0); the enhanced layout (9) in its AudioPacketType, the
// low nibble: CodedFrames (1), past ModEx headers and into a Multitrack one
// (5). An audio tag of any other format holds frames whatever its bytes.
constexpr unsigned char kSoundFormatAac = 10;
constexpr unsigned char kSoundFormatEx = 9;
constexpr int kAudioPacketTypeMultitrack = 5;
constexpr bool holds_audio_frame(const unsigned char *body, std::size_t got) {
  if (got == 0) return false;
  const unsigned char format = body[0] >> 4;
  if (format == kSoundFormatEx)
    return packet_type(body, got, kAudioPacketTypeMultitrack) == kPacketTypeCodedFrames;
  if (format == kSoundFormatAac) return got > 1 && body[1] == kAvcFrames;
  return true;
}

// How many of an audio or video body's first bytes tell whether it holds
// a frame or configures its codec: 16 of a video keyframe's (as
// frame_examined), the byte after the first where that holds the packet's
// type, all of a ModEx header and what follows it; 1 otherwise.
constexpr std::size_t media_examined(unsigned char tag_type, unsigned char first) {
  constexpr std::size_t kTypeAfterFirst = 2;
  if (tag_type == kVideoTag) {
    if (is_keyframe(first)) return frame_examined(first);
    if ((first & kIsExHeader) == 0) {
      const unsigned char codec = first & kCodecIdMask;
      return codec == kCodecH264 || codec == kCodecHevc ? kTypeAfterFirst : 1;
    }
    const unsigned char type = first & kPacketTypeMask;
    if (type == kPacketTypeModEx) return kModExDataMax + kFrameExamined;
    return type == kPacketTypeMultitrack ? kTypeAfterFirst : 1;
  }
  if (tag_type != kAudioTag) return 1;
  if (first >> 4 == kSoundFormatAac) return kTypeAfterFirst;
  if (first >> 4 != kSoundFormatEx) return 1;
  const unsigned char type = first & kPacketTypeMask;
  if (type == kPacketTypeModEx) return kModExDataMax + kFrameExamined;
  return type == kAudioPacketTypeMultitrack ? kTypeAfterFirst : 1;
}
