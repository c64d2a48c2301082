#!/usr/bin/env python3
"""For tests/index.sh: checks what examples/index wrote against FLV's and
AMF0's own description of the bytes, and makes the inputs it needs.

  index_oracle.py check FILE OUT [KEYFRAMES]
      OUT must be FILE with its first onMetaData tag rewritten (or one put
      right after the header where FILE has none): the header and every
      other tag, back-pointers included, the same bytes; in onMetaData the
      same kind of value (ECMA array or object) with the same properties,
      the same bytes, filesize (where FILE has one) OUT's size, and
      hasKeyframes true and keyframes once each. KEYFRAMES holds "POS DTS"
      lines, the video keyframe packets that another tool read in OUT; the
      index must hold their positions and their times in seconds, exactly
      (DTS / 1000 as a double). Prints what differs and exits 1.
  index_oracle.py tags FILE
      prints "OFFSET DATASIZE" for every tag.
  index_oracle.py make KIND FILE OUT
      writes FILE changed: "object" (onMetaData an object, not an ECMA
      array), "zoo" (onMetaData with a property of every other AMF0 type
      appended), "trailing" (a string after onMetaData's value), "bare" (no
      onMetaData), "string" (onMetaData a string),
      "type:N" (the encoder property's value of AMF0 type N), "datasize"
      (the first tag's DataSize 16,777,215).
  index_oracle.py cuts FILE DIR
      writes into DIR a copy of FILE for each length of its onMetaData's
      body short of the whole (the tag's DataSize and back-pointer set to
      match), named by that length.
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


def check(source, target, keyframes):
    data, out = open(source, 'rb').read(), open(target, 'rb').read()
    problems = []
    first = struct.unpack_from('>I', data, 5)[0] + 4
    if out[:first] != data[:first]:
        problems.append('the header differs')
    old, new = tags(data), tags(out)
    m = metadata(old)
    n = 0 if m is None else m  # where OUT's onMetaData must stand
    others = old if m is None else old[:m] + old[m + 1:]
    if metadata(new) != n or [t[1:] for t in new[:n] + new[n + 1:]] != [t[1:] for t in others]:
        problems.append('the tags other than onMetaData differ')
        n = metadata(new)
    _, header, body, back = new[n]
    if back != struct.pack('>I', 11 + len(body)):
        problems.append("onMetaData's back-pointer is not its size")
    meta, end = value(body, len(NAME))
    if m is not None:
        old_meta, old_end = value(old[m][2], len(NAME))
        if header[0] != old[m][1][0] or header[4:] != old[m][1][4:]:
            problems.append("onMetaData's tag header differs")
        if body[end:] != old[m][2][old_end:]:
            problems.append('the bytes after the onMetaData value differ')
    elif end != len(body):
        problems.append('bytes after the onMetaData value')
    kind, props, count = meta
    if kind == 'ecma' and count != len(props):
        problems.append(f'the ECMA array says {count} properties and holds {len(props)}')
    index = [p for p in props if p[0] in ('hasKeyframes', 'keyframes')]
    kept = [p for p in props if p[0] not in ('hasKeyframes', 'keyframes')]
    if m is not None:
        old_kind, old_props, _ = old_meta
        if kind != old_kind:
            problems.append(f'onMetaData is an {kind}, FILE had an {old_kind}')
        want = [p for p in old_props if p[0] not in ('hasKeyframes', 'keyframes')]
        if [p[0] for p in kept] != [p[0] for p in want]:
            problems.append(f'the properties are {[p[0] for p in kept]}, not {[p[0] for p in want]}')
        for got, had in zip(kept, want):
            if got[0] == 'filesize':
                if got[1] != (0, float(len(out))):
                    problems.append(f'filesize is {got[1]}, not {len(out)}')
            elif got[2] != had[2]:
                problems.append(f'the property {got[0]} differs')
    if sorted(p[0] for p in index) != ['hasKeyframes', 'keyframes']:
        problems.append(f'hasKeyframes and keyframes are there as {[p[0] for p in index]}')
    else:
        has = dict((p[0], p[1]) for p in index)
        if has['hasKeyframes'] != (1, 1):
            problems.append('hasKeyframes is not true')
        kf = has['keyframes']
        if kf[0] != 'object' or [p[0] for p in kf[1]] != ['filepositions', 'times']:
            problems.append('keyframes is not an object of filepositions and times')
        else:
            positions = numbers(kf[1][0][1], 'filepositions')
            times = numbers(kf[1][1][1], 'times')
            want = []
            if keyframes:
                want = [line.split() for line in open(keyframes) if line.strip()]
            if positions != [float(p) for p, _ in want]:
                problems.append(f'filepositions {positions[:5]}... are not {[p for p, _ in want][:5]}...')
            if times != [int(t) / 1000 for _, t in want]:
                problems.append(f'times {times[:5]}... are not {[t for _, t in want][:5]}... / 1000')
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


def make(kind, source, target):
    data = open(source, 'rb').read()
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
    elif kind == 'datasize':
        first = struct.unpack_from('>I', data, 5)[0] + 4
        data = data[:first + 1] + b'\xff\xff\xff' + data[first + 4:]
    else:
        raise SystemExit(f'no such change: {kind}')
    open(target, 'wb').write(data)


def cuts(source, folder):
    data = open(source, 'rb').read()
    body = tags(data)[metadata(tags(data))][2]
    for length in range(len(NAME), len(body)):
        open(f'{folder}/{length}.flv', 'wb').write(rewrite(data, lambda b: b[:length]))


if __name__ == '__main__':
    args = sys.argv[1:]
    if args[:1] == ['check'] and len(args) in (3, 4):
        sys.exit(check(args[1], args[2], args[3] if len(args) == 4 else None))
    elif args[:1] == ['tags'] and len(args) == 2:
        for at, _, body, _ in tags(open(args[1], 'rb').read()):
            print(at, len(body))
    elif args[:1] == ['make'] and len(args) == 4:
        make(*args[1:])
    elif args[:1] == ['cuts'] and len(args) == 3:
        cuts(*args[1:])
    else:
        sys.exit(__doc__.strip())
