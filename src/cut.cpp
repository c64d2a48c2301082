// flvkeys-cut [--zero] FILE FROM [TO] > OUT: a copy of the FLV file FILE
// that starts playing at the keyframe tag at FROM and ends before the one at
// TO, each given as an offset or a time. Before FROM it keeps only what a
// player needs to start there: the header, the script tags and the codec
// configuration tags, each with its back-pointer, the configuration tags at
// the keyframe's time; from FROM on it keeps every byte, up to TO. Its
// onMetaData describes the cut.
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstring>

#include "command.hpp"
#include "flv_layout.hpp"
#include "input.hpp"
#include "metadata.hpp"
#include "output.hpp"
#include "walk.hpp"

namespace {

constexpr char kUsage[] =
    "usage: flvkeys-cut [--zero] FILE FROM [TO] > OUT.flv\n"
    "  writes a copy of the FLV file FILE that starts playing at the keyframe tag\n"
    "  at FROM and, where TO is given, ends before the keyframe tag at TO: the\n"
    "  header, metadata and codec configuration tags before FROM, then\n"
    "  everything from FROM on; its onMetaData describes the cut; with --zero\n"
    "  the keyframe at FROM plays at time 0. FROM and TO are offsets that\n"
    "  flvkeys prints, or times (45s, 12.5s, 1500ms, 2:00, 1:02:03.5): FROM the\n"
    "  keyframe at or before it, TO the first at or after it\n";

// AVCPacketType, or AACPacketType: the byte after the first (the layout's
// SoundFormats and PacketTypes are in flv_layout.hpp).
constexpr std::size_t kPacketTypeAt = 1;
// The PacketType of enhanced bodies that configure a decoder beside
// SequenceStart and MPEG2TSSequenceStart: video Metadata (which describes
// the video) or audio MultichannelConfig.
constexpr int kPacketTypeConfig = 4;

// One tag kept before FROM: where it stands in FILE and its header, with
// the timestamp it takes in OUT.
struct kept_tag {
  std::uint64_t offset;
  unsigned char header[kTagHeaderSize];
  bool configures_video;  // the index may list it first
};
// More kept tags than this before FROM is a file no player needs cut.
constexpr std::size_t kKeptMax = 65536;

// The keyframe tags from FROM on that hold a frame, at their offsets in
// FILE until the walk is over, then in OUT without its new onMetaData: 16
// bytes each, in a table whose pages cost memory only once written.
constexpr std::size_t kKeyframesMax =
    sizeof(void *) >= 8 ? std::size_t{1} << 24 : std::size_t{1} << 20;
keyframe keys[kKeyframesMax];
std::size_t key_count;

// The run's state. The walk sees tags in order; `kept` holds the script and
// configuration tags met before FROM, `metadata` the index in kept of the
// first onMetaData (kKeptMax where there is none). `size` is FILE's size
// when the run began, and `end` where OUT's copy of FILE ends: TO, or
// `size`, past which nothing is walked; `has_to` that TO is given (or
// found, for a time); `reached` says the walk met the keyframe at FROM, `stopped`
// that it met `end` (a tag at or past it).
struct {
  const char *path;
  std::uint64_t from, to, size, end;
  bool zero, has_to, reached, stopped;
  std::uint32_t from_time;  // the keyframe at FROM's timestamp
  kept_tag kept[kKeptMax];
  std::size_t kept_count, metadata;
  // The onMetaData tags after the first and before the first audio or video
  // tag (media: one was met), merged into OUT's and left out.
  metadata_merging merging;
  bool media;
  // The last tag from FROM on before the first keyframe, a video
  // configuration tag where there is one, at its offset in FILE: the index
  // lists it first where there is one (each found).
  index_lead lead;
  recording_times times;  // the frames' timestamps in OUT
  tag_bytes bytes;        // OUT's tags' bytes of each type, from FROM on
} cut;

// FROM or TO as given: a byte offset, or a time, held as the whole
// milliseconds at or before it (early) and at or after it (late), which
// differ where it falls between two.
struct cut_point {
  bool timed;
  std::uint64_t offset, early, late;
};
cut_point from_point, to_point;

// The digits at s, at most 19 of them, as a number in *n; past them, or
// null where there are none or more.
const char *read_digits(const char *s, std::uint64_t *n) {
  constexpr std::ptrdiff_t kDigitsMax = 19;
  const char *start = s;
  *n = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (s - start == kDigitsMax) return nullptr;
    *n = *n * 10 + std::uint64_t(*s - '0');
  }
  return s == start ? nullptr : s;
}

// a * times + plus, or the largest number where that is larger: a time past
// every timestamp.
std::uint64_t saturated(std::uint64_t a, std::uint64_t times, std::uint64_t plus) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, times, &r) || __builtin_add_overflow(r, plus, &r))
    return UINT64_MAX;
  return r;
}

// An offset or a time given as an argument, or a wrong call where it is
// neither. An offset is digits alone; a time is seconds with a unit (12s,
// 12.5s, or milliseconds, 1500ms), seconds with a fraction (12.5), or
// [H:]M:S, minutes and seconds after a colon below 60, with a fraction of
// a second (1:02:03.5, 2:00).
cut_point point_argument(const char *arg) {
  constexpr std::uint64_t kSixty = 60;
  constexpr std::size_t kFieldsMax = 3, kFieldDigits = 2, kMsPlaces = 3;
  constexpr std::uint64_t kMsInSecond = 1000;
  cut_point point = {};
  std::uint64_t n = 0;
  const char *s = read_digits(arg, &n);
  if (s == nullptr) command_misused();
  if (*s == '\0') {
    point.offset = n;
    return point;
  }
  point.timed = true;
  std::uint64_t whole = n;
  std::size_t fields = 1;
  while (*s == ':') {
    const char *field = s + 1;
    s = read_digits(field, &n);
    if (s == nullptr || std::size_t(s - field) > kFieldDigits || n >= kSixty ||
        fields == kFieldsMax)
      command_misused();
    whole = saturated(whole, kSixty, n);
    ++fields;
  }
  const char *fraction = s;
  if (*s == '.') {
    fraction = ++s;
    while (*s >= '0' && *s <= '9') ++s;
    if (s == fraction) command_misused();
  }
  const std::size_t places = std::size_t(s - fraction);
  bool ms = false;
  if (fields == 1 && std::strcmp(s, "ms") == 0)
    ms = true;
  else if (!(fields == 1 && std::strcmp(s, "s") == 0) && *s != '\0')
    command_misused();
  // The fraction's first three digits are milliseconds of a time in
  // seconds; any other that is not 0 puts the time between two.
  const std::size_t ms_places = ms ? 0 : kMsPlaces;
  std::uint64_t part = 0;
  bool between = false;
  for (std::size_t i = 0; i < places || i < ms_places; ++i) {
    const unsigned digit = i < places ? unsigned(fraction[i] - '0') : 0;
    if (i < ms_places)
      part = part * 10 + digit;
    else
      between = between || digit != 0;
  }
  point.early = saturated(whole, ms ? 1 : kMsInSecond, part);
  point.late = between ? saturated(point.early, 1, 1) : point.early;
  return point;
}

void set_time(unsigned char *header, std::uint32_t time) {
  header[kTimestampAt] = static_cast<unsigned char>(time >> 16);
  header[kTimestampAt + 1] = static_cast<unsigned char>(time >> 8);
  header[kTimestampAt + 2] = static_cast<unsigned char>(time);
  header[kTimestampExtendedAt] = static_cast<unsigned char>(time >> 24);
}

// A tag's time in OUT: with --zero its time less FROM's, never below 0.
std::uint32_t out_time(std::uint32_t time) {
  if (!cut.zero) return time;
  return time > cut.from_time ? time - cut.from_time : 0;
}

[[noreturn]] void not_keyframe(std::uint64_t offset) {
  command_failed("%" PRIu64 " is not the offset of a keyframe tag in %s", offset, cut.path);
}

// Whether an audio or video tag configures its codec or describes its
// video, which a decoder needs before the first frame: H.264 and HEVC
// (CodecID 7, 12) with AVCPacketType 0, AAC with AACPacketType 0, and in the
// enhanced layouts SequenceStart, video Metadata, MPEG2TSSequenceStart and
// audio MultichannelConfig.
bool configures(const tag_seen &tag) {
  const unsigned char type = tag.header[kTagTypeAt];
  if ((type != kAudioTag && type != kVideoTag) || tag.body_got == 0) return false;
  const unsigned char first = tag.body[0];
  const bool video = type == kVideoTag;
  if (video ? (first & kIsExHeader) != 0 : first >> 4 == kSoundFormatEx) {
    const int packet = packet_type(tag.body, tag.body_got,
                                   video ? kPacketTypeMultitrack : kAudioPacketTypeMultitrack);
    return packet == kPacketTypeSequenceStart || packet == kPacketTypeConfig ||
           (video && packet == kPacketTypeMpeg2TsSequenceStart);
  }
  const bool configured =
      video ? ((first & kCodecIdMask) == kCodecH264 || (first & kCodecIdMask) == kCodecHevc)
            : first >> 4 == kSoundFormatAac;
  return configured && tag.body_got > kPacketTypeAt && tag.body[kPacketTypeAt] == 0;
}

// The bytes of a body the walk examines: before FROM the name of a script
// tag and enough of an audio or video body to tell a configuration, and
// of a keyframe's to tell a frame that a decoder can start at; no more, so
// that the walk of a file of small tags costs little more than flvkeys's.
std::size_t examined(const unsigned char *header, unsigned char first) {
  const unsigned char type = header[kTagTypeAt];
  if (type == kVideoTag && is_keyframe(first)) return start_bytes(header, first);
  if (type == kVideoTag) return cut.reached ? media_examined(type, first) : frame_examined(first);
  if (cut.reached) return media_examined(type, first);
  if (type == kScriptTag) return kMetadataNameSize;
  if (type != kAudioTag) return 1;
  if (first >> 4 == kSoundFormatAac) return kPacketTypeAt + 1;
  if (first >> 4 != kSoundFormatEx) return 1;
  return (first & kPacketTypeMask) == kPacketTypeModEx ? kModExDataMax + kFrameExamined
                                                       : kFrameExamined;
}

std::uint64_t first_tag(const unsigned char *rest_of_header) {
  return (std::uint64_t{rest_of_header[kFlagsSize]} << 24 |
          ui24_ulong(rest_of_header + kFlagsSize + 1)) +
         kBackPointerSize;
}

std::uint64_t from_tag(const unsigned char *) { return cut.from; }

// The walk that finds a FROM or TO given as a time, before the cut's own:
// FROM, the last keyframe a decoder can start at whose time is at or before
// FROM's, up to the first after it (or the first of all, where FROM's time
// comes before it); TO, the first after FROM at or after TO's time (none:
// the cut goes to the end). A keyframe whose body runs past FILE's end is
// not one to start at, as the index leaves it out.
struct {
  bool from_met, from_known, to_met;
} find;

bool find_points(const tag_seen &tag) {
  if (!start_tag(tag) || tag.offset + kTagHeaderSize + tag.body_size > cut.size) return true;
  const std::uint64_t time = tag_time(tag.header);
  if (from_point.timed && !find.from_known) {
    const bool at_or_before = time <= from_point.early;
    if (at_or_before || !find.from_met) {
      cut.from = tag.offset;
      find.from_met = true;
    }
    if (at_or_before) return true;
    find.from_known = true;
    if (tag.offset == cut.from) return true;
  }
  if (!to_point.timed) return false;
  if (tag.offset <= cut.from || time < to_point.late) return true;
  cut.to = tag.offset;
  find.to_met = true;
  return false;
}

// A tag before FROM: kept where a player needs it to start at FROM, or
// merged into the first onMetaData.
void keep(const tag_seen &tag) {
  const unsigned char type = tag.header[kTagTypeAt];
  if (type == kAudioTag || type == kVideoTag) cut.media = true;
  if (type != kScriptTag && !configures(tag)) return;
  if (cut.metadata != kKeptMax && !cut.media && is_metadata(tag.body, tag.body_got) &&
      metadata_merge(cut.merging, tag.offset, tag.body_size))
    return;
  if (cut.kept_count == kKeptMax)
    command_failed("%s: more than %zu script and configuration tags before %" PRIu64, cut.path,
                   kKeptMax, cut.from);
  if (cut.metadata == kKeptMax && tag.header[kTagTypeAt] == kScriptTag &&
      is_metadata(tag.body, tag.body_got))
    cut.metadata = cut.kept_count;
  kept_tag &kept = cut.kept[cut.kept_count++];
  kept.offset = tag.offset;
  std::memcpy(kept.header, tag.header, kTagHeaderSize);
  kept.configures_video = type == kVideoTag && configures_video(tag.body, tag.body_got);
}

// The walk of FILE up to `end`: the tags to keep before FROM, the keyframe
// at FROM and at TO, and what OUT's onMetaData says of the tags from FROM
// on. A tag whose body runs past FILE's end is copied as it stands, and
// neither indexed nor timed.
bool look_at(const tag_seen &tag) {
  const bool starts = start_tag(tag);
  if (tag.offset >= cut.end) {
    cut.stopped = true;
    if (cut.has_to && (tag.offset != cut.to || !keyframe_tag(tag))) not_keyframe(cut.to);
    return false;
  }
  if (!cut.reached) {
    if (tag.offset > cut.from || (tag.offset == cut.from && !keyframe_tag(tag)))
      not_keyframe(cut.from);
    if (tag.offset < cut.from) {
      keep(tag);
      return true;
    }
    cut.reached = true;
    cut.from_time = tag_time(tag.header);
  }
  if (tag.offset + kTagHeaderSize + tag.body_size > cut.end) return true;
  const std::uint32_t time = out_time(tag_time(tag.header));
  times_count(cut.times, tag, time);
  bytes_count(cut.bytes, tag.header[kTagTypeAt], tag.body_size);
  if (key_count == 0 && !starts)
    lead_count(cut.lead, {tag.offset, time},
               tag.header[kTagTypeAt] == kVideoTag && configures_video(tag.body, tag.body_got));
  if (starts) {
    if (key_count == kKeyframesMax)
      command_failed("%s: more than %zu keyframes from %" PRIu64 ", the most this index holds",
                     cut.path, kKeyframesMax, cut.from);
    keys[key_count++] = {tag.offset, time};
  }
  return true;
}

// With --zero the bytes from FROM on pass through here on their way to
// OUT, so that each tag's header is rebased where it stands among them:
// piece holds FILE's bytes [piece_at, piece_at + piece_have), none written
// yet. Stretches longer than the piece between two headers (large bodies)
// are copied by the kernel, around it.
constexpr std::size_t kPieceSize = std::size_t{128} << 10;
unsigned char piece[kPieceSize];
std::uint64_t piece_at;
std::size_t piece_have;

// Writes the piece's bytes before `to`, which it holds or ends at, and
// keeps the rest.
void write_piece(std::uint64_t to) {
  const std::size_t n = std::size_t(to - piece_at);
  output_bytes(piece, n);
  std::memmove(piece, piece + n, piece_have - n);
  piece_at = to;
  piece_have -= n;
}

// Makes the piece hold FILE's bytes [at, at + n), n at most a tag header,
// all before `at` written first; a file that ends before them was cut
// shorter than when it was walked.
void hold(std::uint64_t at, std::size_t n) {
  if (at + n <= piece_at + piece_have) return;
  const std::uint64_t held_end = piece_at + piece_have;
  if (at < held_end) {
    write_piece(at);
  } else {
    write_piece(held_end);
    if (at - held_end > kPieceSize - kTagHeaderSize) {
      file_copy(held_end, at - held_end);
      piece_at = at;
    }
  }
  const std::uint64_t left = cut.end - (piece_at + piece_have);
  const std::size_t want =
      std::size_t(left < kPieceSize - piece_have ? left : kPieceSize - piece_have);
  piece_have += file_read_upto(piece + piece_have, want, piece_at + piece_have);
  if (at + n > piece_at + piece_have) file_holds_fewer();
}

// The second walk, with --zero: each tag's header from FROM on, rebased in
// the piece. A header cut short by the end keeps its timestamp's bytes.
bool write_rebased(const tag_seen &tag) {
  if (tag.offset >= cut.end) {
    cut.stopped = true;
    return false;
  }
  const std::uint64_t left = cut.end - tag.offset;
  const std::size_t n = left < kTagHeaderSize ? std::size_t(left) : kTagHeaderSize;
  hold(tag.offset, n);
  unsigned char *header = piece + (tag.offset - piece_at);
  if (n > kTimestampExtendedAt) set_time(header, out_time(tag_time(header)));
  return true;
}

// A walk that ended before `end` without meeting a tag there: FILE holds
// fewer bytes than its size said, or than it did when it was walked.
void check_walked(std::uint64_t walked_to) {
  if (!cut.stopped && walked_to < cut.end) file_holds_fewer();
}

std::uint64_t kept_size(const kept_tag &kept) {
  return kTagHeaderSize + ui24_ulong(kept.header + kDataSizeAt) + kBackPointerSize;
}

// OUT's onMetaData, which describes the cut: FILE's first onMetaData with
// its properties, or a new one right after the header.
struct {
  metadata_old old;
  metadata_new about;
  metadata_plan plan;
} meta;

void describe(std::uint64_t header_size) {
  // Where each kept tag goes in OUT without the onMetaData, and where that
  // goes; then the keyframes' offsets there. The kept tags hold no frames,
  // which the figures count. The index's first entry is the last tag before
  // the first keyframe after the new onMetaData, a video configuration tag
  // where there is one: one kept, or one from FROM on.
  std::uint64_t out_size = header_size;
  std::uint64_t at = header_size;
  index_lead lead = {};
  for (std::size_t i = 0; i < cut.kept_count; ++i) {
    const kept_tag &kept = cut.kept[i];
    if (i == cut.metadata) {
      at = out_size;
      continue;
    }
    if (cut.metadata == kKeptMax || i > cut.metadata) {
      const std::uint32_t time =
          kept.header[kTagTypeAt] == kScriptTag ? tag_time(kept.header) : cut.from_time;
      lead_count(lead, {out_size, out_time(time)}, kept.configures_video);
    }
    bytes_count(cut.bytes, kept.header[kTagTypeAt], ui24_ulong(kept.header + kDataSizeAt));
    out_size += kept_size(kept);
  }
  for (std::size_t i = 0; i < key_count; ++i) keys[i].offset = keys[i].offset - cut.from + out_size;
  // From FROM on, after the kept tags: the configuration first, which
  // comes before the last tag or is it.
  if (cut.lead.config_found)
    lead_count(lead, {cut.lead.config.offset - cut.from + out_size, cut.lead.config.time}, true);
  if (cut.lead.other_found)
    lead_count(lead, {cut.lead.other.offset - cut.from + out_size, cut.lead.other.time}, false);
  out_size += cut.end - cut.from;

  const bool found = cut.metadata != kKeptMax;
  if (found) {
    // Its body, which meta.old points into: up to the largest DataSize.
    static unsigned char body[kDataSizeMax];
    const kept_tag &kept = cut.kept[cut.metadata];
    const std::size_t size = ui24_ulong(kept.header + kDataSizeAt);
    file_read(body, size, kept.offset + kTagHeaderSize);
    metadata_read(meta.old, body, size, cut.path, kept.offset);
    metadata_read_merged(cut.merging, cut.path);
    set_time(cut.kept[cut.metadata].header, out_time(tag_time(kept.header)));
  }
  meta.about = {};
  meta.about.old = found ? &meta.old : nullptr;
  meta.about.merging = &cut.merging;
  meta.about.header = found ? cut.kept[cut.metadata].header : nullptr;
  meta.about.keyframes = keys;
  meta.about.count = key_count;
  lead_describe(lead, meta.about);
  meta.about.at = at;
  meta.about.out_size = out_size;
  meta.about.sized = true;
  meta.about.bytes = cut.bytes;
  times_describe(cut.times, meta.about);

  meta.plan = metadata_size(meta.about);
  if (meta.plan.body_size > kDataSizeMax)
    command_failed("%s: the index makes onMetaData too large for a tag", cut.path);
  if (meta.plan.kept < key_count)
    complain(
        "flvkeys-cut: %s: %zu of the cut's %zu keyframes in the index, so that onMetaData "
        "stays within %" PRIu64 " bytes\n",
        cut.path, meta.plan.kept, key_count, kBodyLimit);
}

// The header, what is kept before FROM with the new onMetaData, then the
// tags from FROM up to end.
void write_cut(std::uint64_t header_size) {
  file_copy(0, header_size);
  if (cut.metadata == kKeptMax) metadata_write(meta.about, meta.plan);
  for (std::size_t i = 0; i < cut.kept_count; ++i) {
    kept_tag &kept = cut.kept[i];
    if (i == cut.metadata) {
      metadata_write(meta.about, meta.plan);
      continue;
    }
    // Each configuration tag takes the keyframe's time, so that no packet
    // goes back in time. A script tag keeps its own: one at a later time
    // than 0 is taken for a data stream of its own.
    const std::uint32_t time =
        kept.header[kTagTypeAt] == kScriptTag ? tag_time(kept.header) : cut.from_time;
    set_time(kept.header, out_time(time));
    output_bytes(kept.header, kTagHeaderSize);
    file_copy(kept.offset + kTagHeaderSize, kept_size(kept) - kTagHeaderSize);
  }
  if (!cut.zero) {
    file_copy(cut.from, cut.end - cut.from);
    return;
  }
  input_rewind();
  cut.stopped = false;
  piece_at = cut.from;
  check_walked(walk({kDataSizeMax, nullptr, from_tag, write_rebased, file_read_failed}));
  const std::uint64_t held_end = piece_at + piece_have;
  write_piece(held_end);
  file_copy(held_end, cut.end - held_end);
}

}  // namespace

int main(int argc, char **argv) {
  command_start("flvkeys-cut", kUsage);
  if (command_help(argc, argv)) return 0;
  const char *given[3] = {};
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--zero") == 0) {
      cut.zero = true;
    } else {
      if ((argv[i][0] == '-' && argv[i][1] != '\0') || count == 3) command_misused();
      given[count++] = argv[i];
    }
  }
  if (count < 2) command_misused();
  cut.path = given[0];
  from_point = point_argument(given[1]);
  if (count == 3) to_point = point_argument(given[2]);
  cut.from = from_point.offset;
  cut.to = to_point.offset;
  cut.has_to = count == 3;
  const bool timed = from_point.timed || to_point.timed;
  if (from_point.timed && to_point.timed && to_point.early <= from_point.early)
    command_failed("%s is not a time past %s", given[2], given[1]);
  if (cut.has_to && !timed && cut.to <= cut.from)
    command_failed("%" PRIu64 " is not the offset of a keyframe tag past %" PRIu64, cut.to,
                   cut.from);
  if (isatty(STDOUT_FILENO) == 1)
    fail(2, "flvkeys-cut: standard output is a terminal: send it to a file\n");

  const std::uint64_t size = command_file_input(cut.path);

  // The header: Signature, Version and DataOffset, where the first tag is
  // found, after PreviousTagSize0.
  unsigned char header[kHeaderSize - kBackPointerSize] = {};
  const std::size_t got = file_read_upto(header, sizeof header, 0);
  const std::uint64_t header_size = first_tag(header + kSignatureSize + kVersionSize);
  if (got < sizeof header || std::memcmp(header, kSignature, kSignatureSize) != 0 ||
      header[kSignatureSize] != kVersion || header_size < kHeaderSize)
    command_failed("%s: not an FLV file of version 1", cut.path);

  cut.size = size;
  input_open(nullptr);
  command_output();
  if (timed) {
    start_walk();
    walk({kDataSizeMax, start_bytes, first_tag, find_points, file_read_failed});
    if (from_point.timed && !find.from_met)
      command_failed("%s: no keyframe that a decoder can start at", cut.path);
    if (to_point.timed) cut.has_to = find.to_met;
    if (cut.has_to && cut.to <= cut.from)
      command_failed("%" PRIu64 " is not the offset of a keyframe tag past %" PRIu64, cut.to,
                     cut.from);
    input_rewind();
  }
  cut.end = cut.has_to ? cut.to : cut.size;
  cut.metadata = kKeptMax;
  start_walk();
  const std::uint64_t walked_to =
      walk({kDataSizeMax, examined, first_tag, look_at, file_read_failed});
  if (!cut.reached) not_keyframe(cut.from);
  if (cut.has_to && !cut.stopped) not_keyframe(cut.to);
  check_walked(walked_to);
  describe(header_size);
  write_cut(header_size);
  output_close();
  return 0;
}
