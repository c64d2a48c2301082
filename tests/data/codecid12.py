#!/usr/bin/env python3
"""Helper for make-fixtures.sh: rewrites an FLV file whose HEVC video is in
the enhanced layout (FourCC hvc1, as FFmpeg writes it) into the original
layout with CodecID 12, as many live-streaming services write HEVC.

    python3 codecid12.py IN.flv OUT.flv

Tag by tag: a SequenceStart becomes a configuration tag (AVCPacketType 0,
composition time 0, then the same HEVCDecoderConfigurationRecord), CodedFrames
and CodedFramesX become NALU tags (AVCPacketType 1, with the composition time
that CodedFrames carries, 0 for CodedFramesX, then the same data), a
SequenceEnd becomes an end-of-sequence tag (AVCPacketType 2), and video
Metadata tags are dropped. Where the input has no SequenceEnd, one is added
after the last tag, at the last video timestamp, as FFmpeg ends H.264.
Audio and script tags are kept, except that onMetaData's videocodecid becomes
12 and its filesize the output's size. Every back-pointer is written anew.
"""
import struct
import sys

HEVC = 12
SEQUENCE_START, CODED_FRAMES, SEQUENCE_END, CODED_FRAMES_X, METADATA = 0, 1, 2, 3, 4


def tags(data):
    """Yields (header, body) for every tag: header is its 11 bytes."""
    at = struct.unpack_from('>I', data, 5)[0] + 4
    while at < len(data):
        size = int.from_bytes(data[at + 1:at + 4], 'big')
        yield data[at:at + 11], data[at + 11:at + 11 + size]
        at += 11 + size + 4


def video_body(body):
    """The CodecID 12 body for an enhanced HEVC body, or None to drop it."""
    first = body[0]
    if not first & 0x80 or body[1:5] != b'hvc1':
        raise SystemExit('codecid12.py: a video tag that is not enhanced HEVC')
    frame_type, packet_type = (first >> 4) & 7, first & 15
    lead = bytes([frame_type << 4 | HEVC])
    if packet_type == SEQUENCE_START:
        return lead + b'\0\0\0\0' + body[5:]
    if packet_type == CODED_FRAMES:
        return lead + b'\1' + body[5:]  # its composition time, then the data
    if packet_type == CODED_FRAMES_X:
        return lead + b'\1\0\0\0' + body[5:]
    if packet_type == SEQUENCE_END:
        return lead + b'\2\0\0\0'
    if packet_type == METADATA:
        return None
    raise SystemExit(f'codecid12.py: PacketType {packet_type} is not rewritten')


def set_number(body, name, value):
    """Sets the AMF0 number that follows the key name in a script body."""
    key = len(name).to_bytes(2, 'big') + name.encode() + b'\0'
    at = body.find(key)
    if at < 0:
        return body
    at += len(key)
    return body[:at] + struct.pack('>d', value) + body[at + 8:]


def main(source, target):
    data = open(source, 'rb').read()
    out = []  # [header, body] of every tag written
    last_video = None
    ended = False
    for header, body in tags(data):
        if header[0] & 0x1f == 9:
            body = video_body(body)
            if body is None:
                continue
            last_video = header
            ended = body[1] == 2
        out.append([header, body])
    if last_video is not None and not ended:
        out.append([last_video, bytes([1 << 4 | HEVC]) + b'\2\0\0\0'])

    size = 13 + sum(11 + len(body) + 4 for _, body in out)
    for tag in out:
        if tag[0][0] & 0x1f == 18:
            tag[1] = set_number(set_number(tag[1], 'videocodecid', HEVC), 'filesize', size)

    with open(target, 'wb') as file:
        # The tags follow the header at once: DataOffset says 9.
        file.write(data[:5] + (9).to_bytes(4, 'big') + b'\0\0\0\0')
        for header, body in out:
            file.write(header[:1] + len(body).to_bytes(3, 'big') + header[4:])
            file.write(body)
            file.write((11 + len(body)).to_bytes(4, 'big'))


if __name__ == '__main__':
    if len(sys.argv) != 3:
        raise SystemExit('usage: python3 codecid12.py IN.flv OUT.flv')
    main(sys.argv[1], sys.argv[2])
