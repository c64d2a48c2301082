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

constexpr std::size_t frame_examined(unsigned char first, std::size_t examined = kFrameExamined) {
  return (first & (kIsExHeader | kPacketTypeMask)) == (kIsExHeader | kPacketTypeModEx)
             ? kModExDataMax + examined
             : examined;
}

// The PacketType of an enhanced body of which got bytes arrived, or -1
// where they are too few to say. An audio body's Multitrack is a
// PacketType of its own, given as multitrack. Where after is given, it
// says where the byte after the PacketType's stands: a FourCC's place.
constexpr int packet_type(const unsigned char *body, std::size_t got,
                          int multitrack = kPacketTypeMultitrack, std::size_t *after = nullptr) {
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
  if (after) *after = at;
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

// Whether a decoder can start at a keyframe tag's frame, told from the
// units at the front of its body: H.264 and HEVC NAL units, each after its
// length in length_size bytes (lengthSizeMinusOne + 1 of the stream's
// configuration record), AV1 OBUs, each after its header and, where the
// header says so, its size (leb128). A keyframe tag whose frame is none a
// decoder can start at, as an encoder's or a recorder's keyframe flag may
// say of any frame, is known by its first picture unit: for H.264 one that
// is no IDR slice (nal_unit_type 5) with no recovery point (SEI payload 6)
// before it, for HEVC one that is no IRAP (16 to 23), for AV1 a frame
// header that says no key frame, or shows a frame decoded before. Where the
// bytes examined, the first kStartExamined (past a ModEx header), cannot
// tell (the units run past them, a length or a size cannot be, another
// codec, Multitrack), the keyframe flag stands.
constexpr std::size_t kStartExamined = 1024;
constexpr std::size_t kDefaultLengthSize = 4;

// What the stream's configuration tag says of the frames after it.
struct video_config {
  std::size_t length_size = kDefaultLengthSize;
  bool still_pictures = false;  // AV1's reduced_still_picture_header
};

enum class video_codec { other, h264, hevc, av1 };

// Where a video body's codec data begins (the configuration record, or
// the frame's units), its codec, and its packet: AVCPacketType in the
// original layout, PacketType in the enhanced one; -1 where the bytes that
// came are too few to say.
struct video_data {
  video_codec codec = video_codec::other;
  int packet = -1;
  std::size_t at = 0;
};

constexpr unsigned char kAvcPacketTypeAt = 1;
// AVCPacketType and CompositionTime (3 bytes) come before the data in the
// original layout; in the enhanced one CodedFrames of AVC and HEVC carry a
// CompositionTime too.
constexpr std::size_t kCompositionTimeSize = 3;
constexpr std::size_t kFourCcSize = 4;

constexpr video_data video_data_of(const unsigned char *body, std::size_t got) {
  video_data data;
  if (got == 0) return data;
  if ((body[0] & kIsExHeader) == 0) {
    const unsigned char codec = body[0] & kCodecIdMask;
    if (codec == kCodecH264) data.codec = video_codec::h264;
    if (codec == kCodecHevc) data.codec = video_codec::hevc;
    if (got > kAvcPacketTypeAt) data.packet = body[kAvcPacketTypeAt];
    data.at = kAvcPacketTypeAt + 1 + kCompositionTimeSize;
    return data;
  }
  std::size_t at = 0;
  // Multitrack is not a type of its own here: its tracks are not looked into.
  data.packet = packet_type(body, got, -1, &at);
  if (data.packet < 0 || data.packet == kPacketTypeMultitrack || at + kFourCcSize > got) {
    data.packet = -1;
    return data;
  }
  const unsigned char *fourcc = body + at;
  auto is = [fourcc](const char *name) {
    return fourcc[0] == name[0] && fourcc[1] == name[1] && fourcc[2] == name[2] &&
           fourcc[3] == name[3];
  };
  if (is("avc1")) data.codec = video_codec::h264;
  if (is("hvc1")) data.codec = video_codec::hevc;
  if (is("av01")) data.codec = video_codec::av1;
  data.at = at + kFourCcSize;
  if (data.packet == kPacketTypeCodedFrames && data.codec != video_codec::av1)
    data.at += kCompositionTimeSize;
  return data;
}

// The configuration records' fields: lengthSizeMinusOne in the low 2 bits
// of the AVCDecoderConfigurationRecord's 5th byte and of the HEVC one's
// 22nd; the AV1 record's sequence header OBU after its first 4 bytes.
constexpr std::size_t kAvcLengthSizeAt = 4;
constexpr std::size_t kHevcLengthSizeAt = 21;
constexpr std::size_t kAv1ConfigObusAt = 4;
constexpr unsigned char kLengthSizeMask = 0x03;

// AV1's OBU header: obu_type in bits 6..3, obu_extension_flag (one byte
// more) in bit 2, obu_has_size_field in bit 1.
constexpr unsigned kObuSequenceHeader = 1;
constexpr unsigned kObuFrameHeader = 3;
constexpr unsigned kObuFrame = 6;
constexpr unsigned char kObuExtension = 0x04;
constexpr unsigned char kObuHasSize = 0x02;
// The sequence header's first byte: seq_profile (3 bits), still_picture,
// reduced_still_picture_header; a frame header's: show_existing_frame,
// then frame_type (2 bits), 0 a key frame.
constexpr unsigned char kReducedStillPictureHeader = 0x08;
constexpr unsigned char kShowExistingFrame = 0x80;
constexpr unsigned kFrameTypeShift = 5;
constexpr unsigned kAv1FrameTypeMask = 0x03;
constexpr std::size_t kLeb128Max = 8;

// A yes or no from the bytes, or none where they cannot tell.
enum class told { no, yes, cannot };

// A configuration tag's record, where its bytes hold the fields above:
// what the frames after it are told by.
constexpr void read_config(const unsigned char *body, std::size_t got, video_config &config) {
  const video_data data = video_data_of(body, got);
  if (data.packet != 0) return;  // AVCPacketType 0 and SequenceStart alike
  const unsigned char *record = body + data.at;
  if (data.codec == video_codec::h264 && data.at + kAvcLengthSizeAt < got)
    config.length_size = (record[kAvcLengthSizeAt] & kLengthSizeMask) + 1u;
  if (data.codec == video_codec::hevc && data.at + kHevcLengthSizeAt < got)
    config.length_size = (record[kHevcLengthSizeAt] & kLengthSizeMask) + 1u;
  // configOBUs: a sequence header, with a size field of one byte or more.
  std::size_t at = data.at + kAv1ConfigObusAt;
  if (data.codec != video_codec::av1 || at >= got) return;
  const unsigned char header = body[at];
  if (((header >> 3) & 0x0F) != kObuSequenceHeader || (header & kObuHasSize) == 0) return;
  at += (header & kObuExtension) ? 2 : 1;
  while (at < got && (body[at] & 0x80) != 0) ++at;
  if (at + 1 < got) config.still_pictures = (body[at + 1] & kReducedStillPictureHeader) != 0;
}

// Whether an H.264 SEI unit's payload, n bytes of which are here (all of
// it where whole), holds a recovery point. Its messages are read as the
// decoder reads them, an emulation prevention byte (0x03 after two zero
// bytes) dropped: payloadType and payloadSize in bytes of 255 and a last
// one, then the payload.
constexpr told sei_recovery(const unsigned char *p, std::size_t n, bool whole) {
  constexpr unsigned kRecoveryPoint = 6;
  constexpr unsigned char kTrailingBits = 0x80;
  std::size_t i = 0;
  int zeros = 0;
  auto next = [&](unsigned &byte) {
    while (i < n) {
      const unsigned char c = p[i++];
      if (zeros >= 2 && c == 3) {
        zeros = 0;
        continue;
      }
      zeros = c == 0 ? zeros + 1 : 0;
      byte = c;
      return true;
    }
    return false;
  };
  const told ended = whole ? told::no : told::cannot;
  for (;;) {
    unsigned byte = 0;
    if (!next(byte)) return ended;
    if (byte == kTrailingBits && i == n && whole) return told::no;
    std::uint64_t type = 0;
    for (; byte == 0xFF; type += 0xFF)
      if (!next(byte)) return ended;
    if (type + byte == kRecoveryPoint) return told::yes;
    std::uint64_t size = 0;
    if (!next(byte)) return ended;
    for (; byte == 0xFF; size += 0xFF)
      if (!next(byte)) return ended;
    size += byte;
    // Past a payload that leaves no room for another message (a type, a
    // size and the trailing bits), as in a unit of one message, none is
    // stepped over: its bytes, with any emulation prevention bytes, are
    // no fewer than its size.
    constexpr std::uint64_t kMessageLeast = 3;
    if (whole && n - i < size + kMessageLeast) return told::no;
    for (; size > 0; --size)
      if (!next(byte)) return ended;
  }
}

// The NAL units of an H.264 or HEVC frame, got bytes of them here (all of
// the body's where whole).
constexpr told nal_start(const unsigned char *p, std::size_t got, bool whole,
                         std::size_t length_size, bool hevc) {
  constexpr unsigned char kForbiddenBit = 0x80;
  bool recovery = false, sei_unknown = false;
  std::size_t at = 0;
  while (at < got) {
    if (at + length_size > got) return told::cannot;
    std::uint64_t length = 0;
    for (std::size_t k = 0; k < length_size; ++k) length = length << 8 | p[at + k];
    at += length_size;
    const bool unit_whole = length <= got - at;
    // Nothing of a unit here, a unit of no bytes, or one past the body.
    if (at >= got || length == 0 || (whole && !unit_whole)) return told::cannot;
    if ((p[at] & kForbiddenBit) != 0) return told::cannot;
    if (hevc) {
      // nal_unit_type in bits 6..1: below 32 a picture's slice.
      const unsigned type = (p[at] >> 1) & 0x3F;
      if (type < 32) return type >= 16 && type <= 23 ? told::yes : told::no;
    } else {
      const unsigned type = p[at] & 0x1F;
      if (type == 5) return told::yes;
      if (type >= 1 && type <= 4)
        return recovery ? told::yes : sei_unknown ? told::cannot : told::no;
      if (type == 6) {
        const std::size_t end = unit_whole ? at + std::size_t(length) : got;
        const told said = sei_recovery(p + at + 1, end - at - 1, unit_whole);
        recovery = recovery || said == told::yes;
        sei_unknown = sei_unknown || said == told::cannot;
      }
    }
    if (!unit_whole) return told::cannot;
    at += std::size_t(length);
  }
  if (recovery) return told::yes;
  return whole && !sei_unknown ? told::no : told::cannot;
}

// The OBUs of an AV1 frame, as nal_start's units.
constexpr told obu_start(const unsigned char *p, std::size_t got, bool whole, bool still) {
  std::size_t at = 0;
  while (at < got) {
    const unsigned char header = p[at];
    const unsigned type = (header >> 3) & 0x0F;
    at += (header & kObuExtension) ? 2 : 1;
    // Without a size field, the OBU runs to the end of the body.
    std::uint64_t size = got > at ? got - at : 0;
    if ((header & kObuHasSize) != 0) {
      size = 0;
      for (std::size_t k = 0;; ++k) {
        if (k == kLeb128Max || at >= got) return told::cannot;
        const unsigned char b = p[at++];
        size |= std::uint64_t(b & 0x7F) << (7 * k);
        if ((b & 0x80) == 0) break;
      }
    } else if (!whole) {
      size = std::uint64_t(-1);
    }
    if (type == kObuSequenceHeader) {
      if (at >= got) return told::cannot;
      still = (p[at] & kReducedStillPictureHeader) != 0;
    }
    if (type == kObuFrameHeader || type == kObuFrame) {
      // A frame that shows one decoded before it has nothing to show to a
      // decoder that starts there.
      if (still) return told::yes;
      if (at >= got) return told::cannot;
      if ((p[at] & kShowExistingFrame) != 0) return told::no;
      return ((p[at] >> kFrameTypeShift) & kAv1FrameTypeMask) == 0 ? told::yes : told::no;
    }
    if (size > got - at) return told::cannot;
    at += std::size_t(size);
  }
  return whole ? told::no : told::cannot;
}

// Whether a decoder can start at a keyframe tag that holds a frame, of
// whose body got bytes came (all of it where whole): false only where its
// units say it cannot.
constexpr bool starts_decoding(const unsigned char *body, std::size_t got, bool whole,
                               const video_config &config) {
  const video_data data = video_data_of(body, got);
  if (data.at > got) return true;
  const unsigned char *units = body + data.at;
  const std::size_t n = got - data.at;
  told said = told::cannot;
  if (data.codec == video_codec::h264 || data.codec == video_codec::hevc)
    said = nal_start(units, n, whole, config.length_size, data.codec == video_codec::hevc);
  if (data.codec == video_codec::av1) said = obu_start(units, n, whole, config.still_pictures);
  return said != told::no;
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
