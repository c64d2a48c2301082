#!/usr/bin/env python3
"""For tests/index.sh: checks what flvkeys-index wrote against FLV's and
AMF0's own description of the bytes, and makes the inputs it needs.

  index_oracle.py check FILE OUT [KEYFRAMES]
      OUT must be FILE with its first onMetaData tag rewritten (or one put
      right after the header where FILE has none): every other byte the
      same, a tail that is no whole tag included; in onMetaData, within
      262,144 bytes, the same kind of value (ECMA array or object) with the
      same other properties, the same bytes, and once each, before any value
      ffmpeg cannot step over: duration (from the first audio or video
      timestamp to the last, plus the step between that stream's last two),
      filesize (OUT's size), lasttimestamp, and, where there are keyframes,
      lastkeyframetimestamp, lastkeyframelocation, hasKeyframes true and
      keyframes; without, hasKeyframes false alone. KEYFRAMES holds "POS DTS"
      lines, the video keyframe packets that another tool read in OUT
      (without it, the keyframe tags of FILE that hold a frame, in the
      original layout); the index must hold their positions and their
      times in seconds, exactly (DTS / 1000 as a double), or where that
      would pass 262,144 bytes, some of them, evenly in time (in number
      where the times go back), the first and the last among them. Prints what differs and exits 1.
  index_oracle.py recorded FILE REC
      the same for what flvkeys-record wrote of FILE into REC: its first tag
      replaced where it is onMetaData, the new onMetaData padded to its
      room by a last property, "padding", a strict array of strings of at
      most 255 bytes each, the index thinned to that room.
  index_oracle.py filled FILE REC
      the same for REC up to the filesize its onMetaData gives, against as
      much of FILE: a recording killed after that fill.
  index_oracle.py tags FILE
      prints "OFFSET DATASIZE" for every tag.
  index_oracle.py make KIND FILE OUT
      writes FILE changed: "object" (onMetaData an object, not an ECMA
      array), "zoo" (onMetaData with a property of every other AMF0 type
      appended), "trailing" (a string after onMetaData's value), "bare" (no
      onMetaData), "string" (onMetaData a string),
      "type:N" (the encoder property's value of AMF0 type N), "hard:N" (a
      first property of type N, which ffmpeg cannot step over), "noname" (a
      first property with an empty name), "huge" (a first property so large
      that the index cannot fit; "huge:N", N bytes short of the most a tag
      holds), "premeta" (two more onMetaData tags before
      the first audio or video tag), "midmeta" (another among the frames),
      "prefixes" (properties named file and last), "zero" (every tag at time
      0), "late" (the frames 5,000 s after the configuration), "bigreset"
      (properties over 262,144 bytes, the tags twice over), "stops" (a
      null, deep objects and a long string first), "cutkeys" (onMetaData
      ending inside a keyframes object), "noend" (onMetaData without its end
      marker), "twice" (a second onMetaData after the first), "keyfirst"
      (no onMetaData, a keyframe that holds a frame first), "flagged"
      (every video tag that holds a frame flagged a keyframe), "dataoffset"
      (DataOffset 8), "datasize" (the first tag's DataSize 16,777,215).
  index_oracle.py starts FILE OUT
      writes FILE's header and onMetaData, then a video tag for each rule
      that tells a keyframe a decoder can start at, and prints "OFFSET
      TIME" in OUT without its new onMetaData of those that the index must
      list.
  index_oracle.py unpad FILE OUT
      writes FILE without its onMetaData's padding, the last property,
      "padding", which must be a strict array of strings of at most 255
      bytes each: the ECMA array's count, DataSize and the back-pointer to
      match, and filesize and the offsets past onMetaData moved back by the
      padding's size. What flvkeys-index -i writes in place is then what
      flvkeys-index FILE > OUT writes.
  index_oracle.py cuts FILE DIR
      writes into DIR a copy of FILE for each length of its onMetaData's
      body short of the whole (the tag's DataSize and back-pointer set to
      match), named by that length, and prints each length with what it
      leaves: "whole" where it ends on a property's edge or inside the end
      marker, "cut" inside the value's type or count, the name of the
      property it ends inside, or "-" inside that property's name.
"""
import struct
import sys

NAME = b'\x02\x00\x0aonMetaData'


def tags(data):
    """[offset, header, body, back-pointer] of every tag; the file must end
    with a whole tag."""
    at = struct.unpack_from('>I', data, 5)[0] + 4
    out = []
    while at < len(data):
        size = int.from_bytes(data[at + 1:at + 4], 'big')
        if at + 15 + size > len(data):
            raise SystemExit(f'the tag at {at} is cut short')
        out.append([at, data[at:at + 11], data[at + 11:at + 11 + size], data[at + 11 + size:at + 15 + size]])
        at += 15 + size
    return out


def metadata(tag_list):
    """The index of the first onMetaData tag, or None."""
    for i, (_, header, body, _) in enumerate(tag_list):
        if header[0] == 18 and body.startswith(NAME):
            return i
    return None


def value(body, i):
    """(the AMF0 value at i, the offset past it). Objects and ECMA arrays are
    ('object' or 'ecma', [(key, value, raw bytes of key and value)]), strict
    arrays ('strict', [values]), numbers (0, float)."""
    kind = body[i]
    i += 1
    if kind == 0:
        return (0, struct.unpack_from('>d', body, i)[0]), i + 8
    if kind == 1:
        return (1, body[i]), i + 1
    if kind == 2:
        n = struct.unpack_from('>H', body, i)[0]
        return (2, body[i + 2:i + 2 + n]), i + 2 + n
    if kind in (3, 8):
        count = None
        if kind == 8:
            count = struct.unpack_from('>I', body, i)[0]
            i += 4
        props = []
        while True:
            start = i
            n = struct.unpack_from('>H', body, i)[0]
            if n == 0:
                if body[i + 2] != 9:
                    raise SystemExit(f'no object end at {i + 2}')
                return ('object' if kind == 3 else 'ecma', props, count), i + 3
            key = body[i + 2:i + 2 + n].decode()
            v, i = value(body, i + 2 + n)
            props.append((key, v, body[start:i]))
    if kind == 10:
        n = struct.unpack_from('>I', body, i)[0]
        items = []
        i += 4
        for _ in range(n):
            v, i = value(body, i)
            items.append(v)
        return ('strict', items), i
    if kind in (5, 6, 13):  # null, undefined, unsupported
        return (kind, None), i
    if kind == 7:  # a reference, by number
        return (7, body[i:i + 2]), i + 2
    if kind == 11:  # a date: a number and a time zone
        return (11, body[i:i + 10]), i + 10
    if kind in (12, 15):  # a long string, an XML document
        n = struct.unpack_from('>I', body, i)[0]
        return (kind, body[i + 4:i + 4 + n]), i + 4 + n
    if kind == 16:  # a typed object: its class name, then as an object
        n = struct.unpack_from('>H', body, i)[0]
        v, i = value(body[:i - 1] + b'\x03' + body[i + 2 + n:], i - 1)
        return (16, v), i + 2 + n
    raise SystemExit(f'AMF0 type {kind} at {i - 1}')


def numbers(v, what):
    if v[0] != 'strict' or any(item[0] != 0 for item in v[1]):
        raise SystemExit(f'{what} is not a strict array of numbers')
    return [item[1] for item in v[1]]


# The properties flvkeys-index writes; every other one is FILE's.
WRITTEN = ('duration', 'filesize', 'lasttimestamp', 'lastkeyframetimestamp',
           'lastkeyframelocation', 'hasKeyframes', 'keyframes')
# The most a tag's body may hold for flvkeys to read it.
BODY_LIMIT = 262144
# Each entry of the index: a number in each array.
ENTRY = 18
# The padding property with no string in it.
PADDING_LEAST = 14


def whole_tags(data):
    """[offset, header, body, back-pointer] of every tag whose body FILE
    holds whole, its back-pointer as much of it as is there."""
    at = struct.unpack_from('>I', data, 5)[0] + 4
    out = []
    while at + 11 <= len(data):
        size = int.from_bytes(data[at + 1:at + 4], 'big')
        if at + 11 + size > len(data):
            break
        out.append([at, data[at:at + 11], data[at + 11:at + 11 + size], data[at + 11 + size:at + 15 + size]])
        at += 15 + size
    return out


def properties(body):
    """(kind, [(key, value, raw)], count, offset past the value) of an
    onMetaData body, read to its end where the end marker is missing."""
    kind = body[len(NAME)]
    i = len(NAME) + 1
    count = None
    if kind == 8:
        count = struct.unpack_from('>I', body, i)[0]
        i += 4
    props = []
    while True:
        if b'\0\0\x09'.startswith(body[i:i + 3]) and len(body) - i < 3:
            return kind, props, count, len(body)
        try:
            n = struct.unpack_from('>H', body, i)[0]
            if n == 0:
                return kind, props, count, i + 3
            v, j = value(body, i + 2 + n)
            if j > len(body):
                raise IndexError
        except (struct.error, IndexError, UnicodeDecodeError):
            # Cut short inside this property: the whole ones before it.
            return kind, props, count, len(body)
        props.append((body[i + 2:i + 2 + n].decode(), v, body[i:j]))
        i = j


def frames(tag_type, body):
    """Whether an audio or video body holds frames, not a configuration or
    an end of sequence: in the enhanced layout a PacketType of coded frames
    (past ModEx headers, into a Multitrack one), for H.264, HEVC and AAC a
    packet type of 1; any other codec's does."""
    if not body:
        return False
    ex = body[0] & 0x80 if tag_type == 9 else body[0] >> 4 == 9
    if ex:
        at, kind = 1, body[0] & 0x0F
        while kind == 7 and at < len(body):
            size = body[at] + 1
            at += 1
            if size == 256:
                size = int.from_bytes(body[at:at + 2], 'big') + 1
                at += 2
            at += size
            kind = body[at] & 0x0F if at < len(body) else -1
            at += 1
        if kind == (6 if tag_type == 9 else 5):
            kind = body[at] & 0x0F if at < len(body) else -1
        return kind in ((1, 3) if tag_type == 9 else (1,))
    if tag_type == 9:
        return body[0] & 0x0F not in (7, 12) or (len(body) > 1 and body[1] == 1)
    return body[0] >> 4 != 10 or (len(body) > 1 and body[1] == 1)


def configures_video(body):
    """Whether a video body is a sequence header: AVC or HEVC with packet
    type 0, or in the enhanced layout SequenceStart or MPEG2TSSequenceStart."""
    if not body:
        return False
    if body[0] & 0x80:
        return body[0] & 0x0F in (0, 5)
    return body[0] & 0x0F in (7, 12) and len(body) > 1 and body[1] == 0


def merged(tag_list, m):
    """The indexes of the onMetaData tags after the m-th and before the
    first audio or video tag, which are merged into it (64 at most)."""
    out = []
    if m is None:
        return out
    for i in range(m + 1, len(tag_list)):
        header, body = tag_list[i][1], tag_list[i][2]
        if header[0] in (8, 9):
            break
        if header[0] == 18 and body.startswith(NAME) and len(out) < 64:
            out.append(i)
    return out


def holds_frame(body):
    """Whether a video body is a keyframe that holds a frame (the original
    layout: FrameType 1, and for H.264 and HEVC an AVCPacketType of 1)."""
    if not body or body[0] & 0x80 or body[0] >> 4 != 1:
        return False
    return body[0] & 0x0F not in (7, 12) or (len(body) > 1 and body[1] == 1)


# How many bytes of a keyframe's body, past any ModEx header, tell whether
# a decoder can start at it.
START_EXAMINED = 1024


def ex_payload(body):
    """(PacketType, where the FourCC stands) of an enhanced body, past ModEx
    headers; PacketType 6 for Multitrack."""
    kind, i = body[0] & 0x0F, 1
    while kind == 7 and i < len(body):
        size = body[i] + 1
        i += 1
        if size == 256:
            size = int.from_bytes(body[i:i + 2], 'big') + 1
            i += 2
        i += size
        if i >= len(body):
            return None, i
        kind = body[i] & 0x0F
        i += 1
    return kind, i


def video_data(body):
    """(codec, packet, data): 'h264', 'hevc', 'av1' or None, the AVCPacketType
    or PacketType, and the bytes after them (the record or the units)."""
    if not body[0] & 0x80:
        codec = {7: 'h264', 12: 'hevc'}.get(body[0] & 0x0F)
        return codec, body[1] if len(body) > 1 else None, body[5:]
    kind, i = ex_payload(body)
    if kind is None or kind == 6:
        return None, None, b''
    codec = {b'avc1': 'h264', b'hvc1': 'hevc', b'av01': 'av1'}.get(body[i:i + 4])
    i += 4
    if kind == 1 and codec in ('h264', 'hevc'):
        i += 3  # CompositionTime
    return codec, kind, body[i:]


def leb128(data, i):
    value = 0
    for k in range(8):
        if i >= len(data):
            return None, i
        value |= (data[i] & 0x7F) << (7 * k)
        i += 1
        if not data[i - 1] & 0x80:
            return value, i
    return None, i


def learn(body, config):
    """What a configuration tag says: its NAL units' length size, AV1's
    reduced_still_picture_header."""
    codec, packet, data = video_data(body)
    if packet != 0:
        return
    if codec == 'h264' and len(data) > 4:
        config['length'] = (data[4] & 3) + 1
    if codec == 'hevc' and len(data) > 21:
        config['length'] = (data[21] & 3) + 1
    if codec == 'av1' and len(data) > 4 and (data[4] >> 3) & 15 == 1 and data[4] & 2:
        size, i = leb128(data, 5 + (1 if data[4] & 4 else 0))
        if size is not None and i < len(data):
            config['still'] = bool(data[i] & 8)


def rbsp(data):
    """A NAL unit's payload without its emulation prevention bytes."""
    out, zeros = bytearray(), 0
    for b in data:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        zeros = zeros + 1 if b == 0 else 0
        out.append(b)
    return bytes(out)


def recovery_point(payload, whole):
    """True, False, or None where the SEI's bytes here cannot tell."""
    data, i = rbsp(payload), 0
    while True:
        if i >= len(data) or (data[i] == 0x80 and i == len(data) - 1):
            return False if whole else None
        kind = 0
        while i < len(data) and data[i] == 0xFF:
            kind, i = kind + 255, i + 1
        if i >= len(data):
            return False if whole else None
        kind, i = kind + data[i], i + 1
        if kind == 6:
            return True
        size = 0
        while i < len(data) and data[i] == 0xFF:
            size, i = size + 255, i + 1
        if i >= len(data):
            return False if whole else None
        size, i = size + data[i], i + 1
        if i + size > len(data):
            return False if whole else None
        i += size


def nal_start(units, whole, length, hevc):
    recovery, unknown, i = False, False, 0
    while i < len(units):
        if i + length > len(units):
            return None
        n = int.from_bytes(units[i:i + length], 'big')
        i += length
        if i >= len(units) or n == 0 or units[i] & 0x80 or (whole and i + n > len(units)):
            return None
        unit = units[i:i + n]
        if hevc:
            kind = (unit[0] >> 1) & 0x3F
            if kind < 32:
                return 16 <= kind <= 23
        else:
            kind = unit[0] & 0x1F
            if kind == 5:
                return True
            if 1 <= kind <= 4:
                return True if recovery else None if unknown else False
            if kind == 6:
                said = recovery_point(unit[1:], i + n <= len(units))
                recovery = recovery or said is True
                unknown = unknown or said is None
        if i + n > len(units):
            return None
        i += n
    return True if recovery else False if whole and not unknown else None


def obu_start(obus, whole, still):
    i = 0
    while i < len(obus):
        header = obus[i]
        kind = (header >> 3) & 15
        i += 2 if header & 4 else 1
        if header & 2:
            size, i = leb128(obus, i)
            if size is None:
                return None
        else:
            size = len(obus) - i if whole else None
        if kind == 1:
            if i >= len(obus):
                return None
            still = bool(obus[i] & 8)
        if kind in (3, 6):
            if still:
                return True
            if i >= len(obus):
                return None
            return not obus[i] & 0x80 and (obus[i] >> 5) & 3 == 0
        if size is None or i + size > len(obus):
            return None
        i += size
    return False if whole else None


def starts(body, config):
    """Whether a decoder can start at a keyframe tag that holds a frame, from
    the first START_EXAMINED bytes of its body past any ModEx header; where
    they cannot tell, it can."""
    # Past a ModEx header, the most it may hold more.
    examined = body[:START_EXAMINED + (65536 if body[0] & 0x8F == 0x87 else 0)]
    codec, _, data = video_data(examined)
    whole = len(examined) == len(body)
    said = None
    if codec in ('h264', 'hevc'):
        said = nal_start(data, whole, config['length'], codec == 'hevc')
    elif codec == 'av1':
        said = obu_start(data, whole, config['still'])
    return said is not False


def start_tags(tag_list):
    """The tags of tag_list (offset, header, body, ...) that are keyframes a
    decoder can start at, in the original layout's FrameType or the enhanced
    one's."""
    config, out = {'length': 4, 'still': False}, []
    for t in tag_list:
        header, body = t[1], t[2]
        if header[0] != 9 or not body:
            continue
        key = (body[0] >> 4) & 7 == 1 and body[0] & 0x0F != 4 if body[0] & 0x80 else body[0] >> 4 == 1
        if not key:
            continue
        if not frame(body):
            learn(body, config)
        elif starts(body, config):
            out.append(t)
    return out


def frame(body):
    """Whether a video body holds a frame, in either layout."""
    if body[0] & 0x80:
        kind, at = ex_payload(body)
        if kind == 6:
            kind = body[at] & 0x0F if at < len(body) else None
        return kind in (1, 3)
    return body[0] & 0x0F not in (7, 12) or (len(body) > 1 and body[1] == 1)


def check(source, target, keyframes, recorded=None):
    data, out = open(source, 'rb').read(), open(target, 'rb').read()
    problems = []
    old = whole_tags(data)
    m = metadata(old)
    first = struct.unpack_from('>I', data, 5)[0] + 4
    if recorded and m is not None and m != 0:
        # A recording replaces the first tag alone, where it is onMetaData.
        m = None
    at = first if m is None else old[m][0]
    old_end = at if m is None else min(at + 15 + len(old[m][2]), len(data))
    header = out[at:at + 11]
    size = int.from_bytes(header[1:4], 'big')
    body = out[at + 11:at + 11 + size]
    new_end = at + 15 + size
    if recorded == 'filled':
        # Killed after a fill: what the head describes, up to its filesize,
        # is a recording of as much of FILE.
        described = dict((p[0], p[1]) for p in value(body, len(NAME))[0][1])
        length = int(described['filesize'][1])
        out = out[:length]
        data = data[:length - (new_end - old_end)]
        old = whole_tags(data)
    # A recording keeps every later onMetaData as it stands.
    gone = [] if recorded else merged(old, m)
    rest, pos = [], old_end
    for i in gone:
        rest.append(data[pos:old[i][0]])
        pos = min(old[i][0] + 15 + len(old[i][2]), len(data))
    rest = b''.join(rest) + data[pos:]
    if out[:at] != data[:at] or out[new_end:] != rest:
        problems.append('the bytes other than onMetaData differ')
    if header[:1] != b'\x12' or not body.startswith(NAME):
        raise SystemExit(f'{target}: no onMetaData at {at}')
    if out[at + 11 + size:new_end] != struct.pack('>I', 11 + size):
        problems.append("onMetaData's back-pointer is not its size")
    # Over the limit only where FILE's own properties are: the index then
    # keeps its first entry, the first keyframe and the last.
    over = size > BODY_LIMIT
    meta, end = value(body, len(NAME))
    kind, props, count = meta
    if m is not None:
        old_kind, old_props, _, old_end_value = properties(old[m][2])
        if header[0] != old[m][1][0] or header[4:] != old[m][1][4:]:
            problems.append("onMetaData's tag header differs")
        if body[end:] != old[m][2][old_end_value:]:
            problems.append('the bytes after the onMetaData value differ')
        if kind != {3: 'object', 8: 'ecma'}[old_kind]:
            problems.append(f'onMetaData is an {kind}, FILE had type {old_kind}')
    else:
        old_props = []
        if end != len(body):
            problems.append('bytes after the onMetaData value')
    if kind == 'ecma' and count != len(props):
        problems.append(f'the ECMA array says {count} properties and holds {len(props)}')
    limit = BODY_LIMIT
    if recorded:
        # Padded to its room: a last property, a strict array of strings of
        # at most 255 bytes each, which the thinning leaves room for.
        pad = [p for p in props if p[0] == 'padding']
        if len(pad) != 1 or props[-1] is not pad[0] or pad[0][1][0] != 'strict' or \
                any(item[0] != 2 or len(item[1]) > 255 for item in pad[0][1][1]):
            problems.append('no padding last, a strict array of strings of 255 bytes at most')
        else:
            limit = size - len(pad[0][2]) + PADDING_LEAST
        props = [p for p in props if p[0] != 'padding']
    kept = [p for p in props if p[0] not in WRITTEN]
    want = [p for p in old_props if p[0] not in WRITTEN and p[0] != 'padding']
    # Then those of the merged tags that it lacks, in their order.
    for i in gone:
        for p in properties(old[i][2])[1]:
            if p[0] not in WRITTEN and p[0] not in [q[0] for q in want]:
                want.append(p)
    if [p[2] for p in kept] != [p[2] for p in want]:
        problems.append(f'the properties kept are {[p[0] for p in kept]}, not {[p[0] for p in want]}')
    names = [p[0] for p in props]
    written = [n for n in names if n in WRITTEN]
    if names[:len(written)] != written:
        problems.append(f'the properties written are not first: {names}')
    got = dict((p[0], p[1]) for p in props if p[0] in WRITTEN)

    # The figures, from FILE's audio and video tags.
    shift = (new_end - at) - (old_end - at)
    if keyframes:
        index = [(float(p), int(t) / 1000) for p, t in (line.split() for line in open(keyframes) if line.strip())]
    else:
        def moved(pos):
            return pos + (shift if pos >= at else 0) - sum(15 + len(old[i][2]) for i in gone if old[i][0] < pos)
        index = [(float(moved(t[0])), (int.from_bytes(t[1][4:7], 'big') | t[1][7] << 24) / 1000)
                 for t in start_tags(old)]
    streams = {}
    media = [t for t in old if t[1][0] in (8, 9) and frames(t[1][0], t[2])]
    for t in media:
        if True:
            time = int.from_bytes(t[1][4:7], 'big') | t[1][7] << 24
            last, step = streams.get(t[1][0], (None, 0))
            if last is None or time > last:
                streams[t[1][0]] = (time, 0 if last is None else time - last)
    times = [int.from_bytes(t[1][4:7], 'big') | t[1][7] << 24 for t in media]
    duration = (max(last + step for last, step in streams.values()) - min(times)) / 1000 if times else 0
    figures = {'duration': duration, 'filesize': float(len(out)),
               'lasttimestamp': max(times) / 1000 if times else 0}
    if index:
        figures.update(lastkeyframetimestamp=index[-1][1], lastkeyframelocation=index[-1][0])
    for name, number in figures.items():
        if got.get(name) != (0, number):
            problems.append(f'{name} is {got.get(name)}, not {number}')
    expected = set(figures) | ({'hasKeyframes', 'keyframes'} if index else {'hasKeyframes'})
    if sorted(n for n in names if n in WRITTEN) != sorted(expected):
        problems.append(f'the properties written are {[n for n in names if n in WRITTEN]}')
    elif not index:
        if got['hasKeyframes'] != (1, 0):
            problems.append('hasKeyframes is not false')
    else:
        kf = got['keyframes']
        if got['hasKeyframes'] != (1, 1):
            problems.append('hasKeyframes is not true')
        if kf[0] != 'object' or [p[0] for p in kf[1]] != ['filepositions', 'times']:
            problems.append('keyframes is not an object of filepositions and times')
        else:
            entries = list(zip(numbers(kf[1][0][1], 'filepositions'), numbers(kf[1][1][1], 'times')))
            # The first entry, which flv.js passes over: the last tag of OUT
            # before the first keyframe and after onMetaData, a video
            # configuration tag where there is one; else the first keyframe.
            lead = [index[0]]
            after = [t for t in whole_tags(out) if new_end <= t[0] < index[0][0]]
            config = [t for t in after if t[1][0] == 9 and configures_video(t[2])]
            for t in (config or after)[-1:]:
                lead = [(float(t[0]), (int.from_bytes(t[1][4:7], 'big') | t[1][7] << 24) / 1000)]
            if entries[:1] != lead:
                problems.append(f'the index begins {entries[:1]}, not {lead}')
            entries = entries[1:]
            base = size - (size - limit if recorded else 0) - ENTRY * len(entries)
            if over and len(entries) > 2:
                problems.append(f'onMetaData is {size} bytes, over {BODY_LIMIT}')
            if entries == index:
                pass
            elif base + ENTRY * len(index) <= limit:
                problems.append(f'the index {entries[:3]}... is not {index[:3]}...')
            elif entries[0] != index[0] or entries[-1] != index[-1] or not set(entries) <= set(index):
                problems.append('the thinned index is not entries of the whole one, first and last kept')
            elif over and len(entries) != 2:
                problems.append(f'the index keeps {len(entries)} keyframes past its limit, not the first and the last')
            elif len(entries) < 0.9 * (limit - base) / ENTRY:
                problems.append(f'the index is thinned to {len(entries)} entries, far fewer than fit')
            elif index[-1][1] > index[0][1] and all(a[1] <= b[1] for a, b in zip(index, index[1:])):
                if max(b[1] - a[1] for a, b in zip(entries, entries[1:])) > \
                        2 * (index[-1][1] - index[0][1]) / (len(entries) - 1) + 0.1:
                    problems.append('the thinned index is not even in time')
            else:
                # Times that go back, or are all the same, say nothing of
                # where entries stand: even in number.
                at = dict((e, i) for i, e in enumerate(index))
                if max(at[b] - at[a] for a, b in zip(entries, entries[1:])) > \
                        2 * (len(index) - 1) / (len(entries) - 1) + 1:
                    problems.append('the thinned index is not even in number')
    for problem in problems:
        print(f'{target}: {problem}')
    return 1 if problems else 0


def rewrite(data, change):
    """FILE with the body of its first onMetaData tag changed (None: the tag
    dropped), DataSize and back-pointer to match."""
    first = struct.unpack_from('>I', data, 5)[0] + 4
    all_tags = tags(data)
    m = metadata(all_tags)
    out = [data[:first]]
    for i, (_, header, body, back) in enumerate(all_tags):
        if i == m:
            body = change(body)
            if body is None:
                continue
            header = header[:1] + len(body).to_bytes(3, 'big') + header[4:]
            back = struct.pack('>I', 11 + len(body))
        out += [header, body, back]
    return b''.join(out)


def as_object(body):
    meta, end = value(body, len(NAME))
    return NAME + b'\x03' + b''.join(p[2] for p in meta[1]) + b'\0\0\x09' + body[end:]


def retyped(kind):
    def change(body):
        at = body.index(b'\x00\x07encoder') + 9
        return body[:at] + bytes([kind]) + body[at + 1:]
    return change


# Properties of every type that AMF0 describes and that holds no keyframe
# index, nested, for "zoo".
ZOO = b''.join([
    b'\x00\x04null\x05', b'\x00\x09undefined\x06', b'\x00\x0bunsupported\x0d',
    b'\x00\x04date\x0b' + struct.pack('>dh', 1.7e12, 60),
    b'\x00\x04long\x0c\x00\x00\x00\x05hello', b'\x00\x03xml\x0f\x00\x00\x00\x04<a/>',
    b'\x00\x06strict\x0a\x00\x00\x00\x02\x00' + struct.pack('>d', 1) + b'\x02\x00\x01x',
    b'\x00\x06nested\x03\x00\x05inner\x08\x00\x00\x00\x01\x00\x04deep\x0a\x00\x00\x00\x01'
    b'\x03\x00\x00\x09\x00\x00\x09\x00\x00\x09',
    b'\x00\x05typed\x10\x00\x05Point\x00\x01x\x00' + struct.pack('>d', 2) + b'\x00\x00\x09',
    b'\x00\x03ref\x07\x00\x01', b'\x00\x04bool\x01\x00',
])


def zoo(body):
    meta, end = value(body, len(NAME))
    props = b''.join(p[2] for p in meta[1]) + ZOO
    count = len(meta[1]) + 11
    return NAME + b'\x08' + struct.pack('>I', count) + props + b'\0\0\x09' + body[end:]


# A first property that a reader cannot step over, for "hard:N": ffmpeg
# neither a reference, a long string, an XML document, a typed object,
# objects nested 20 deep nor a string of 2,000 bytes; flv.js neither a null
# nor a reference.
HARD = {
    '7': b'\x00\x03ref\x07\x00\x01',
    '12': b'\x00\x04long\x0c\x00\x00\x00\x05hello',
    '15': b'\x00\x03xml\x0f\x00\x00\x00\x04<a/>',
    '16': b'\x00\x05typed\x10\x00\x05Point\x00\x01x\x00' + struct.pack('>d', 2) + b'\x00\x00\x09',
    'deep': b'\x00\x04deep' + b'\x03\x00\x01d' * 20 + b'\x00' + bytes(8) + b'\x00\x00\x09' * 20,
    'long': b'\x00\x06string\x02\x07\xd0' + b'x' * 2000,
    'null': b'\x00\x04null\x05',
}


def make_tag(header, body):
    """A tag of header's type, timestamp and stream, holding body."""
    return header[:1] + len(body).to_bytes(3, 'big') + header[4:11] + body + struct.pack('>I', 11 + len(body))


def stamped(t, time):
    """Tag t with its timestamp set to time."""
    return t[1][:4] + (time & 0xFFFFFF).to_bytes(3, 'big') + bytes([time >> 24 & 0xFF]) + t[1][8:] + t[2] + t[3]


def ecma(props):
    """An onMetaData body: an ECMA array of the named numbers and strings."""
    out = b''
    for key, v in props:
        out += len(key).to_bytes(2, 'big') + key.encode()
        out += b'\x00' + struct.pack('>d', v) if isinstance(v, float) else b'\x02' + len(v).to_bytes(2, 'big') + v.encode()
    return NAME + b'\x08' + struct.pack('>I', len(props)) + out + b'\0\0\x09'


def first_property(extra, count=1):
    """onMetaData with the properties extra in front of its own."""
    def change(body):
        meta, end = value(body, len(NAME))
        props = extra + b''.join(p[2] for p in meta[1])
        return NAME + b'\x08' + struct.pack('>I', len(meta[1]) + count) + props + b'\0\0\x09' + body[end:]
    return change


def make(kind, source, target):
    data = open(source, 'rb').read()
    first = struct.unpack_from('>I', data, 5)[0] + 4
    if kind == 'object':
        data = rewrite(data, as_object)
    elif kind == 'zoo':
        data = rewrite(data, zoo)
    elif kind == 'trailing':
        data = rewrite(data, lambda body: body + b'\x02\x00\x04more')
    elif kind == 'bare':
        data = rewrite(data, lambda body: None)
    elif kind == 'string':
        data = rewrite(data, lambda body: NAME + b'\x02\x00\x03abc')
    elif kind.startswith('type:'):
        data = rewrite(data, retyped(int(kind[5:])))
    elif kind.startswith('hard:'):
        data = rewrite(data, first_property(HARD[kind[5:]]))
    elif kind == 'noname':
        data = rewrite(data, first_property(b'\x00\x00\x00' + struct.pack('>d', 1)))
    elif kind.startswith('huge'):
        # A long string that leaves onMetaData, 50 bytes short of the most a
        # tag holds (or as many as huge:N says), no room for the index.
        short = int(kind[5:]) if kind.startswith('huge:') else 50
        def change(body):
            n = (1 << 24) - 1 - short - len(first_property(b'')(body)) - 11
            return first_property(b'\x00\x04huge\x0c' + struct.pack('>I', n) + b'x' * n)(body)
        data = rewrite(data, change)
    elif kind == 'noend':
        data = rewrite(data, lambda body: body[:-3])
    elif kind == 'twice':
        # A second onMetaData, another one, right after the first.
        all_tags = tags(data)
        m = metadata(all_tags)
        at, header, body, back = all_tags[m]
        other = NAME + b'\x08\x00\x00\x00\x01\x00\x08duration\x00' + struct.pack('>d', 7) + b'\0\0\x09'
        tag = header[:1] + len(other).to_bytes(3, 'big') + header[4:] + other + struct.pack('>I', 11 + len(other))
        end = at + 15 + len(body)
        data = data[:end] + tag + data[end:]
    elif kind == 'keyfirst':
        # No onMetaData, and a keyframe that holds a frame as the first tag.
        kept = [t for t in tags(data) if not (t[1][0] == 18 or (t[1][0] in (8, 9) and not holds_frame(t[2]) and
                                                                   t[0] < 1000))]
        data = data[:first] + b''.join(t[1] + t[2] + t[3] for t in kept)
    elif kind == 'flagged':
        # Every video tag that holds a frame flagged a keyframe, as some
        # recorders write them.
        out = [data[:first]]
        for _, header, body, back in tags(data):
            if header[0] == 9 and body and frame(body):
                body = bytes([(body[0] & 0x8F) | 0x10 if body[0] & 0x80 else 0x10 | (body[0] & 0x0F)]) + body[1:]
            out += [header, body, back]
        data = b''.join(out)
    elif kind in ('premeta', 'midmeta'):
        # A media server's: two more onMetaData tags before the first audio
        # or video tag (one with a width the first has), or one among the
        # frames before every hundredth tag from the tenth.
        all_tags = tags(data)
        m = metadata(all_tags)
        header = all_tags[m][1]
        if kind == 'premeta':
            more = make_tag(header, ecma([('creationdate', 'Sat Jan  2 03:00:00 2027'), ('width', 1.0),
                                     ('orientation', 90.0)]))
            more += make_tag(header, ecma([('startdate', '2027-01-02'), ('orientation', 0.0), ('seq', 2.0)]))
            at = all_tags[m + 1][0]
            data = data[:at] + more + data[at:]
        else:
            out = [data[:first]]
            for i, t in enumerate(all_tags):
                if i % 100 == 10:
                    out.append(make_tag(header[:4] + t[1][4:8] + header[8:], ecma([('orientation', 180.0)])))
                out.append(t[1] + t[2] + t[3])
            data = b''.join(out)
    elif kind == 'stops':
        # Before duration, a null (where flv.js stops), objects 20 deep and
        # a string of 2,000 bytes (where ffmpeg stops).
        data = rewrite(data, first_property(HARD['null'] + HARD['deep'] + HARD['long'], 3))
    elif kind == 'cutkeys':
        # An injector's keyframes object last, the body ending right after
        # its last filepositions number: without the end of the object and
        # of onMetaData.
        def change(body):
            meta, end = value(body, len(NAME))
            numbers = b''.join(b'\x00' + struct.pack('>d', k) for k in range(3))
            keys = (b'\x00\x09keyframes\x03\x00\x05times\x0a\x00\x00\x00\x03' + numbers +
                    b'\x00\x0dfilepositions\x0a\x00\x00\x00\x03' + numbers)
            return NAME + b'\x08' + struct.pack('>I', len(meta[1]) + 1) + b''.join(p[2] for p in meta[1]) + keys
        data = rewrite(data, change)
    elif kind == 'prefixes':
        # Properties whose names begin those written: not replaced.
        data = rewrite(data, first_property(b'\x00\x04file\x00' + struct.pack('>d', 1) +
                                            b'\x00\x04last\x00' + struct.pack('>d', 2), 2))
    elif kind == 'zero':
        # Every tag stamped 0, as a recorder that gives no times writes it.
        data = data[:first] + b''.join(stamped(t, 0) for t in tags(data))
    elif kind == 'late':
        # The frames 5,000 s on, the configuration and script tags at 0, as in
        # a cut of a live stream.
        data = data[:first] + b''.join(
            stamped(t, int.from_bytes(t[1][4:7], 'big') + 5000000) if t[1][0] in (8, 9) and frames(t[1][0], t[2])
            else t[1] + t[2] + t[3] for t in tags(data))
    elif kind == 'bigreset':
        # FILE's own properties over flvkeys's limit, and its tags twice
        # over, the times starting again from 0.
        data = rewrite(data, first_property(b'\x00\x03big\x0c' + struct.pack('>I', 300000) + b'x' * 300000))
        data += data[first:]
    elif kind == 'dataoffset':
        data = data[:5] + struct.pack('>I', 8) + data[9:]
    elif kind == 'datasize':
        data = data[:first + 1] + b'\xff\xff\xff' + data[first + 4:]
    else:
        raise SystemExit(f'no such change: {kind}')
    open(target, 'wb').write(data)


def unit(data, length=4):
    return len(data).to_bytes(length, 'big') + data


def avc_config(length):
    """An AVCDecoderConfigurationRecord whose NAL units' lengths take length
    bytes, in a tag body of either layout's start."""
    return bytes([1, 0x64, 0, 0x0D, 0xFC | (length - 1), 0xE0, 0])


def hevc_config(length):
    return bytes([1] + [0] * 20 + [0xFC | (length - 1), 0])


# H.264 units: an access unit delimiter, a sequence and a picture parameter
# set, an IDR slice, a non-IDR slice (an I, P or B picture), an SEI with a
# recovery point, one with user data whose payload holds emulation
# prevention bytes (0x03 after two zeros, which the payload size does not
# count) and a recovery point after it, and one with user data alone.
AUD, SPS, PPS = b'\x09\xf0', b'\x67\x64\x00\x0d\xac', b'\x68\xee\x3c\x80'
IDR, SLICE = b'\x65\x88\x84\x00', b'\x41\x9a\x24\x00'
RECOVERY = b'\x06\x06\x01\xc4\x80'
# payloadType 5, payloadSize 6 (bytes of the payload without the 0x03s): 00
# 00 03 00 00 03 00 00 01 02 holds 00 00 00 00 01 02... the size counts them
# without: 00 00 [03] 00 00 [03] 01 02 -> 00 00 00 00 01 02, 6 bytes.
EPB_THEN_RECOVERY = b'\x06\x05\x06\x00\x00\x03\x00\x00\x03\x01\x02' + b'\x06\x01\xc4\x80'
USER_DATA = b'\x06\x05\x04abcd\x80'
# HEVC units (2-byte headers, nal_unit_type in bits 6..1): a prefix SEI,
# IDR_W_RADL (19), CRA (21), BLA_W_LP (16), TRAIL_R (1), RASL_N (8).
HSEI, HIDR, HCRA, HBLA = b'\x4e\x01\x05\x00', b'\x26\x01\xaf', b'\x2a\x01\xaf', b'\x20\x01\xaf'
HTRAIL, HRASL = b'\x02\x01\xd0', b'\x10\x01\xd0'
# AV1 OBUs, each with a size: a temporal delimiter, a sequence header
# (reduced_still_picture_header 0, or 1), a frame header or a frame whose
# first byte says a key frame (0x10), an inter frame (0x30), an intra-only
# one (0x50), or shows a frame decoded before (0x80).
TD = b'\x12\x00'
SEQ, SEQ_STILL = b'\x0a\x02\x00\x00', b'\x0a\x02\x18\x00'


def obu(kind, first):
    return bytes([kind << 3 | 2, 2, first, 0])


def made_starts():
    """(body, listed) of each video tag of the file that "starts" makes: a
    row for each rule that tells a frame a decoder can start at, listed
    saying whether the index lists it. Each keyframe tag is flagged one."""
    big = b'\x06\x05' + bytes([0xFF] * 7) + b'\x11' + b'u' * 1800 + b'\x80'
    return [
        # H.264 as CodecID 7, no configuration yet: lengths in 4 bytes.
        (b'\x17\x01\x00\x00\x00' + unit(AUD) + unit(SPS) + unit(PPS) + unit(IDR), True),
        (b'\x17\x01\x00\x00\x00' + unit(AUD) + unit(SLICE), False),
        (b'\x17\x01\x00\x00\x00' + unit(RECOVERY) + unit(SLICE), True),
        (b'\x17\x01\x00\x00\x00' + unit(EPB_THEN_RECOVERY) + unit(SLICE), True),
        (b'\x17\x01\x00\x00\x00' + unit(USER_DATA) + unit(SLICE), False),
        (b'\x17\x01\x00\x00\x00' + unit(SPS) + unit(PPS), False),
        # Units that run past the bytes examined, a length past the body, a
        # unit of no bytes, a forbidden bit: the flag stands.
        (b'\x17\x01\x00\x00\x00' + unit(big) + unit(SLICE), True),
        (b'\x17\x01\x00\x00\x00' + unit(AUD) + (50).to_bytes(4, 'big') + SLICE, True),
        (b'\x17\x01\x00\x00\x00' + unit(b'') + unit(SLICE), True),
        (b'\x17\x01\x00\x00\x00' + unit(b'\xc1\x9a'), True),
        # A frame that is no keyframe is never listed.
        (b'\x27\x01\x00\x00\x00' + unit(IDR), False),
        # The configuration says lengths of 2 bytes, then of 1.
        (b'\x17\x00\x00\x00\x00' + avc_config(2), False),
        (b'\x17\x01\x00\x00\x00' + unit(AUD, 2) + unit(IDR, 2), True),
        (b'\x17\x01\x00\x00\x00' + unit(AUD, 2) + unit(SLICE, 2), False),
        (b'\x17\x00\x00\x00\x00' + avc_config(1), False),
        (b'\x17\x01\x00\x00\x00' + unit(SLICE, 1), False),
        (b'\x17\x01\x00\x00\x00' + unit(RECOVERY, 1) + unit(SLICE, 1), True),
        # Enhanced avc1: CodedFrames (a CompositionTime first), CodedFramesX,
        # and past a ModEx header longer than 16 bytes.
        (b'\x90avc1' + avc_config(4), False),
        (b'\x91avc1\x00\x00\x00' + unit(SLICE), False),
        (b'\x91avc1\x00\x00\x00' + unit(IDR), True),
        (b'\x93avc1' + unit(SLICE), False),
        (b'\x93avc1' + unit(IDR), True),
        (b'\x97\x13' + b'm' * 20 + b'\x03avc1' + unit(SLICE), False),
        (b'\x97\x13' + b'm' * 20 + b'\x03avc1' + unit(AUD) + unit(IDR), True),
        # A Multitrack frame: its tracks are not looked into.
        (b'\x96\x01avc1\x00' + unit(SLICE), True),
        # HEVC as CodecID 12 and enhanced hvc1: IRAP pictures alone.
        (b'\x1c\x00\x00\x00\x00' + hevc_config(4), False),
        (b'\x1c\x01\x00\x00\x00' + unit(HSEI) + unit(HIDR), True),
        (b'\x1c\x01\x00\x00\x00' + unit(HCRA), True),
        (b'\x1c\x01\x00\x00\x00' + unit(HTRAIL), False),
        (b'\x90hvc1' + hevc_config(3), False),
        (b'\x93hvc1' + unit(HBLA, 3), True),
        (b'\x93hvc1' + unit(HSEI, 3) + unit(HRASL, 3), False),
        (b'\x91hvc1\x00\x00\x00' + unit(HTRAIL, 3), False),
        # AV1: the first frame header or frame says.
        (b'\x91av01' + TD + SEQ + obu(6, 0x10), True),
        (b'\x91av01' + TD + obu(6, 0x30), False),
        (b'\x91av01' + obu(3, 0x50) + obu(4, 0), False),
        (b'\x91av01' + obu(3, 0x80), False),
        (b'\x91av01' + SEQ_STILL + obu(6, 0x30), True),
        (b'\x91av01' + obu(6, 0x30), False),
        # A configuration whose sequence header says still pictures: every
        # frame header is a key frame's.
        (b'\x90av01\x81\x00\x0c\x00' + SEQ_STILL, False),
        (b'\x91av01' + obu(6, 0x30), True),
        # Other codecs: the flag stands.
        (b'\x91vp09' + b'\x00' * 8, True),
        (b'\x12' + b'\x00' * 8, True),
    ]


def write_starts(source, target):
    """FILE's header and onMetaData, then the tags of made_starts 40 ms
    apart; prints "OFFSET TIME" of each that the index must list, its
    offset in FILE."""
    data = open(source, 'rb').read()
    first = struct.unpack_from('>I', data, 5)[0] + 4
    m = tags(data)[metadata(tags(data))]
    out = [data[:first], m[1], m[2], m[3]]
    at = first + 15 + len(m[2])
    for k, (body, listed) in enumerate(made_starts()):
        time = 40 * k
        out.append(b'\x09' + len(body).to_bytes(3, 'big') + time.to_bytes(3, 'big') + bytes(4) + body +
                   (11 + len(body)).to_bytes(4, 'big'))
        if listed:
            print(at, time)
        at += 15 + len(body)
    open(target, 'wb').write(b''.join(out))


def unpad(source, target):
    data = open(source, 'rb').read()
    all_tags = whole_tags(data)
    at, header, body, _ = all_tags[metadata(all_tags)]
    kind, props, count, end = properties(body)
    if not props or props[-1][0] != 'padding':
        raise SystemExit(f'{source}: onMetaData has no padding last')
    pad = props[-1]
    if pad[1][0] != 'strict' or any(item[0] != 2 or len(item[1]) > 255 for item in pad[1][1]):
        raise SystemExit(f'{source}: the padding is not a strict array of strings of at most 255 bytes')
    n = len(pad[2])

    def number(x):
        return b'\x00' + struct.pack('>d', x)

    def named(key, raw):
        return struct.pack('>H', len(key)) + key.encode() + raw

    def moved(x):
        return x - n if x >= at else x

    def strict(items):
        return b'\x0a' + struct.pack('>I', len(items)) + b''.join(number(x) for x in items)
    kept = []
    for key, v, raw in props[:-1]:
        if key == 'filesize':
            raw = named(key, number(v[1] - n))
        elif key == 'lastkeyframelocation':
            raw = named(key, number(moved(v[1])))
        elif key == 'keyframes':
            positions = [moved(x) for x in numbers(v[1][0][1], 'filepositions')]
            times = numbers(v[1][1][1], 'times')
            raw = named(key, b'\x03' + named('filepositions', strict(positions)) +
                        named('times', strict(times)) + b'\0\0\x09')
        kept.append(raw)
    start = NAME + (b'\x08' + struct.pack('>I', count - 1) if kind == 8 else b'\x03')
    new = start + b''.join(kept) + b'\0\0\x09' + body[end:]
    tag = header[:1] + len(new).to_bytes(3, 'big') + header[4:] + new + struct.pack('>I', 11 + len(new))
    open(target, 'wb').write(data[:at] + tag + data[at + 15 + len(body):])


def cuts(source, folder):
    data = open(source, 'rb').read()
    body = tags(data)[metadata(tags(data))][2]
    for length in range(len(NAME), len(body)):
        open(f'{folder}/{length}.flv', 'wb').write(rewrite(data, lambda b: b[:length]))
    # What each length leaves: "whole" where what follows a property's edge
    # could be the start of an end marker (only the end marker is missing),
    # "cut" where the value's type or count is cut, otherwise the name of the
    # property cut short, "-" where its name is.
    meta, end = value(body, len(NAME))
    starts = [len(NAME) + (5 if body[len(NAME)] == 8 else 1)]
    for p in meta[1]:
        starts.append(starts[-1] + len(p[2]))
    for length in range(len(NAME), len(body)):
        if length < starts[0]:
            print(length, 'cut')
            continue
        k = max(i for i, at in enumerate(starts) if at <= length)
        at = starts[k]
        if length - at < 3 and b'\0\0\x09'.startswith(body[at:length]):
            print(length, 'whole')
        elif length >= at + 2 + len(meta[1][k][0].encode()):
            print(length, meta[1][k][0])
        else:
            print(length, '-')


if __name__ == '__main__':
    args = sys.argv[1:]
    if args[:1] == ['check'] and len(args) in (3, 4):
        sys.exit(check(args[1], args[2], args[3] if len(args) == 4 else None))
    elif args[:1] in (['recorded'], ['filled']) and len(args) == 3:
        sys.exit(check(args[1], args[2], None, args[0]))
    elif args[:1] == ['tags'] and len(args) == 2:
        for at, _, body, _ in tags(open(args[1], 'rb').read()):
            print(at, len(body))
    elif args[:1] == ['make'] and len(args) == 4:
        make(*args[1:])
    elif args[:1] == ['unpad'] and len(args) == 3:
        unpad(*args[1:])
    elif args[:1] == ['cuts'] and len(args) == 3:
        cuts(*args[1:])
    elif args[:1] == ['starts'] and len(args) == 3:
        write_starts(*args[1:])
    else:
        sys.exit(__doc__.strip())
