#!/usr/bin/env python3
"""Writes the seed inputs of every harness into fuzz/corpus/NAME/.

Run it again after changing a seed here; the files it writes are kept in
the repository so that the fuzzers start from the same inputs everywhere.
Inputs a fuzzer found are kept beside them as they came, and stay.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
NOFID = 0xFFFFFFFF

T = dict(Tversion=100, Rversion=101, Tauth=102, Rauth=103, Tattach=104,
         Rattach=105, Rerror=107, Tflush=108, Rflush=109, Twalk=110,
         Rwalk=111, Topen=112, Ropen=113, Tcreate=114, Rcreate=115,
         Tread=116, Rread=117, Twrite=118, Rwrite=119, Tclunk=120,
         Rclunk=121, Tremove=122, Rremove=123, Tstat=124, Rstat=125,
         Twstat=126, Rwstat=127)


def s(text):
    b = text.encode() if isinstance(text, str) else text
    return struct.pack('<H', len(b)) + b


def qid(kind=0, version=0, path=0):
    return struct.pack('<BIQ', kind, version, path)


def msg(kind, tag, body=b''):
    return struct.pack('<IBH', 7 + len(body), T[kind], tag) + body


def stat(name):
    body = (struct.pack('<HI', 0, 0) + qid(0, 0, 7) +
            struct.pack('<IIIQ', 0o644, 0, 0, 12) +
            s(name) + s('user') + s('user') + s(''))
    return struct.pack('<H', len(body)) + body


def version(msize=8192, tag=0xFFFF):
    return msg('Tversion', tag, struct.pack('<I', msize) + s('9P2000'))


def attach(fid=0, tag=1):
    return msg('Tattach', tag, struct.pack('<II', fid, NOFID) + s('user') +
               s(''))


def walk(fid, newfid, names, tag=2):
    body = struct.pack('<IIH', fid, newfid, len(names))
    return msg('Twalk', tag, body + b''.join(s(n) for n in names))


def open_(fid, mode, tag=3):
    return msg('Topen', tag, struct.pack('<IB', fid, mode))


def read(fid, offset=0, count=8000, tag=4):
    return msg('Tread', tag, struct.pack('<IQI', fid, offset, count))


def write(fid, data, offset=0, tag=5):
    b = data.encode()
    return msg('Twrite', tag, struct.pack('<IQI', fid, offset, len(b)) + b)


def clunk(fid, tag=6):
    return msg('Tclunk', tag, struct.pack('<I', fid))


def tstat(fid, tag=7):
    return msg('Tstat', tag, struct.pack('<I', fid))


def start(msize=8192):
    return version(msize) + attach()


def write_file(names, data, fid=1):
    return (walk(0, fid, names) + open_(fid, 0x11) + write(fid, data) +
            clunk(fid))


def read_file(names, fid=2, count=8000):
    return (walk(0, fid, names) + open_(fid, 0) + read(fid, 0, count) +
            read(fid, count, count) + clunk(fid))


FIRST = '20240101T100000'
SECOND = '20240102T110000'
THIRD = '20240103T120000'
FOURTH = '20240104T130000'
NOBLOCK = '20240105T140000'

DISPATCH = {
    'read-index': start() + read_file(['index']),
    'read-dir': start() + walk(0, 1, []) + open_(1, 0) + read(1) +
                read(1, 0, 200) + tstat(1) + walk(0, 2, ['n']) + tstat(2) +
                open_(2, 0) + read(2) + walk(0, 3, ['n', FIRST]) +
                open_(3, 0) + read(3),
    'fields': start() + read_file(['n', FIRST, 'title']) +
              read_file(['n', SECOND, 'keywords']) +
              read_file(['n', SECOND, 'signature']) +
              read_file(['n', FOURTH, 'path']),
    'title': start() + write_file(['n', FIRST, 'title'], 'A new title') +
             read_file(['index']),
    'keywords': start() + write_file(['n', SECOND, 'keywords'], 'x, y,z') +
                write_file(['n', FOURTH, 'signature'], 'sig2'),
    'no-block-title': start() +
                      write_file(['n', NOBLOCK, 'title'], 'Given a block'),
    'delete': start() + write_file(['n', THIRD, 'ctl'], 'd') +
              read_file(['index']),
    'multi-line-title': start() +
                        write_file(['n', SECOND, 'title'],
                                   'Two\n---\nlines') +
                        write_file(['new'], "'A\nB' ==s\nt x"),
    'linked-note': start() +
                   write_file(['n', '20240108T170000', 'title'], 'Through') +
                   write_file(['n', '20240108T170000', 'ctl'], 'd'),
    'rename-ctl': start() + write_file(['n', FIRST, 'ctl'], 'r'),
    'path-outside': start() +
                    write_file(['n', SECOND, 'path'],
                               '@T/outside/20240107T160000--outside.md') +
                    write_file(['n', SECOND, 'title'], 'Outside title') +
                    write_file(['n', SECOND, 'ctl'], 'd'),
    'path-other-note': start() +
                       write_file(['n', THIRD, 'path'],
                                  '@T/notes/20240101T100000--first-note'
                                  '__alpha_beta.org') +
                       write_file(['n', THIRD, 'title'], 'Third over first'),
    'new-and-filter': start() +
                      write_file(['new'], "'A new note' ==s tag1,tag2") +
                      write_file(['ctl'], 'filter title:Second') +
                      read_file(['index']) + write_file(['ctl'], 'filter') +
                      read_file(['index']),
    'backlinks': start() + read_file(['n', FIRST, 'backlinks']) +
                 read_file(['n', SECOND, 'backlinks']),
    'small-msize': start(128) + read_file(['index'], count=8000) +
                   read_file(['n', FIRST, 'path']),
    # Found by fuzzing: a size too small for the replies was agreed to.
    'tiny-msize': start(23) + read_file(['n', FIRST, 'title']) +
                  tstat(0) + walk(0, 1, ['n', FIRST]) + read_file(['index']),
    'errors': start() + walk(0, 1, ['n', 'nope', 'title']) +
              walk(9, 1, ['index']) + read(5) + write(0, 'x') +
              open_(0, 1) + msg('Tflush', 9, struct.pack('<H', 1)) +
              msg('Tremove', 10, struct.pack('<I', 0)) +
              walk(0, 1, ['..', 'index']) + open_(1, 0) + read(1),
}

FCALL = {
    'tversion': version(),
    'rversion': msg('Rversion', 0xFFFF, struct.pack('<I', 8192) +
                    s('9P2000')),
    'tauth': msg('Tauth', 1, struct.pack('<I', 3) + s('user') + s('')),
    'rauth': msg('Rauth', 1, qid(0x80, 1, 2)),
    'tattach': attach(),
    'rattach': msg('Rattach', 1, qid(0x80, 0, 0)),
    'rerror': msg('Rerror', 2, s('file not found')),
    'tflush': msg('Tflush', 3, struct.pack('<H', 2)),
    'rflush': msg('Rflush', 3),
    'twalk': walk(0, 1, ['n', FIRST, 'title']),
    'rwalk': msg('Rwalk', 2, struct.pack('<H', 2) + qid(0x80, 0, 1) +
                 qid(0, 0, 2)),
    'topen': open_(1, 0x11),
    'ropen': msg('Ropen', 3, qid(0, 1, 5) + struct.pack('<I', 8168)),
    'tcreate': msg('Tcreate', 4, struct.pack('<I', 1) + s('x') +
                   struct.pack('<IB', 0o644, 1)),
    'rcreate': msg('Rcreate', 4, qid(0, 0, 9) + struct.pack('<I', 0)),
    'tread': read(1),
    'rread': msg('Rread', 4, struct.pack('<I', 5) + b'hello'),
    'twrite': write(1, 'A new title'),
    'rwrite': msg('Rwrite', 5, struct.pack('<I', 11)),
    'tclunk': clunk(1),
    'rclunk': msg('Rclunk', 6),
    'tremove': msg('Tremove', 7, struct.pack('<I', 1)),
    'rremove': msg('Rremove', 7),
    'tstat': tstat(1),
    'rstat': msg('Rstat', 7, s(stat('title'))),
    'twstat': msg('Twstat', 8, struct.pack('<I', 1) + s(stat('x'))),
    'rwstat': msg('Rwstat', 8),
    'stream': DISPATCH['title'],
}

BLOCKS = {
    'org': "#+title:      First note\n#+date:       [2024-01-01 Mon 10:00]\n"
           "#+filetags:   :alpha:beta:\n#+identifier: 20240101T100000\n\n"
           "* Heading\ntext\n",
    'yaml': "---\ntitle:      Second\ndate:       2024-01-02T11:00:00+00:00\n"
            "tags:       [gamma, delta]\nidentifier: 20240102T110000\n"
            "signature:  sig\n---\n\nBody\n---\nmore\n",
    'toml': "+++\ntitle      = \"Third\"\ndate       = 2024-01-03\n"
            "tags       = [\"a\", \"b\"]\nidentifier = \"20240103T120000\"\n"
            "+++\n\nThird body\n",
    'txt': "title:      Fourth\ndate:       2024-01-04\ntags:       a b\n"
           "identifier: 20240104T130000\n---------------------------\n\n"
           "Plain text\n-----\n",
    'none': "Just text, no block.\n---\nnot a block either\n",
    # Found by fuzzing: an Org note's own keyword lines were dropped by a
    # rewrite; a TOML-style note with rules in its body was read as YAML.
    'org-keyword-lines': "\n#+startup: fold\n#+author: me\n\n* Heading\n",
    'toml-rules': "+++\ntitle      = Third\nidentifier = 20240103T120000\n"
                  "+++\n\nAbove\n---\ntitle: rule\n---\nBelow\n",
}
FORMS = {'org': 0, 'yaml': 1, 'toml': 2, 'txt': 3, 'none': 1,
         'org-keyword-lines': 0, 'toml-rules': 2}


# Found by fuzzing: a tags list left open below its key line took the
# lines an edit added under it (a bracket in a value closed the list), so
# every edit added them again. Form, keys (title, identifier, signature),
# the edit's values, then the content.
OPEN_LISTS = {
    'open-list-toml': (2, '+++\ntags = [\n  "a",\n+++\n\nBody\n'),
    'open-list-yaml': (1, '---\ntags: [ga[mma, delta]\nidentifier: 1\n---\n'),
    'open-list-comment': (2, '+++\ntitle = "T"\ntags = ["a", #b"]\n'
                             'identifier = "x"\n+++\n'),
}
# Also found: emptied tags over "- item" lines took those lines as tags.
EMPTIED_TAGS = {
    'emptied-tags-yaml': '---\ntags: a, b\n- c\nidentifier: 1\n---\n',
}


# Notes as other tools write them, kept byte for byte beside the tests.
OTHER_TOOLS = os.path.join(HERE, '..', 'tests', 'note', 'fixtures',
                           'other-tools')


def other_tools_form(name, content):
    if name.endswith('.org'):
        return 0
    if name.endswith('.txt'):
        return 3
    return 2 if content.lstrip(b'\xef\xbb\xbf').startswith(b'+++') else 1


def block_seeds():
    out = {}
    for name in sorted(os.listdir(OTHER_TOOLS)):
        with open(os.path.join(OTHER_TOOLS, name), 'rb') as f:
            content = f.read()
        values = b'New: title #1\0changed,yes\0' b'20240101T100000\0' b'sig'
        form = other_tools_form(name, content)
        for keys in (1, 2, 15):
            out['other-%s-%d' % (name, keys)] = (bytes([form, keys]) + values +
                                                 b'\0' + content)
    for name, (form, content) in OPEN_LISTS.items():
        values = 'New ] title\0\0' '2024]0101T100000\0' 's]g'
        out[name] = bytes([form, 13]) + (values + '\0' + content).encode()
    for name, content in EMPTIED_TAGS.items():
        out[name] = bytes([1, 2]) + ('\0\0\0\0' + content).encode()
    for name, content in BLOCKS.items():
        values = 'New title\0x,y\0' '20240101T100000\0' 'sig'
        for keys in (1, 15):
            out['%s-%d' % (name, keys)] = (bytes([FORMS[name], keys]) +
                                           (values + '\0' + content).encode())
        if name in ('org', 'yaml', 'toml', 'txt'):
            old = 'Old title\0a,b\020240101T100000\0old'
            out['made-' + name] = (bytes([FORMS[name] | 4, 3]) +
                                   (values + '\0' + old + '\0' +
                                    'The body.\n' + content).encode())
    return out


RESULTS = {
    'one': '20240101T100000 | First note | alpha,beta\n',
    'many': '20240101T100000 | First note | alpha,beta\n'
            '20240102T110000 | Second |\n'
            '20240103T120000 | (untitled) | gamma\n',
    'no-newline': '20240101T100000 | Title with | bar | x',
    'bad': '2024 | short id | \nnot a line\n',
    'empty': '',
    'unicode': '20240101T100000 | Über straße ✓ | ünï,ço\n',
}

FILTER = {
    'title': 'title:Second',
    'tag': 'tag:alpha',
    'date': 'date:2024-01',
    'plain': 'note',
    'regex': '/^Fir.t/',
    'field-regex': 'title:/s[e]c+/',
    'negated': '!tag:beta',
    'quoted': "title:'two words' tag:alpha",
    'double-quoted': 'title:"A note" -x',
    'bad-regex': 'title:/[/',
    'unquoted-space': 'title:two words',
    'note-fields': 'tag:x\0Some Title\0x,y,z\020240102T110000',
}


def put(name, seeds):
    """Writes the seeds into corpus/NAME/; the other files there (inputs
    the fuzzers found, kept as they came) stay."""
    d = os.path.join(HERE, 'corpus', name)
    os.makedirs(d, exist_ok=True)
    for key, data in seeds.items():
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(d, key), 'wb') as f:
            f.write(data)


put('dispatch', DISPATCH)
put('fcall', FCALL)
put('block', block_seeds())
put('results', RESULTS)
put('filter', FILTER)
