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
      that the index cannot fit), "noend" (onMetaData without its end
      marker), "twice" (a second onMetaData after the first), "keyfirst"
      (no onMetaData, a keyframe that holds a frame first), "dataoffset"
      (DataOffset 8), "datasize" (the first tag's DataSize 16,777,215).
  index_oracle.py cuts FILE DIR
      writes into DIR a copy of FILE for each length of its onMetaData's
      body short of the whole (the tag's DataSize and back-pointer set to
      match), named by that length, and prints the lengths that end on a
      property's edge or inside the end marker.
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
        n = struct.unpack_from('>H', body, i)[0]
        if n == 0:
            return kind, props, count, i + 3
        v, j = value(body, i + 2 + n)
        props.append((body[i + 2:i + 2 + n].decode(), v, body[i:j]))
        i = j


def hard(v):
    """Whether a value is or holds one that ffmpeg cannot step over."""
    if v[0] in (7, 12, 15, 16):
        return True
    if v[0] in ('object', 'ecma'):
        return any(hard(p[1]) for p in v[1])
    if v[0] == 'strict':
        return any(hard(item) for item in v[1])
    return False


def holds_frame(body):
    """Whether a video body is a keyframe that holds a frame (the original
    layout: FrameType 1, and for H.264 and HEVC an AVCPacketType of 1)."""
    if not body or body[0] & 0x80 or body[0] >> 4 != 1:
        return False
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
    if out[:at] != data[:at] or out[new_end:] != data[old_end:]:
        problems.append('the bytes other than onMetaData differ')
    if header[:1] != b'\x12' or not body.startswith(NAME):
        raise SystemExit(f'{target}: no onMetaData at {at}')
    if out[at + 11 + size:new_end] != struct.pack('>I', 11 + size):
        problems.append("onMetaData's back-pointer is not its size")
    if size > BODY_LIMIT:
        problems.append(f'onMetaData is {size} bytes, over {BODY_LIMIT}')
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
    if [p[2] for p in kept] != [p[2] for p in want]:
        problems.append(f'the properties kept are {[p[0] for p in kept]}, not {[p[0] for p in want]}')
    names = [p[0] for p in props]
    firsts = [i for i, p in enumerate(props) if hard(p[1])]
    if firsts and any(names.index(w) > firsts[0] for w in WRITTEN if w in names):
        problems.append('a property written after one that ffmpeg cannot step over')
    got = dict((p[0], p[1]) for p in props if p[0] in WRITTEN)

    # The figures, from FILE's audio and video tags.
    shift = (new_end - at) - (old_end - at)
    if keyframes:
        index = [(float(p), int(t) / 1000) for p, t in (line.split() for line in open(keyframes) if line.strip())]
    else:
        index = [(float(t[0] + (shift if t[0] >= at else 0)), (int.from_bytes(t[1][4:7], 'big') | t[1][7] << 24) / 1000)
                 for t in old if t[1][0] == 9 and holds_frame(t[2])]
    streams = {}
    for t in old:
        if t[1][0] in (8, 9):
            time = int.from_bytes(t[1][4:7], 'big') | t[1][7] << 24
            last, step = streams.get(t[1][0], (None, 0))
            if last is None or time > last:
                streams[t[1][0]] = (time, 0 if last is None else time - last)
    times = [int.from_bytes(t[1][4:7], 'big') | t[1][7] << 24 for t in old if t[1][0] in (8, 9)]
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
            base = size - (size - limit if recorded else 0) - ENTRY * len(entries)
            if entries == index:
                pass
            elif base + ENTRY * len(index) <= limit:
                problems.append(f'the index {entries[:3]}... is not {index[:3]}...')
            elif entries[0] != index[0] or entries[-1] != index[-1] or not set(entries) <= set(index):
                problems.append('the thinned index is not entries of the whole one, first and last kept')
            elif len(entries) < 0.9 * (limit - base) / ENTRY:
                problems.append(f'the index is thinned to {len(entries)} entries, far fewer than fit')
            elif all(a[1] <= b[1] for a, b in zip(index, index[1:])):
                if max(b[1] - a[1] for a, b in zip(entries, entries[1:])) > \
                        2 * (index[-1][1] - index[0][1]) / (len(entries) - 1) + 0.1:
                    problems.append('the thinned index is not even in time')
            else:
                # Times that go back say nothing of where entries stand: even
                # in number.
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


# A first property of each type that ffmpeg cannot step over, for "hard:N".
HARD = {
    7: b'\x00\x03ref\x07\x00\x01',
    12: b'\x00\x04long\x0c\x00\x00\x00\x05hello',
    15: b'\x00\x03xml\x0f\x00\x00\x00\x04<a/>',
    16: b'\x00\x05typed\x10\x00\x05Point\x00\x01x\x00' + struct.pack('>d', 2) + b'\x00\x00\x09',
}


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
        data = rewrite(data, first_property(HARD[int(kind[5:])]))
    elif kind == 'noname':
        data = rewrite(data, first_property(b'\x00\x00\x00' + struct.pack('>d', 1)))
    elif kind == 'huge':
        # A long string that leaves onMetaData, 50 bytes short of the most a
        # tag holds, no room for the index.
        def change(body):
            n = (1 << 24) - 1 - 50 - len(first_property(b'')(body)) - 11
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
    elif kind == 'dataoffset':
        data = data[:5] + struct.pack('>I', 8) + data[9:]
    elif kind == 'datasize':
        data = data[:first + 1] + b'\xff\xff\xff' + data[first + 4:]
    else:
        raise SystemExit(f'no such change: {kind}')
    open(target, 'wb').write(data)


def cuts(source, folder):
    data = open(source, 'rb').read()
    body = tags(data)[metadata(tags(data))][2]
    for length in range(len(NAME), len(body)):
        open(f'{folder}/{length}.flv', 'wb').write(rewrite(data, lambda b: b[:length]))
    # The lengths where what follows a property's edge could be the start of
    # an end marker: only the end marker is missing.
    meta, end = value(body, len(NAME))
    edge = len(NAME) + (5 if body[len(NAME)] == 8 else 1)
    for p in meta[1] + [(None, None, b'')]:
        for length in range(edge, min(edge + 3, end)):
            if b'\0\0\x09'.startswith(body[edge:length]):
                print(length)
        edge += len(p[2])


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
    elif args[:1] == ['cuts'] and len(args) == 3:
        cuts(*args[1:])
    else:
        sys.exit(__doc__.strip())
