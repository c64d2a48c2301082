#!/usr/bin/env python3
"""Checks a cut against its source, from FLV's and AMF0's description alone.

  cut_oracle.py check [--zero] SRC OUT FROM [TO]
      OUT must be SRC's header, then SRC's script tags and codec
      configuration tags before FROM (the configuration tags at the time of
      the keyframe at FROM), then SRC's tags from FROM up to TO (or its end),
      every byte the same but the timestamps that --zero rebases so that the
      keyframe at FROM is at 0; the first onMetaData describes OUT: its
      keyframe index (the keyframes a decoder can start at), last times and
      size, every other property the same. Prints what differs and exits 1.
  cut_oracle.py frames SRC FROM [TO]
      prints how many video frames SRC's tags in [FROM, TO) hold.
  cut_oracle.py keyframes FILE
      prints "OFFSET TIME" of each keyframe tag of FILE that holds a frame
      a decoder can start at.
"""
import struct
import sys

from index_oracle import start_tags

SCRIPT, AUDIO, VIDEO = 18, 8, 9
REWRITTEN = {"duration", "filesize", "lasttimestamp", "lastkeyframetimestamp",
             "lastkeyframelocation", "hasKeyframes", "keyframes"}


def tags(data, start, whole=True):
    """(offset, type, size, time) of each tag from start, by DataSize; where
    whole is false, also a last one whose header the data cuts short past
    its timestamp."""
    at = start
    while at + (11 if whole else 8) <= len(data):
        size = int.from_bytes(data[at + 1:at + 4], "big")
        time = int.from_bytes(data[at + 4:at + 7], "big") | data[at + 7] << 24
        yield at, data[at], size, time
        at += 11 + size + 4


def packet_type(body, multitrack):
    """An enhanced body's PacketType, past ModEx headers and into Multitrack."""
    kind, i = body[0] & 0x0F, 1
    while kind == 7:
        size = body[i] + 1
        i += 1
        if size == 256:
            size = int.from_bytes(body[i:i + 2], "big") + 1
            i += 2
        i += size
        kind = body[i] & 0x0F
        i += 1
    if kind == multitrack:
        kind = body[i] & 0x0F
    return kind


def configures(data, at, kind, size):
    """Whether an audio or video tag configures its decoder."""
    body = data[at + 11:at + 11 + size]
    if kind not in (AUDIO, VIDEO) or not body:
        return False
    if kind == VIDEO and body[0] & 0x80:
        return packet_type(body, 6) in (0, 4, 5)
    if kind == AUDIO and body[0] >> 4 == 9:
        return packet_type(body, 5) in (0, 4)
    if kind == VIDEO and body[0] & 0x0F in (7, 12):
        return len(body) > 1 and body[1] == 0
    if kind == AUDIO and body[0] >> 4 == 10:
        return len(body) > 1 and body[1] == 0
    return False


def holds_frame(data, at, kind, size):
    """Whether a video tag holds a frame."""
    body = data[at + 11:at + 11 + size]
    if kind != VIDEO or not body:
        return False
    if body[0] & 0x80:
        return (body[0] & 0x0F) != 4 and packet_type(body, 6) in (1, 3)
    return body[0] & 0x0F not in (7, 12) or (len(body) > 1 and body[1] == 1)


def starts(data, first):
    """The offsets of the keyframe tags of data, whole, that hold a frame a
    decoder can start at (index_oracle.py tells them)."""
    whole = [(a, data[a:a + 11], data[a + 11:a + 11 + s]) for a, _, s, _ in tags(data, first)
             if a + 11 + s <= len(data)]
    return {t[0] for t in start_tags(whole)}


def frames(data, at, kind, size):
    """Whether an audio or video tag holds frames: not a configuration, an
    end of sequence or video metadata."""
    body = data[at + 11:at + 11 + size]
    if kind == VIDEO:
        return holds_frame(data, at, kind, size)
    if kind != AUDIO or not body:
        return False
    if body[0] >> 4 == 9:
        return packet_type(body, 5) == 1
    return body[0] >> 4 != 10 or (len(body) > 1 and body[1] == 1)


def configures_video(data, at, kind, size):
    """Whether a video tag is a sequence header, which the index lists first."""
    body = data[at + 11:at + 11 + size]
    if kind != VIDEO or not body:
        return False
    if body[0] & 0x80:
        return packet_type(body, 6) in (0, 5)
    return body[0] & 0x0F in (7, 12) and len(body) > 1 and body[1] == 0


# The figures of OUT's own that its first onMetaData gives where SRC's has
# them: each type's tags' headers and bodies (flvmeta's rule).
SIZES = {"datasize": SCRIPT, "videosize": VIDEO, "audiosize": AUDIO}


def is_metadata(data, at, kind):
    return kind == SCRIPT and data[at + 11:at + 24] == b"\x02\x00\x0aonMetaData"


def value_end(body, i):
    """The offset past the AMF0 value at i."""
    kind = body[i]
    i += 1
    if kind == 0:
        return i + 8
    if kind == 1:
        return i + 1
    if kind == 2:
        return i + 2 + int.from_bytes(body[i:i + 2], "big")
    if kind in (3, 8, 16):
        if kind == 8:
            i += 4
        if kind == 16:
            i += 2 + int.from_bytes(body[i:i + 2], "big")
        while True:
            name = int.from_bytes(body[i:i + 2], "big")
            i += 2 + name
            if name == 0 and body[i] == 9:
                return i + 1
            i = value_end(body, i)
    if kind in (5, 6, 13):
        return i
    if kind == 7:
        return i + 2
    if kind == 10:
        count = int.from_bytes(body[i:i + 4], "big")
        i += 4
        for _ in range(count):
            i = value_end(body, i)
        return i
    if kind == 11:
        return i + 10
    if kind in (12, 15):
        return i + 4 + int.from_bytes(body[i:i + 4], "big")
    raise ValueError(f"AMF0 type {kind}")


def properties(body):
    """[(name, bytes of name and value)] of an onMetaData body, those whole
    before its end where it is cut short."""
    i = 13
    i += 5 if body[i] == 8 else 1
    found = []
    while i + 2 <= len(body):
        name = int.from_bytes(body[i:i + 2], "big")
        if name == 0 and body[i + 2:i + 3] == b"\x09":
            break
        start = i
        try:
            i = value_end(body, i + 2 + name)
        except IndexError:
            i = len(body) + 1
        if i > len(body):
            # Cut short inside this property: the whole ones before it.
            break
        found.append((body[start + 2:start + 2 + name].decode("latin1"), body[start:i]))
    return found


def number(value):
    return struct.unpack(">d", value[1:9])[0] if value[:1] == b"\x00" else None


def numbers(value):
    """The numbers of a strict array."""
    count = int.from_bytes(value[1:5], "big")
    return [struct.unpack(">d", value[5 + 9 * k + 1:5 + 9 * k + 9])[0] for k in range(count)]


def index(value):
    """filepositions and times of a keyframes object."""
    found = {}
    for name, item in properties(b"\x00" * 13 + value):
        found[name] = numbers(item[2 + len(name):])
    return found


def check(src, out, cut_from, cut_to, zero):
    problems = []
    first = int.from_bytes(src[5:9], "big") + 4
    if out[:first] != src[:first]:
        problems.append("the header differs")
    from_time = next(t for a, _, _, t in tags(src, first) if a == cut_from)
    end = cut_to if cut_to is not None else len(src)

    def timed(header, time):
        if zero:
            time = max(time - from_time, 0)
        return header[:4] + (time & 0xFFFFFF).to_bytes(3, "big") + bytes([time >> 24]) + header[8:]

    at = first
    meta_at = None
    merged = []
    media = False
    if not any(is_metadata(src, a, k) for a, k, _, _ in tags(src, first) if a < cut_from):
        # None before FROM: a new one right after the header, with no other
        # property.
        meta_at, meta_src = first, b"\x12" + bytes(10) + b"\x02\x00\x0aonMetaData\x08" + bytes(4) + b"\x00\x00\x09"
        if not is_metadata(out, first, out[first]):
            problems.append(f"no onMetaData at {first}")
        at += 15 + int.from_bytes(out[first + 1:first + 4], "big")
    for tag_at, kind, size, time in tags(src, first):
        if tag_at >= cut_from:
            break
        if kind in (AUDIO, VIDEO):
            media = True
        if kind != SCRIPT and not configures(src, tag_at, kind, size):
            continue
        whole = src[tag_at:tag_at + 15 + size]
        if is_metadata(src, tag_at, kind) and meta_at is not None and not media and len(merged) < 64:
            # Before the first audio or video tag: merged into the first.
            merged.append(whole)
            continue
        if is_metadata(src, tag_at, kind) and meta_at is None:
            meta_at = at
            meta_src = whole
            at += 15 + int.from_bytes(out[at + 1:at + 4], "big")
            continue
        want = timed(whole, time if kind == SCRIPT else from_time)
        if out[at:at + len(want)] != want:
            problems.append(f"the tag kept from {tag_at} is not at {at} as it should be")
        at += len(want)
    tail = bytearray(src[cut_from:end])
    if zero:
        for tag_at, _, _, time in tags(src, cut_from, whole=False):
            if tag_at >= end:
                break
            if tag_at + 8 <= end:
                tail[tag_at - cut_from:tag_at - cut_from + 11] = timed(src[tag_at:tag_at + 11], time)[
                    :min(11, end - tag_at)]
    if out[at:] != bytes(tail):
        problems.append(f"OUT from {at} is not FILE's bytes from {cut_from} to {end}")
    if meta_at is not None:
        # Its own time, as a script tag keeps it.
        meta_time = int.from_bytes(meta_src[4:7], "big") | meta_src[7] << 24
        if out[meta_at:meta_at + 11][4:8] != timed(meta_src[:11], meta_time)[4:8]:
            problems.append(f"the onMetaData's timestamp is not {meta_time}, rebased where asked")
        problems += check_metadata(meta_src, out, meta_at, first, merged)
    return problems


def check_metadata(meta_src, out, meta_at, first, merged):
    """OUT's onMetaData at meta_at: the source's properties, and the cut's."""
    problems = []
    size = int.from_bytes(out[meta_at + 1:meta_at + 4], "big")
    body = out[meta_at + 11:meta_at + 11 + size]
    if out[meta_at + 11 + size:meta_at + 15 + size] != (11 + size).to_bytes(4, "big"):
        problems.append("the onMetaData's back-pointer is wrong")
    if body[13] != meta_src[11 + 13]:
        problems.append("the onMetaData changed its kind of value")
    kept = [p for p in properties(meta_src[11:]) if p[0] not in REWRITTEN]
    for other in merged:
        kept += [p for p in properties(other[11:]) if p[0] not in REWRITTEN and p[0] not in dict(kept)]
    got = dict(properties(body))
    written = [p[0] for p in properties(body) if p[0] in REWRITTEN]
    if [p[0] for p in properties(body)][:len(written)] != written:
        problems.append("the onMetaData's properties written are not first")
    # The sizes are OUT's, where they were numbers; the rest as they stood.
    sized = [p[0] for p in kept if p[0] in SIZES and p[1][2 + len(p[0]):][:1] == b"\x00"]
    if [p for p in properties(body) if p[0] not in REWRITTEN and p[0] not in sized] != \
            [p for p in kept if p[0] not in sized] or \
            [p[0] for p in properties(body) if p[0] not in REWRITTEN] != [p[0] for p in kept]:
        problems.append("the onMetaData's other properties differ")
    whole = [(a, k, s, t) for a, k, s, t in tags(out, first) if a + 11 + s <= len(out)]
    listed = starts(out, first)
    keys = [(a, t) for a, k, s, t in whole if a in listed]
    times = [t for a, k, s, t in whole if frames(out, a, k, s)]
    want = {"filesize": len(out)}
    for name in sized:
        want[name] = sum(11 + s for a, k, s, t in whole if k == SIZES[name])
    if times:
        # From the first timestamp to the end of the last frame: each
        # stream's last timestamp and the step from the one before it.
        ends = []
        for kind in (AUDIO, VIDEO):
            last = step = None
            for a, k, s, t in whole:
                if k == kind and frames(out, a, k, s) and (last is None or t > last):
                    step, last = (t - last if last is not None else 0), t
            if last is not None:
                ends.append(last + step)
        want["lasttimestamp"] = max(times) / 1000
        want["duration"] = (max(ends) - min(times)) / 1000
    if not keys:
        # No keyframe: hasKeyframes false, and no index.
        if got.get("hasKeyframes", b"")[2 + len("hasKeyframes"):] != b"\x01\x00" or "keyframes" in got:
            problems.append("an index where there is no keyframe")
    if keys:
        want["lastkeyframelocation"] = keys[-1][0]
        want["lastkeyframetimestamp"] = keys[-1][1] / 1000
        found = index(got["keyframes"][2 + len("keyframes"):]) if "keyframes" in got else {}
        pairs = list(zip(found.get("filepositions", []), found.get("times", [])))
        every = [(a, t / 1000) for a, t in keys]
        # The first entry, which flv.js passes over: the last tag before the
        # first keyframe and after onMetaData, a video configuration tag
        # where there is one; else the first keyframe.
        after = [(a, k, s, t) for a, k, s, t in whole if meta_at + 15 + size <= a < keys[0][0]]
        config = [w for w in after if configures_video(out, *w[:3])]
        lead = [(a, t / 1000) for a, _, _, t in (config or after)[-1:]] or every[:1]
        if pairs[:1] != lead:
            problems.append(f"the index begins {pairs[:1]}, not {lead}")
        pairs = pairs[1:]
        if len(pairs) < len(every) and len(body) <= 262144 and len(pairs) >= 2:
            # Thinned to keep the body within flvkeys's limit: some of the
            # entries, in order, the first and the last among them.
            at_entry = iter(every)
            if pairs[0] != every[0] or pairs[-1] != every[-1] or not all(p in at_entry for p in pairs):
                problems.append("the thinned index is not some of the keyframes, the first and last kept")
        elif pairs != every or len(found.get("filepositions", [])) != len(found.get("times", [])):
            problems.append(f"the index {pairs[:4]}..., not {every[:4]}...")
    for name, value in want.items():
        have = number(got[name][2 + len(name):]) if name in got else None
        if have != value:
            problems.append(f"{name} is {have}, not {value}")
    return problems


def main(args):
    if args[0] == "check":
        given = [a for a in args[1:] if a != "--zero"]
        src, out = open(given[0], "rb").read(), open(given[1], "rb").read()
        problems = check(src, out, int(given[2]), int(given[3]) if len(given) > 3 else None,
                         "--zero" in args)
        for problem in problems:
            print(problem)
        return 1 if problems else 0
    if args[0] == "frames":
        src = open(args[1], "rb").read()
        end = int(args[3]) if len(args) > 3 else len(src)
        first = int.from_bytes(src[5:9], "big") + 4
        print(sum(1 for a, k, s, _ in tags(src, first)
                  if int(args[2]) <= a < end and holds_frame(src, a, k, s)))
        return 0
    if args[0] == "keyframes":
        data = open(args[1], "rb").read()
        first = int.from_bytes(data[5:9], "big") + 4
        listed = starts(data, first)
        for a, _, _, t in tags(data, first):
            if a in listed:
                print(a, t)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
