// onMetaData: reading FILE's, and writing OUT's with a seek index and the
// figures that describe OUT (duration, filesize, the last timestamps).
// flvkeys-index and flvkeys-cut describe what they write with this code.
//
// onMetaData is a script tag whose body is the AMF0 string "onMetaData"
// and then one value, an ECMA array or an object of named properties. A
// player seeks with its keyframes property: an object of two strict arrays
// of numbers, filepositions (offsets of keyframe tags) and times (their
// timestamps in seconds).
#pragma once

#include <cstddef>
#include <cstdint>

#include "flv_layout.hpp"
#include "walk.hpp"

// One keyframe tag that holds a frame: 16 bytes.
struct keyframe {
  std::uint64_t offset;  // where its tag stands
  std::uint32_t time;    // its timestamp, in milliseconds
};

// The body of a script tag begins with this name where it is onMetaData.
constexpr unsigned char kMetadataName[] = {2,   0,   10,  'o', 'n', 'M', 'e',
                                           't', 'a', 'D', 'a', 't', 'a'};
constexpr std::size_t kMetadataNameSize = sizeof kMetadataName;

// Whether a script tag's first body bytes (got of them arrived) name it
// onMetaData.
bool is_metadata(const unsigned char *body, std::size_t got);

// FILE's onMetaData as read: where its parts stand in its body.
// body[0, kMetadataNameSize) is the name; then the value's type byte (and
// an ECMA array's count); its properties are body[first, end), each a name
// and a value, as they stand; the end marker follows unless the body ends
// there; body[rest, size) is what follows the value.
struct metadata_old {
  const unsigned char *body;
  std::size_t size;
  unsigned char type;  // an ECMA array or an object
  std::size_t first, end, rest;
};

// Reads body[0, size) as onMetaData. A value that is neither an ECMA array
// nor an object, one cut short before its first property, a property
// without a name or of an AMF0 type this reader cannot step over ends the
// run, with a message that names path and the tag's offset at. Where the
// body ends inside a property, however deeply nested, the properties whole
// before it are read and it is left out, and standard error names it;
// where only the end marker is missing, or some of its bytes, the
// properties are read all the same.
void metadata_read(metadata_old &old, const unsigned char *body, std::size_t size, const char *path,
                   std::uint64_t at);

// The onMetaData tags after the first that come before the first audio or
// video tag (a media server writes its own there): merged into the first,
// which gets each property of theirs it lacks, in their order, and left out
// of OUT. A tag past kMergedMax of them, or whose body would pass
// kMergedBytes with theirs, is not merged: it stays as it stands, as a later
// onMetaData does.
constexpr std::size_t kMergedMax = 64;
constexpr std::uint64_t kMergedBytes = kDataSizeMax;
struct metadata_merging {
  std::size_t count;
  std::uint64_t bytes;               // their bodies' sizes, together
  std::uint64_t offset[kMergedMax];  // where each tag stands in FILE
  std::size_t size[kMergedMax];      // its body's size
  metadata_old old[kMergedMax];      // each read, once metadata_read_merged has
};

// Whether the onMetaData tag at offset with a body of body_size is merged;
// where it is, it is counted in.
bool metadata_merge(metadata_merging &merging, std::uint64_t offset, std::uint64_t body_size);

// Reads the bodies of the tags merged from FILE (file_read) and each as
// onMetaData, as metadata_read does.
void metadata_read_merged(metadata_merging &merging, const char *path);

// OUT's tags' bytes of each type, each tag's header and body (flvmeta's
// datasize, videosize and audiosize), the new onMetaData's left out.
struct tag_bytes {
  std::uint64_t audio, video, script;
};
void bytes_count(tag_bytes &bytes, unsigned char tag_type, std::uint64_t body_size);

// OUT's onMetaData: what it describes.
struct metadata_new {
  const metadata_old *old;          // FILE's onMetaData, whose other properties are
                                    // kept; null: none
  const metadata_merging *merging;  // those merged into it; null: none
  const unsigned char *header;      // its tag's header (TagType, Timestamp, StreamID
                                    // kept); null: a script tag at time 0
  // Each keyframe tag that holds a frame, in OUT's order, at its offset in
  // OUT as if the new tag were not there.
  const keyframe *keyframes;
  std::size_t count;
  // The index's first entry, which flv.js passes over (it takes it for the
  // video configuration, which other writers list first): the last video
  // configuration tag before the first keyframe, where led; otherwise the
  // first keyframe, listed twice. An offset as the keyframes'.
  bool led;
  keyframe lead;
  std::uint64_t at;        // where the new tag goes in OUT: the offsets at or
                           // past it move by its size
  std::uint64_t out_size;  // OUT's size without the new tag
  // The frames' timestamps, in milliseconds: the first, the last, and how
  // long the last tag's stream shows each of its frames (the step between
  // its last two timestamps). timed: there are such tags.
  bool timed;
  std::uint32_t first_time, last_time, last_duration;
  // Where sized, datasize, videosize and audiosize, where FILE's onMetaData
  // has them as numbers, describe OUT: bytes, and the new tag as a script
  // tag.
  bool sized;
  tag_bytes bytes;
  // The new tag's exact size (header, body and back-pointer) where it must
  // fill a room of that size, padded to it; 0: as large as it is.
  std::uint64_t padded_to = 0;
};

// The audio and video frames' timestamps as a command meets them, in
// milliseconds, from which the new onMetaData's duration and last figures
// come: for each stream the last (the latest) and the step from the one
// before it, and the earliest of all.
struct stream_times {
  bool seen;
  std::uint32_t last, step;
};
struct recording_times {
  stream_times audio, video;
  bool timed;  // an audio or video frame was met
  std::uint32_t first_time;
};

// Counts the tag's time where it holds audio or video frames (of its body,
// media_examined's bytes came): configuration and end-of-sequence tags, of
// either layout, count not; nor does any other tag.
void times_count(recording_times &times, const tag_seen &tag, std::uint32_t time);

// Sets meta's timed, first_time, last_time and last_duration from times:
// the last frame ends where the later of both streams' ends.
void times_describe(const recording_times &times, metadata_new &meta);

// The tags that stand after the new onMetaData and before the first
// keyframe that holds a frame, as a command meets them: the last of all,
// and the last video configuration tag (each found: there is one), from
// which the index's first entry comes.
struct index_lead {
  bool config_found, other_found;
  keyframe config, other;
};

// Counts a tag met there, at k (its offset as the keyframes', its time);
// configures: it is a video configuration tag.
void lead_count(index_lead &lead, const keyframe &k, bool configures);

// Sets meta's led and lead from lead: the configuration tag where there is
// one, else the last tag.
void lead_describe(const index_lead &lead, metadata_new &meta);

// What metadata_size finds: the new tag's size (with its header and its
// back-pointer), and how many keyframes the index keeps besides its first
// entry: all of them, or where that would make a body over kBodyLimit
// (over the room, where the tag is padded), fewer, thinned evenly in time
// (in number where the times go back or are all the same) with the first
// and the last kept. A body over kDataSizeMax (FILE's own properties alone
// that large) cannot be written; a padded tag that does not fit its room,
// even with the fewest entries, is not padded: its tag_size says how large
// it is.
struct metadata_plan {
  std::uint64_t tag_size;
  std::uint64_t body_size;
  std::size_t budget;  // the most entries the index may keep
  std::size_t kept;
  std::uint64_t padding;  // the padding property's size in the body, or 0
};
metadata_plan metadata_size(const metadata_new &meta);

// Writes the new tag to standard output, through the writing layer: first
// duration, filesize, lasttimestamp, lastkeyframetimestamp,
// lastkeyframelocation, hasKeyframes and keyframes, before any value a
// reader might not step over (ffmpeg stops at a long string or deep
// nesting, flv.js at a null or a reference); then FILE's properties as they
// stand but those written here (and the sizes, where sized), then those of
// the tags merged that it lacks. Without a keyframe, hasKeyframes is false
// and there is no keyframes object nor lastkeyframe figures.
void metadata_write(const metadata_new &meta, const metadata_plan &plan);

// The same tag composed into tag[0, plan.tag_size) instead, for a command
// that writes it in place with one call.
void metadata_compose(const metadata_new &meta, const metadata_plan &plan, unsigned char *tag);

// The padding that fills a padded tag's room, which every reader steps over
// without a word: the last property, "padding", a strict array of strings
// of at most 255 bytes each (zeros after the end marker, AMF0 nulls and
// longer strings each make some reader complain). A property of that name
// in FILE's onMetaData is padding too, replaced by the new tag's own.
// metadata_padding tells how many bytes of old's body its padding takes:
// the room that a new tag may take besides what old's properties hold.
std::uint64_t metadata_padding(const metadata_old &old);

// The size of the padded tag that meta's properties would make with an
// index of `entries` entries (2 at least) and the least padding: the room
// to reserve for a recording's index.
std::uint64_t metadata_reserved(const metadata_new &meta, std::size_t entries);
