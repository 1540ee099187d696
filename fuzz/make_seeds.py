#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, made from the tests' own fixtures.

For each target: the string literals of its parser's test files (raw strings and
ordinary ones, adjacent pieces joined), the data files the parser reads, and for the
binary codecs the frames built from those texts. Each seed goes to OUT/<target>/ under
the hash of its bytes; a target whose inputs start with a selector byte gets one copy
per selector. Nothing is fetched; the same tree always gives the same corpora.

Usage: make_seeds.py --root TREE --out DIR [TARGET...]
"""
import argparse
import gzip
import hashlib
import pathlib
import re
import shutil
import struct
import sys

MAX_SEED = 64 * 1024
MAX_SEEDS = 400

RAW = re.compile(r'R"([^()\\ \t\n]{0,16})\((.*?)\)\1"', re.S)
PLAIN = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {'n': b'\n', 'r': b'\r', 't': b'\t', '0': b'\0', '\\': b'\\', '"': b'"', "'": b"'", '?': b'?',
           'a': b'\a', 'b': b'\b', 'f': b'\f', 'v': b'\v'}


def unescape(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != '\\' or i + 1 == len(body):
            out += c.encode()
            i += 1
            continue
        n = body[i + 1]
        if n == 'x':
            m = re.match(r'[0-9a-fA-F]{1,2}', body[i + 2:])
            out.append(int(m.group(0), 16) if m else 0)
            i += 2 + (len(m.group(0)) if m else 0)
        elif n in '01234567':
            m = re.match(r'[0-7]{1,3}', body[i + 1:])
            out.append(int(m.group(0), 8) & 0xff)
            i += 1 + len(m.group(0))
        elif n == 'u':
            out += chr(int(body[i + 2:i + 6], 16)).encode()
            i += 6
        else:
            out += ESCAPES.get(n, n.encode())
            i += 2
    return bytes(out)


def literals(path):
    """The string literals of a C++ file; adjacent ones are joined as the compiler does."""
    text = path.read_text(errors='replace')
    text = re.sub(r'^\s*#\s*include.*$', '', text, flags=re.M)
    text = re.sub(r'^\s*//.*$', '', text, flags=re.M)
    pieces = []  # (start, end, bytes)
    for m in RAW.finditer(text):
        pieces.append((m.start(), m.end(), m.group(2).encode()))
    taken = [(s, e) for s, e, _ in pieces]
    for m in PLAIN.finditer(text):
        if any(s <= m.start() < e for s, e in taken):
            continue
        if m.start() > 0 and text[m.start() - 1] in "'R":
            continue
        pieces.append((m.start(), m.end(), unescape(m.group(1))))
    pieces.sort()
    joined = []
    for start, end, data in pieces:
        if joined and text[joined[-1][1]:start].strip() == '':
            joined[-1] = (joined[-1][0], end, joined[-1][2] + data)
        else:
            joined.append((start, end, data))
    return [data for _, _, data in joined]


def files(root, patterns):
    for pattern in patterns:
        yield from sorted(root.glob(pattern))


def texts(root, tests, data=(), keep=lambda b: True):
    seen = []
    for path in files(root, data):
        seen.append(path.read_bytes())
    for path in files(root, tests):
        seen.extend(b for b in literals(path) if keep(b))
    return seen


def looks_json(b):
    s = b.strip()
    return len(s) >= 2 and s[:1] in (b'{', b'[')


def frame(payload):
    return struct.pack('<I', len(payload)) + payload


def volcano_frames(jsons):
    out = []
    for j in jsons:
        z = gzip.compress(j, mtime=0)
        out.append(bytes([0]) + bytes([0x11, 0x91, 0x11, 0x00]) + struct.pack('>iI', 1, len(z)) + z)
        out.append(bytes([0]) + bytes([0x11, 0x93, 0x10, 0x00]) + struct.pack('>iI', -2, len(j)) + j)
        msg = b'server busy'
        out.append(bytes([0]) + bytes([0x11, 0xF0, 0x10, 0x00]) + struct.pack('>II', 45000001, len(msg)) + msg)
        out.append(bytes([1]) + z)
        out.append(bytes([3]) + j)
    return out


def with_selectors(seeds, selectors):
    return [bytes([s]) + b for b in seeds for s in selectors]


def multipart(parts):
    body = b''
    for name, content in parts:
        body += b'--XyZ\r\nContent-Disposition: form-data; name="' + name + b'"'
        if name != b'data':
            body += b'; filename="f' + name + b'.bin"\r\nContent-Type: application/octet-stream'
        body += b'\r\n\r\n' + content + b'\r\n'
    return body + b'--XyZ--\r\n'


def targets(root):
    protocol = ['agents/protocol/tests/*.cpp', 'agents/core/tests/daemon_test.cpp']
    envelopes = texts(root, protocol + ['agents/apps/hook-bridge/tests/*.cpp'], keep=looks_json)
    hook_json = texts(root, ['agents/apps/hook-bridge/tests/*.cpp'], keep=looks_json)
    router = texts(root, ['src/local_api/tests/router_test.cpp'])
    queries = [b for b in router if b'=' in b]
    router_seeds = (with_selectors([b for b in router if looks_json(b)], [0, 1]) +
                    with_selectors([b'/agentSessions/listRecent?' + q + b'\n{"a":1}' for q in queries[:40]], [3, 0x83]) +
                    [bytes([2]) + multipart([(b'data', b'{"json":{"f":null},"maps":[["f"]]}'), (b'0', b'hi')])] +
                    [bytes([4]) + b'multipart/form-data; boundary=XyZ\n' +
                     multipart([(b'data', b'{"json":1}'), (b'0', b'x')])])
    stream = texts(root, ['voice/kivo_llm/tests/stream_test.cpp', 'voice/kivo_llm/tests/client_test.cpp'],
                   keep=lambda b: b'data:' in b or looks_json(b))
    usage = texts(root, ['agents/core/tests/usage_*_test.cpp'], keep=looks_json)
    usage_lines = [b if b.endswith(b'\n') else b + b'\n' for b in usage]
    return {
        'hook_frame': [frame(b) for b in envelopes] + [frame(a) + frame(b) for a, b in zip(envelopes, envelopes[1:])][:50],
        'bridge_stdin': with_selectors(hook_json or [b'{}'], [2, 3, 8, 11, 12]),
        'json_codec': with_selectors(texts(root, ['base/json/tests/*.cpp'] + protocol, keep=looks_json),
                                     [0, 1, 2, 3, 4, 5]),
        'url': with_selectors(texts(root, ['base/core/tests/url_test.cpp']), [0, 1, 2, 3]),
        'dotenv': texts(root, ['base/core/tests/dotenv_test.cpp'], keep=lambda b: b'=' in b),
        'volcano_frame': volcano_frames(texts(root, ['voice/kivo_voice_provider/tests/asr_protocol_test.cpp',
                                                      'voice/kivo_voice_provider/tests/ws_asr_test.cpp'],
                                              keep=looks_json)),
        'xai_event': texts(root, ['voice/kivo_voice_provider/tests/xai_test.cpp'], keep=looks_json),
        'dashscope_event': texts(root, ['voice/kivo_voice_provider/tests/alibaba_test.cpp'], keep=looks_json),
        'ws_proxy': with_selectors(texts(root, ['voice/kivo_voice_provider/tests/ws_connect_test.cpp',
                                                 'voice/kivo_voice_provider/tests/network_test.cpp'],
                                          keep=lambda b: b':' in b), [0, 1]),
        'qwen_event': texts(root, ['voice/kivo_voice_provider/tests/qwen_asr_realtime_test.cpp'], keep=looks_json),
        'llm_stream': with_selectors(stream, [0, 1, 2]) + [bytes([0, 7]) + b''.join(stream[:8])],
        'router_rpc': router_seeds,
        'nested_query': queries,
        'delivery_profile_yaml': texts(root, ['src/delivery/tests/delivery_profile_test.cpp'],
                                       data=['src/delivery/delivery_profile_catalog.yaml'],
                                       keep=lambda b: b':' in b),
        'scenario_yaml': texts(root, ['src/polish/tests/catalog_test.cpp', 'src/polish/tests/templates_test.cpp'],
                               data=['src/polish/data/voice_polish_scenarios.yaml'], keep=lambda b: b':' in b),
        'template_engine': texts(root, ['src/polish/tests/template_engine_test.cpp'],
                                 keep=lambda b: b'{{' in b or b'{%' in b or b'{#' in b),
        'usage_log': with_selectors(usage_lines + [b''.join(usage_lines[:6])], [0, 1]),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True, type=pathlib.Path)
    parser.add_argument('--out', required=True, type=pathlib.Path)
    parser.add_argument('names', nargs='*')
    args = parser.parse_args()
    corpora = targets(args.root)
    for name in args.names or corpora:
        if name not in corpora:
            sys.exit(f'make_seeds: no target {name}')
        seeds = [s for s in corpora[name] if len(s) <= MAX_SEED]
        if not seeds:
            sys.exit(f'make_seeds: no seed for {name}')
        folder = args.out / name
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        unique = {hashlib.sha1(s).hexdigest(): s for s in seeds}
        for digest, seed in sorted(unique.items())[:MAX_SEEDS]:
            (folder / digest).write_bytes(seed)
        print(f'{name}: {min(len(unique), MAX_SEEDS)} seeds')


if __name__ == '__main__':
    main()
