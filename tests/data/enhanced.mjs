// Helper for make-fixtures.sh: the enhanced FLV files (FourCC-signalled
// video) come from node-av, whose FFmpeg libraries write and read that layout.
//
//   node enhanced.mjs copy IN.mkv OUT.flv   copy every stream into FLV
//   node enhanced.mjs tags FILE.flv         list every tag: offset, type, size, first body byte
//   node enhanced.mjs keys FILE.flv         print the expected keyframe offsets
//   node enhanced.mjs times FILE.flv        print "OFFSET TIME" of every video packet marked
//                                           as a keyframe: a frame, not a configuration
//   node enhanced.mjs decode FILE.flv       decode every stream, print codec,frames for each;
//                                           the decoders' warnings go to standard error
//   node enhanced.mjs framemd5 FILE.flv     the MD5 of each decoded video frame's picture, one
//                                           a line, as ffmpeg's framemd5 tells frames apart
//
// NODE_AV_DIR names the folder where node-av is installed (its node_modules).
//
// The expected offsets come from the demuxer: the position of every video
// packet that it marks as a keyframe. A configuration tag (PacketType
// SequenceStart) becomes codec parameters rather than a packet, so those tags
// are found by walking the tags here and added to the list, after checking
// that the demuxer gave no packet at their offsets.

import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

// node-av 6 calls Promise.withResolvers, which Node 20 lacks.
if (!Promise.withResolvers) {
  Promise.withResolvers = function () {
    let resolve;
    let reject;
    const promise = new this((yes, no) => {
      resolve = yes;
      reject = no;
    });
    return { promise, resolve, reject };
  };
}

const nodeAvDir = process.env.NODE_AV_DIR;
if (!nodeAvDir) throw new Error('NODE_AV_DIR is not set');
const require = createRequire(`${nodeAvDir}/`);
const av = await import(pathToFileURL(require.resolve('node-av')).href);
const { Demuxer, Muxer, Decoder, Log, avGetCodecName, AVMEDIA_TYPE_VIDEO, AV_LOG_WARNING } = av;

// Every tag of an FLV file, walked by its header and the PreviousTagSize that
// follows each body. first is the first body byte, or -1 when DataSize is 0.
function walkTags(path) {
  const bytes = readFileSync(path);
  if (bytes.subarray(0, 3).toString('latin1') !== 'FLV') throw new Error(`${path}: not FLV`);
  const tags = [];
  let at = bytes.readUInt32BE(5) + 4;
  while (at + 11 <= bytes.length) {
    const type = bytes[at] & 0x1f;
    const size = bytes.readUIntBE(at + 1, 3);
    const time = bytes.readUIntBE(at + 4, 3) + bytes[at + 7] * 0x1000000;
    if (at + 11 + size + 4 > bytes.length) throw new Error(`${path}: tag at ${at} is cut short`);
    const first = size > 0 ? bytes[at + 11] : -1;
    const tag = { offset: at, type, size, time, first };
    if (type === 9 && first >= 0 && first & 0x80) {
      tag.frameType = (first >> 4) & 7;
      tag.packetType = first & 0x0f;
      tag.fourcc = bytes.subarray(at + 12, at + 16).toString('latin1');
    }
    tags.push(tag);
    at += 11 + size + 4;
  }
  if (at !== bytes.length) throw new Error(`${path}: ${bytes.length - at} bytes after the last tag`);
  return tags;
}

const packetTypeNames = [
  'SequenceStart', 'CodedFrames', 'SequenceEnd', 'CodedFramesX', 'Metadata',
  'MPEG2TSSequenceStart', 'Multitrack', 'ModEx',
];

function describe(tag) {
  const hex = tag.first < 0 ? '-' : `0x${tag.first.toString(16).padStart(2, '0')}`;
  let text = `${tag.offset}\t${{ 8: 'audio', 9: 'video', 18: 'script' }[tag.type] ?? tag.type}\t${tag.size}\t${tag.time}\t${hex}`;
  if (tag.fourcc !== undefined) {
    text += `\t${tag.fourcc} FrameType ${tag.frameType} ${packetTypeNames[tag.packetType] ?? `PacketType ${tag.packetType}`}`;
  }
  return text;
}

async function copy(input, output) {
  const demuxer = await Demuxer.open(input);
  const muxer = await Muxer.open(output, { format: 'flv', input: demuxer });
  const index = new Map();
  for (const stream of demuxer.streams) index.set(stream.index, muxer.addStream(stream));
  for await (const packet of demuxer.packets()) {
    if (!packet) break;
    await muxer.writePacket(packet, index.get(packet.streamIndex));
    packet.free();
  }
  await muxer.close();
  await demuxer.close();
}

async function keys(path) {
  const tags = walkTags(path);
  const byOffset = new Map(tags.map((tag) => [tag.offset, tag]));
  const demuxer = await Demuxer.open(path);
  const packetAt = new Set();
  const offsets = [];
  for await (const packet of demuxer.packets()) {
    if (!packet) break;
    const pos = Number(packet.pos);
    const video = demuxer.streams[packet.streamIndex].codecpar.codecType === AVMEDIA_TYPE_VIDEO;
    const tag = byOffset.get(pos);
    if (!tag || tag.type !== (video ? 9 : 8)) throw new Error(`${path}: packet at ${pos} is not at a tag of its kind`);
    packetAt.add(pos);
    if (video && packet.isKeyframe) offsets.push(pos);
    packet.free();
  }
  await demuxer.close();
  for (const tag of tags) {
    if (tag.type !== 9 || tag.packetType !== 0) continue;
    if (packetAt.has(tag.offset)) throw new Error(`${path}: the demuxer gave a packet for the SequenceStart at ${tag.offset}`);
    offsets.push(tag.offset);
  }
  offsets.sort((a, b) => a - b);
  for (const offset of offsets) console.log(offset);
  // Video tags that became neither a packet nor a configuration tag, for the record.
  for (const tag of tags) {
    if (tag.type === 9 && !packetAt.has(tag.offset) && tag.packetType !== 0) {
      console.error(`${path}: no packet for ${describe(tag)}`);
    }
  }
}

// The keyframes that hold a frame, as the demuxer gives them: each video
// packet marked as a keyframe, at its position, with its decoding time in
// milliseconds (FLV's own time base).
async function times(path) {
  const demuxer = await Demuxer.open(path);
  for await (const packet of demuxer.packets()) {
    if (!packet) break;
    const stream = demuxer.streams[packet.streamIndex];
    if (stream.codecpar.codecType === AVMEDIA_TYPE_VIDEO && packet.isKeyframe) {
      const { num, den } = stream.timeBase;
      if (num !== 1 || den !== 1000) throw new Error(`${path}: time base ${num}/${den}, not milliseconds`);
      console.log(`${packet.pos} ${packet.dts}`);
    }
    packet.free();
  }
  await demuxer.close();
}

async function decode(path) {
  // The libraries' own warnings and errors go straight to standard error.
  Log.setLevel(AV_LOG_WARNING);
  const demuxer = await Demuxer.open(path);
  const decoders = new Map();
  const counts = new Map();
  for (const stream of demuxer.streams) {
    decoders.set(stream.index, await Decoder.create(stream));
    counts.set(stream.index, 0);
  }
  let damaged = 0;
  const take = (index, frames) => {
    for (const frame of frames) {
      counts.set(index, counts.get(index) + 1);
      if (frame.decodeErrorFlags) damaged++;
      frame.free();
    }
  };
  for await (const packet of demuxer.packets()) {
    if (!packet) break;
    take(packet.streamIndex, await decoders.get(packet.streamIndex).decodeAll(packet));
    packet.free();
  }
  for (const [index, decoder] of decoders) {
    take(index, await decoder.decodeAll(null));
    decoder.close();
  }
  const names = demuxer.streams.map((stream) => `${avGetCodecName(stream.codecpar.codecId)},${counts.get(stream.index)}`);
  await demuxer.close();
  console.log(names.join(' '));
  if (damaged) throw new Error(`${path}: ${damaged} frames decoded with errors`);
}

async function framemd5(path) {
  Log.setLevel(AV_LOG_WARNING);
  const demuxer = await Demuxer.open(path);
  const video = demuxer.streams.find((stream) => stream.codecpar.codecType === AVMEDIA_TYPE_VIDEO);
  const decoder = await Decoder.create(video);
  const print = (frames) => {
    for (const frame of frames) {
      console.log(createHash('md5').update(frame.toBuffer()).digest('hex'));
      frame.free();
    }
  };
  for await (const packet of demuxer.packets()) {
    if (!packet) break;
    if (packet.streamIndex === video.index) print(await decoder.decodeAll(packet));
    packet.free();
  }
  print(await decoder.decodeAll(null));
  decoder.close();
  await demuxer.close();
}

const [command, ...args] = process.argv.slice(2);
if (command === 'copy' && args.length === 2) await copy(args[0], args[1]);
else if (command === 'tags' && args.length === 1) for (const tag of walkTags(args[0])) console.log(describe(tag));
else if (command === 'keys' && args.length === 1) await keys(args[0]);
else if (command === 'times' && args.length === 1) await times(args[0]);
else if (command === 'decode' && args.length === 1) await decode(args[0]);
else if (command === 'framemd5' && args.length === 1) await framemd5(args[0]);
else throw new Error('usage: node enhanced.mjs copy IN OUT | tags FLV | keys FLV | times FLV | decode FLV | framemd5 FLV');
