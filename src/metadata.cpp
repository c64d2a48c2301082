#include "metadata.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <iterator>

#include "command.hpp"
#include "flv_layout.hpp"
#include "output.hpp"

namespace {

// AMF0's value types, by their type byte.
constexpr unsigned char kAmfNumber = 0;
constexpr unsigned char kAmfBoolean = 1;
constexpr unsigned char kAmfString = 2;
constexpr unsigned char kAmfObject = 3;
constexpr unsigned char kAmfNull = 5;
constexpr unsigned char kAmfUndefined = 6;
constexpr unsigned char kAmfReference = 7;
constexpr unsigned char kAmfEcmaArray = 8;
constexpr unsigned char kAmfObjectEnd = 9;
constexpr unsigned char kAmfStrictArray = 10;
constexpr unsigned char kAmfDate = 11;
constexpr unsigned char kAmfLongString = 12;
constexpr unsigned char kAmfUnsupported = 13;
constexpr unsigned char kAmfXml = 15;
constexpr unsigned char kAmfTypedObject = 16;

// Sizes of the fields that follow a type byte.
constexpr std::size_t kNumberSize = 8;
constexpr std::size_t kBooleanSize = 1;
constexpr std::size_t kShortLengthSize = 2;  // a name's, a string's, a class name's
constexpr std::size_t kLongLengthSize = 4;   // a long string's, an XML document's
constexpr std::size_t kCountSize = 4;        // an ECMA array's, a strict array's
constexpr std::size_t kReferenceSize = 2;
constexpr std::size_t kDateSize = 10;  // a number and a time zone

// An object's end: an empty name and the end type.
constexpr unsigned char kObjectEnd[] = {0, 0, kAmfObjectEnd};

// The tag whose body is being read, for the messages.
const char *read_path;
std::uint64_t read_at;

[[noreturn]] void cut_short() {
  command_failed("%s: the onMetaData at %" PRIu64 " is cut short", read_path, read_at);
}

std::uint32_t be16(const unsigned char *p) { return std::uint32_t{p[0]} << 8 | p[1]; }

std::uint32_t be32(const unsigned char *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The containers open around the value being stepped over, innermost last:
// kProperties for an object, an ECMA array or a typed object, whose
// properties end with an object end; for a strict array, how many of its
// values are still to come. Each level takes at least one byte of the body,
// so no body can open more.
constexpr std::uint32_t kProperties = UINT32_MAX;
std::uint32_t open_levels[kDataSizeMax];

// What step_over returns for a value that the body ends inside.
constexpr std::size_t kCutShort = SIZE_MAX;

// Steps over the AMF0 value at body[i], however deeply it nests, and
// returns the offset just past it, or kCutShort.
std::size_t step_over(const unsigned char *body, std::size_t size, std::size_t i) {
  std::size_t depth = 0;
  for (;;) {
    if (i >= size) return kCutShort;
    const unsigned char type = body[i++];
    std::size_t length_size = 0;  // a length field that says how many bytes follow
    switch (type) {
      case kAmfNumber:
        i += kNumberSize;
        break;
      case kAmfBoolean:
        i += kBooleanSize;
        break;
      case kAmfString:
        length_size = kShortLengthSize;
        break;
      case kAmfNull:
      case kAmfUndefined:
      case kAmfUnsupported:
        break;
      case kAmfReference:
        i += kReferenceSize;
        break;
      case kAmfDate:
        i += kDateSize;
        break;
      case kAmfLongString:
      case kAmfXml:
        length_size = kLongLengthSize;
        break;
      case kAmfEcmaArray:
        i += kCountSize;
        open_levels[depth++] = kProperties;
        break;
      case kAmfObject:
        open_levels[depth++] = kProperties;
        break;
      case kAmfTypedObject:
        // Its class name, then its properties.
        length_size = kShortLengthSize;
        open_levels[depth++] = kProperties;
        break;
      case kAmfStrictArray: {
        if (i + kCountSize > size) return kCutShort;
        const std::uint32_t count = be32(body + i);
        i += kCountSize;
        // Each value takes a byte at least.
        if (count > size - i) return kCutShort;
        open_levels[depth++] = count;
        break;
      }
      default:
        command_failed("%s: the onMetaData at %" PRIu64
                       " holds AMF0 type %u, which this reader does not know",
                       read_path, read_at, unsigned{type});
    }
    if (length_size > 0) {
      if (i + length_size > size) return kCutShort;
      const std::uint32_t n = length_size == kShortLengthSize ? be16(body + i) : be32(body + i);
      i += length_size;
      // Compared before it is added, which could wrap a 32-bit size.
      if (n > size - i) return kCutShort;
      i += n;
    }

    // The value is over: so are the containers that it ends.
    bool more = false;
    while (depth > 0 && !more) {
      std::uint32_t &level = open_levels[depth - 1];
      if (level == kProperties) {
        if (i + kShortLengthSize > size) return kCutShort;
        const std::uint32_t n = be16(body + i);
        i += kShortLengthSize + n;
        if (n > 0) {
          more = true;
        } else {
          if (i >= size) return kCutShort;
          if (body[i++] != kAmfObjectEnd)
            command_failed("%s: the onMetaData at %" PRIu64 " holds a property with no name",
                           read_path, read_at);
          --depth;
        }
      } else if (level > 0) {
        --level;
        more = true;
      } else {
        --depth;
      }
    }
    if (!more) return i > size ? kCutShort : i;
  }
}

// One property of FILE's onMetaData: its name and its value, as they stand.
struct property {
  std::size_t at, end;  // body[at, end): the name's length, the name, the value
  const unsigned char *name;
  std::size_t name_size;
};

// The property at body[at], which the reader found whole.
property property_at(const metadata_old &old, std::size_t at) {
  property p = {at, 0, old.body + at + kShortLengthSize, be16(old.body + at)};
  p.end = step_over(old.body, old.end, at + kShortLengthSize + p.name_size);
  return p;
}

bool same_name(const property &p, const char *name) {
  return p.name_size == std::strlen(name) && std::memcmp(p.name, name, p.name_size) == 0;
}

bool same_name(const property &p, const property &q) {
  return p.name_size == q.name_size && std::memcmp(p.name, q.name, p.name_size) == 0;
}

// Whether old holds a property of p's name.
bool holds(const metadata_old &old, const property &p) {
  for (std::size_t at = old.first; at < old.end;) {
    const property q = property_at(old, at);
    if (same_name(p, q)) return true;
    at = q.end;
  }
  return false;
}

// The properties that the new onMetaData writes, in this order.
constexpr const char *kWritten[] = {
    "duration",     "filesize", "lasttimestamp", "lastkeyframetimestamp", "lastkeyframelocation",
    "hasKeyframes", "keyframes"};
constexpr std::size_t kWrittenCount = sizeof kWritten / sizeof kWritten[0];
// Without a keyframe, the last two figures and keyframes are left out.
constexpr std::size_t kWrittenWithoutKeyframes = 4;

// The padding property's name: FILE's own padding is replaced too.
constexpr char kPaddingName[] = "padding";

bool written_here(const property &p) {
  return same_name(p, kPaddingName) ||
         std::any_of(std::begin(kWritten), std::end(kWritten),
                     [&p](const char *name) { return same_name(p, name); });
}

// Whether the i-th merged tag's property p is one the new tag gets: not
// written here, and in neither FILE's first onMetaData, old, nor a merged
// one before.
bool added(const metadata_new &meta, const metadata_old &old, std::size_t i, const property &p) {
  if (written_here(p) || holds(old, p)) return false;
  for (std::size_t j = 0; j < i; ++j)
    if (holds(meta.merging->old[j], p)) return false;
  // Nor earlier in its own tag.
  const metadata_old &own = meta.merging->old[i];
  for (std::size_t at = own.first; at < p.at;) {
    const property q = property_at(own, at);
    if (same_name(p, q)) return false;
    at = q.end;
  }
  return true;
}

// The figures that FILE's properties of these names are given, where
// meta.sized and the value is a number: OUT's bytes of each type.
constexpr const char *kSizes[] = {"datasize", "videosize", "audiosize"};

// Where the new tag's bytes go: counted, or written to standard output,
// or into memory where `into` is set.
bool writing;
std::uint64_t counted;
unsigned char *into;

// The padding property: its name, and its value, a strict array of
// strings, each at most kPieceMax bytes long. It takes kPaddingLeast bytes
// with no string, and any number from kPaddingLeast + kPieceLeast on:
// never 1 or 2 bytes more than the least.
constexpr std::size_t kPieceMax = 255;
constexpr std::size_t kPieceLeast = 1 + kShortLengthSize;
constexpr std::uint64_t kPaddingLeast = kShortLengthSize + sizeof kPaddingName - 1 + 1 + kCountSize;
// The padding property's size in the body being composed, or 0: none.
std::uint64_t padding_size;

bool is_padding(const property &p) { return same_name(p, kPaddingName); }

void put(const void *bytes, std::size_t n) {
  if (writing && into) std::memcpy(into + counted, bytes, n);
  if (writing && !into) output_bytes(bytes, n);
  counted += n;
}

void put_byte(unsigned char byte) { put(&byte, 1); }

void put_be32(std::uint32_t n) {
  const unsigned char bytes[] = {static_cast<unsigned char>(n >> 24),
                                 static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  put(bytes, sizeof bytes);
}

void put_name(const char *name) {
  const std::size_t n = std::strlen(name);
  const unsigned char length[] = {static_cast<unsigned char>(n >> 8),
                                  static_cast<unsigned char>(n)};
  put(length, sizeof length);
  put(name, n);
}

// An AMF0 number: its type byte and the double, big-endian.
void put_number(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  unsigned char bytes[1 + kNumberSize] = {kAmfNumber};
  for (std::size_t i = 0; i < kNumberSize; ++i)
    bytes[1 + i] = static_cast<unsigned char>(bits >> (8 * (kNumberSize - 1 - i)));
  put(bytes, sizeof bytes);
}

void put_number(const char *name, double value) {
  put_name(name);
  put_number(value);
}

// The padding property, padding_size bytes: its strings as long as they
// may be but the first, which takes what is left over (and the second, where
// that would leave the first under kPieceLeast), so that as the properties
// before it grow, the strings at the tag's end stay where they are, the
// same bytes. Their bytes are blanks.
void put_padding() {
  put_name(kPaddingName);
  const std::uint64_t left = padding_size - kPaddingLeast;
  constexpr std::uint64_t kPieceSize = kPieceLeast + kPieceMax;
  const std::uint64_t pieces = (left + kPieceSize - 1) / kPieceSize;
  put_byte(kAmfStrictArray);
  put_be32(std::uint32_t(pieces));
  static char blanks[kPieceMax];
  if (blanks[0] != ' ') std::memset(blanks, ' ', sizeof blanks);
  std::uint64_t first = pieces > 0 ? left - (pieces - 1) * kPieceSize : 0;
  std::uint64_t second = kPieceSize;
  if (pieces > 1 && first < kPieceLeast) {
    first += kPieceLeast;
    second -= kPieceLeast;
  }
  for (std::uint64_t i = 0; i < pieces; ++i) {
    const std::uint64_t piece = i == 0 ? first : i == 1 ? second : kPieceSize;
    const std::size_t n = std::size_t(piece - kPieceLeast);
    const unsigned char head[] = {kAmfString, static_cast<unsigned char>(n >> 8),
                                  static_cast<unsigned char>(n)};
    put(head, sizeof head);
    put(blanks, n);
  }
}

double seconds(std::uint64_t milliseconds) { return double(milliseconds) / 1000; }

// The entries the index keeps, front to back. Where budget holds them all,
// all; otherwise the first, the last, and between them the first entry at
// or past each of budget - 2 times spread evenly between theirs, each
// entry kept once. Where the times go back somewhere (a recorder that
// started again at 0), or are all the same (a recording stamped 0
// throughout), they say nothing of where the entries stand: the entries
// kept are spread evenly in number instead.
struct thinning {
  const metadata_new *meta;
  std::size_t budget;
  bool by_count;
  std::size_t next = 0;    // the next entry to consider
  std::size_t target = 1;  // the next of the evenly spread times, or entries
};

thinning thin(const metadata_new &meta, std::size_t budget) {
  bool in_order = true;
  for (std::size_t i = 1; i < meta.count && in_order; ++i)
    in_order = meta.keyframes[i].time >= meta.keyframes[i - 1].time;
  const bool spread =
      meta.count > 0 && meta.keyframes[meta.count - 1].time > meta.keyframes[0].time;
  return {&meta, budget, !in_order || !spread};
}

std::uint64_t target_time(const thinning &t) {
  const std::uint64_t first = t.meta->keyframes[0].time;
  const std::uint64_t last = t.meta->keyframes[t.meta->count - 1].time;
  const std::uint64_t span = last > first ? last - first : 0;
  return first + span * t.target / (t.budget - 1);
}

const keyframe *next_kept(thinning &t) {
  const std::size_t count = t.meta->count;
  const keyframe *keys = t.meta->keyframes;
  if (t.next >= count) return nullptr;
  if (count <= t.budget || t.next == 0) return &keys[t.next++];
  if (t.by_count) {
    if (t.target >= t.budget) return nullptr;
    t.next = std::size_t(std::uint64_t{t.target++} * (count - 1) / (t.budget - 1)) + 1;
    return &keys[t.next - 1];
  }
  while (t.next < count - 1) {
    const keyframe &k = keys[t.next++];
    if (t.target + 1 < t.budget && k.time >= target_time(t)) {
      while (t.target + 1 < t.budget && target_time(t) <= k.time) ++t.target;
      return &k;
    }
  }
  return &keys[t.next++];
}

// A keyframe's offset in OUT, once the new tag of tag_size is there.
double out_offset(const metadata_new &meta, const keyframe &k, std::uint64_t tag_size) {
  return double(k.offset >= meta.at ? k.offset + tag_size : k.offset);
}

// The properties written here, with an index of the entries that budget
// keeps; returns how many there are.
std::size_t put_written(const metadata_new &meta, std::size_t budget, std::uint64_t tag_size) {
  const std::uint64_t end = std::uint64_t{meta.last_time} + meta.last_duration;
  put_number("duration", meta.timed ? seconds(end - meta.first_time) : 0);
  put_number("filesize", double(meta.out_size + tag_size));
  put_number("lasttimestamp", seconds(meta.timed ? meta.last_time : 0));
  if (meta.count == 0) {
    put_name("hasKeyframes");
    put_byte(kAmfBoolean);
    put_byte(0);
    return 0;
  }
  const keyframe &last = meta.keyframes[meta.count - 1];
  put_number("lastkeyframetimestamp", seconds(last.time));
  put_number("lastkeyframelocation", out_offset(meta, last, tag_size));
  put_name("hasKeyframes");
  put_byte(kAmfBoolean);
  put_byte(1);
  put_name("keyframes");
  put_byte(kAmfObject);

  // The count, then the entries: the same ones in both arrays, each pass
  // from the same start, after the lead.
  const keyframe &lead = meta.led ? meta.lead : meta.keyframes[0];
  const thinning start = thin(meta, budget);
  std::size_t kept = 0;
  for (thinning t = start; next_kept(t);) ++kept;
  put_name("filepositions");
  put_byte(kAmfStrictArray);
  put_be32(std::uint32_t(kept + 1));
  put_number(out_offset(meta, lead, tag_size));
  thinning t = start;
  for (const keyframe *k; (k = next_kept(t)) != nullptr;)
    put_number(out_offset(meta, *k, tag_size));
  put_name("times");
  put_byte(kAmfStrictArray);
  put_be32(std::uint32_t(kept + 1));
  put_number(seconds(lead.time));
  t = start;
  for (const keyframe *k; (k = next_kept(t)) != nullptr;) put_number(seconds(k->time));
  put(kObjectEnd, sizeof kObjectEnd);
  return kept;
}

// One of FILE's properties, as it stands, or with OUT's figure where it is
// one of kSizes given a number.
void put_kept(const metadata_new &meta, const metadata_old &old, const property &p,
              std::uint64_t tag_size) {
  const std::uint64_t figures[] = {
      meta.bytes.script + (tag_size > 0 ? tag_size - kBackPointerSize : 0), meta.bytes.video,
      meta.bytes.audio};
  for (std::size_t i = 0; meta.sized && i < sizeof kSizes / sizeof kSizes[0]; ++i) {
    if (same_name(p, kSizes[i]) && old.body[p.at + kShortLengthSize + p.name_size] == kAmfNumber) {
      put(old.body + p.at, kShortLengthSize + p.name_size);
      put_number(double(figures[i]));
      return;
    }
  }
  put(old.body + p.at, p.end - p.at);
}

// FILE's first onMetaData's properties but those written here, then those
// of the tags merged that it lacks: how many, each put where put_them.
std::size_t kept_properties(const metadata_new &meta, std::uint64_t tag_size, bool put_them) {
  const metadata_old *old = meta.old;
  std::size_t count = 0;
  for (std::size_t at = old ? old->first : 0; old && at < old->end;) {
    const property p = property_at(*old, at);
    if (!written_here(p) && !is_padding(p)) {
      ++count;
      if (put_them) put_kept(meta, *old, p, tag_size);
    }
    at = p.end;
  }
  for (std::size_t i = 0; old && meta.merging && i < meta.merging->count; ++i) {
    const metadata_old &other = meta.merging->old[i];
    for (std::size_t at = other.first; at < other.end;) {
      const property p = property_at(other, at);
      if (added(meta, *old, i, p) && !is_padding(p)) {
        ++count;
        if (put_them) put_kept(meta, other, p, tag_size);
      }
      at = p.end;
    }
  }
  return count;
}

// The new tag's body; returns how many entries its index keeps.
std::size_t put_body(const metadata_new &meta, std::size_t budget, std::uint64_t tag_size) {
  const metadata_old *old = meta.old;
  const unsigned char type = old ? old->type : kAmfEcmaArray;
  put(kMetadataName, kMetadataNameSize);
  put_byte(type);
  if (type == kAmfEcmaArray) {
    const std::size_t written = meta.count > 0 ? kWrittenCount : kWrittenWithoutKeyframes;
    put_be32(std::uint32_t(written + kept_properties(meta, tag_size, false) +
                           (padding_size > 0 ? 1 : 0)));
  }
  const std::size_t kept = put_written(meta, budget, tag_size);
  kept_properties(meta, tag_size, true);
  if (padding_size > 0) put_padding();
  put(kObjectEnd, sizeof kObjectEnd);
  if (old) put(old->body + old->rest, old->size - old->rest);
  return kept;
}

// The body's size, and the entries kept, with an index of budget entries.
std::uint64_t body_size(const metadata_new &meta, std::size_t budget, std::size_t *kept) {
  writing = false;
  counted = 0;
  *kept = put_body(meta, budget, 0);
  return counted;
}

// Each entry of the index: a number in each array. A thinned index keeps
// the first and the last entries at least.
constexpr std::uint64_t kEntrySize = 2 * (1 + kNumberSize);
constexpr std::size_t kThinnedLeast = 2;

}  // namespace

bool is_metadata(const unsigned char *body, std::size_t got) {
  return got >= kMetadataNameSize && std::memcmp(body, kMetadataName, kMetadataNameSize) == 0;
}

void metadata_read(metadata_old &old, const unsigned char *body, std::size_t size, const char *path,
                   std::uint64_t at) {
  read_path = path;
  read_at = at;
  old = {body, size, 0, 0, 0, 0};
  std::size_t i = kMetadataNameSize;
  if (i >= size) cut_short();
  old.type = body[i++];
  if (old.type != kAmfEcmaArray && old.type != kAmfObject)
    command_failed("%s: the onMetaData at %" PRIu64
                   " is of AMF0 type %u, not an ECMA array or an object",
                   path, at, unsigned{old.type});
  if (old.type == kAmfEcmaArray) i += kCountSize;
  if (i > size) cut_short();
  old.first = i;
  for (;;) {
    // The body ends where the end marker, or the rest of it, should be.
    const std::size_t left = size - i;
    if (left < sizeof kObjectEnd && std::memcmp(body + i, kObjectEnd, left) == 0) {
      old.end = i;
      old.rest = size;
      return;
    }
    const std::uint32_t n = left < kShortLengthSize ? 1 : be16(body + i);
    if (n == 0) {
      if (body[i + kShortLengthSize] != kAmfObjectEnd)
        command_failed("%s: the onMetaData at %" PRIu64 " holds a property with no name", path, at);
      old.end = i;
      old.rest = i + sizeof kObjectEnd;
      return;
    }
    const std::size_t value_at = i + kShortLengthSize + n;
    const std::size_t next = value_at < size ? step_over(body, size, value_at) : kCutShort;
    if (next == kCutShort) {
      // A recorder or injector that stopped inside the last property: the
      // whole ones before it are kept.
      if (left >= kShortLengthSize && value_at <= size)
        command_note("%s: the onMetaData at %" PRIu64
                     " is cut short in its property %.*s, which is left out",
                     path, at, int(n), reinterpret_cast<const char *>(body + i + kShortLengthSize));
      else
        command_note("%s: the onMetaData at %" PRIu64
                     " is cut short in the name of a property, which is left out",
                     path, at);
      old.end = i;
      old.rest = size;
      return;
    }
    i = next;
  }
}

bool metadata_merge(metadata_merging &merging, std::uint64_t offset, std::uint64_t body_size) {
  if (merging.count == kMergedMax || body_size > kMergedBytes - merging.bytes) return false;
  merging.offset[merging.count] = offset;
  merging.size[merging.count] = std::size_t(body_size);
  ++merging.count;
  merging.bytes += body_size;
  return true;
}

void metadata_read_merged(metadata_merging &merging, const char *path) {
  // Their bodies, one after another.
  static unsigned char bodies[kMergedBytes];
  std::size_t used = 0;
  for (std::size_t i = 0; i < merging.count; ++i) {
    file_read(bodies + used, merging.size[i], merging.offset[i] + kTagHeaderSize);
    metadata_read(merging.old[i], bodies + used, merging.size[i], path, merging.offset[i]);
    used += merging.size[i];
  }
}

void bytes_count(tag_bytes &bytes, unsigned char tag_type, std::uint64_t body_size) {
  const std::uint64_t n = kTagHeaderSize + body_size;
  if (tag_type == kAudioTag) bytes.audio += n;
  if (tag_type == kVideoTag) bytes.video += n;
  if (tag_type == kScriptTag) bytes.script += n;
}

metadata_plan metadata_size(const metadata_new &meta) {
  metadata_plan plan = {0, 0, meta.count, 0, 0};
  // A padded tag's body fills its room: the index is thinned to fit in it,
  // with the least padding.
  const std::uint64_t overhead = kTagHeaderSize + kBackPointerSize;
  const bool padded = meta.padded_to > overhead;
  const std::uint64_t limit = padded ? meta.padded_to - overhead : kBodyLimit;
  padding_size = padded ? kPaddingLeast : 0;
  plan.body_size = body_size(meta, plan.budget, &plan.kept);
  if (plan.body_size > limit && meta.count > kThinnedLeast) {
    // Each entry costs the same: as many as the limit leaves room for, the
    // first and the last at least.
    std::size_t least;
    const std::uint64_t base = body_size(meta, kThinnedLeast, &least) - kEntrySize * least;
    std::uint64_t room = base < limit ? (limit - base) / kEntrySize : 0;
    if (room < kThinnedLeast) room = kThinnedLeast;
    plan.budget = std::size_t(room);
    plan.body_size = body_size(meta, plan.budget, &plan.kept);
  }
  if (padded) {
    // The padding takes what the room leaves, which may not be 1 or 2
    // bytes: then the index keeps one entry fewer. A tag that does not fit
    // is not padded.
    while (plan.body_size < limit && limit - plan.body_size < kPieceLeast &&
           plan.budget > kThinnedLeast && plan.kept > kThinnedLeast) {
      --plan.budget;
      plan.body_size = body_size(meta, plan.budget, &plan.kept);
    }
    const std::uint64_t left = limit - plan.body_size;
    if (plan.body_size <= limit && (left == 0 || left >= kPieceLeast)) {
      plan.padding = kPaddingLeast + left;
      plan.body_size = limit;
    } else {
      padding_size = 0;
      plan.body_size = body_size(meta, plan.budget, &plan.kept);
    }
  }
  plan.tag_size = kTagHeaderSize + plan.body_size + kBackPointerSize;
  return plan;
}

void metadata_write(const metadata_new &meta, const metadata_plan &plan) {
  metadata_compose(meta, plan, nullptr);
}

void metadata_compose(const metadata_new &meta, const metadata_plan &plan, unsigned char *tag) {
  into = tag;
  writing = true;
  counted = 0;
  padding_size = plan.padding;
  unsigned char header[kTagHeaderSize] = {kScriptTag};
  if (meta.header) std::memcpy(header, meta.header, kTagHeaderSize);
  header[kDataSizeAt] = static_cast<unsigned char>(plan.body_size >> 16);
  header[kDataSizeAt + 1] = static_cast<unsigned char>(plan.body_size >> 8);
  header[kDataSizeAt + 2] = static_cast<unsigned char>(plan.body_size);
  put(header, sizeof header);
  put_body(meta, plan.budget, plan.tag_size);
  put_be32(std::uint32_t(kTagHeaderSize + plan.body_size));
}

std::uint64_t metadata_padding(const metadata_old &old) {
  for (std::size_t at = old.first; at < old.end;) {
    const property p = property_at(old, at);
    if (is_padding(p)) return p.end - p.at;
    at = p.end;
  }
  return 0;
}

std::uint64_t metadata_reserved(const metadata_new &meta, std::size_t entries) {
  // The index's size does not depend on its numbers: two entries stand
  // for the first and the last, and each other costs kEntrySize.
  const keyframe two[kThinnedLeast] = {};
  metadata_new with_two = meta;
  with_two.keyframes = two;
  with_two.count = kThinnedLeast;
  padding_size = kPaddingLeast;
  std::size_t kept;
  const std::uint64_t body = body_size(with_two, kThinnedLeast, &kept);
  const std::size_t more = entries > kThinnedLeast ? entries - kThinnedLeast : 0;
  return kTagHeaderSize + body + kEntrySize * more + kBackPointerSize;
}

void times_count(recording_times &times, const tag_seen &tag, std::uint32_t time) {
  const unsigned char tag_type = tag.header[kTagTypeAt];
  const bool frames = tag_type == kAudioTag
                          ? holds_audio_frame(tag.body, tag.body_got)
                          : tag_type == kVideoTag && holds_frame(tag.body, tag.body_got);
  if (!frames) return;
  stream_times &s = tag_type == kAudioTag ? times.audio : times.video;
  if (!s.seen || time > s.last) {
    s.step = s.seen ? time - s.last : 0;
    s.last = time;
    s.seen = true;
  }
  if (!times.timed || time < times.first_time) times.first_time = time;
  times.timed = true;
}

void lead_count(index_lead &lead, const keyframe &k, bool configures) {
  if (configures) {
    lead.config_found = true;
    lead.config = k;
  }
  lead.other_found = true;
  lead.other = k;
}

void lead_describe(const index_lead &lead, metadata_new &meta) {
  meta.led = lead.config_found || lead.other_found;
  meta.lead = lead.config_found ? lead.config : lead.other;
}

void times_describe(const recording_times &times, metadata_new &meta) {
  const stream_times &audio = times.audio, &video = times.video;
  const stream_times &last = audio.last > video.last || !video.seen ? audio : video;
  const stream_times &other = &last == &audio ? video : audio;
  std::uint64_t end = std::uint64_t{last.last} + last.step;
  if (other.seen && std::uint64_t{other.last} + other.step > end)
    end = std::uint64_t{other.last} + other.step;
  meta.timed = times.timed;
  meta.first_time = times.first_time;
  meta.last_time = last.last;
  meta.last_duration = std::uint32_t(end - last.last);
}
