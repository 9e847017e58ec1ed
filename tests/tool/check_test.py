"""check on damaged archives: plain check refuses what unpack refuses, and
--deep finds the content damage that only a full parse shows.
Usage: check_test.py OPCDIR [TestClass...]"""
import io
import os
import shutil
import zipfile

import docx

import tooltest
from tooltest import SANITIZED, ToolTestCase, run

CT_NS = 'http://schemas.openxmlformats.org/package/2006/content-types'
RELS_NS = 'http://schemas.openxmlformats.org/package/2006/relationships'
MAIN_TYPE = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml'

CONTENT_TYPES = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Types xmlns="%s">'
                 '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                 '<Default Extension="xml" ContentType="application/xml"/>'
                 '<Default Extension="png" ContentType="image/png"/>'
                 '<Override PartName="/word/document.xml" ContentType="%s"/>'
                 '<Override PartName="/data/thing.dat" ContentType="application/vnd.test+xml"/>'
                 '</Types>' % (CT_NS, MAIN_TYPE)).encode()
RELS = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="%s">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
        'officeDocument" Target="word/document.xml"/></Relationships>' % RELS_NS).encode()
DOCUMENT = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
            b'<w:document xmlns:w="urn:w">\n'
            b'<w:body><w:p><w:r><w:t>Hello, unique words</w:t></w:r></w:p></w:body>\n'
            b'</w:document>\n')

# A clean package; the PNG is no XML, so --deep must leave it alone, and
# /data/thing.dat is XML by its content type only.
BASE = [('[Content_Types].xml', CONTENT_TYPES), ('_rels/.rels', RELS), ('word/document.xml', DOCUMENT),
        ('word/media/image1.png', b'\x89PNG\r\n\x1a\n<not xml'), ('data/thing.dat', b'<thing/>')]


def archive(entries, method=zipfile.ZIP_STORED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w', method) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name), data, method)
    return out.getvalue()


def replaced(name, data):
    return [(n, data if n == name else d) for n, d in BASE]


def added(*entries):
    return BASE + list(entries)


def patch_headers(data, name, field, change):
    """The field ('csize' or 'usize') of entry name changed alike in its local
    and central headers, so that only reading the entry shows it."""
    info = zipfile.ZipFile(io.BytesIO(data)).getinfo(name)
    local = {'csize': 18, 'usize': 22}[field]
    central = {'csize': 20, 'usize': 24}[field]
    old = {'csize': info.compress_size, 'usize': info.file_size}[field]
    out = bytearray(data)
    offsets = [info.header_offset + local]
    pos = data.find(b'PK\x01\x02')
    while pos >= 0:
        length = int.from_bytes(data[pos + 28:pos + 30], 'little')
        if data[pos + 46:pos + 46 + length] == name.encode():
            offsets.append(pos + central)
        pos = data.find(b'PK\x01\x02', pos + 46 + length)
    assert len(offsets) == 2, offsets
    for offset in offsets:
        assert int.from_bytes(out[offset:offset + 4], 'little') == old
        out[offset:offset + 4] = change(old).to_bytes(4, 'little')
    return bytes(out)


def flipped_byte(marker=b'unique words', entries=BASE):
    data = bytearray(archive(entries))
    at = data.find(marker)
    assert at > 0 and data.count(marker) == 1
    data[at] ^= 0x20
    return bytes(data)


# (what, archive bytes, [(entry or part, text)] plain check prints, the same
# that --deep prints besides). Plain check and unpack must agree on each.
CASES = [
    ('a clean package', archive(BASE), [], []),
    ('a flipped byte in a stored entry', flipped_byte(),
     [('entry "word/document.xml"', 'could not read the entry: CRC error')], []),
    # Reported once, and not read again by the rules that parse them.
    ('a flipped byte in the relationships', flipped_byte(b'officeDocument" Target'),
     [('entry "_rels/.rels"', 'could not read the entry: CRC error')], []),
    ('a flipped byte in the content types', flipped_byte(b'vnd.test'),
     [('entry "[Content_Types].xml"', 'could not read the entry: CRC error')], []),
    ('a truncated entry', patch_headers(archive(BASE, zipfile.ZIP_DEFLATED), 'word/document.xml', 'csize',
                                        lambda n: n // 2),
     [('entry "word/document.xml"', 'could not read the entry')], []),
    ('a size that does not match', patch_headers(archive(BASE, zipfile.ZIP_DEFLATED), 'word/document.xml', 'usize',
                                                 lambda n: n - 1),
     [('entry "word/document.xml"', 'holds more bytes than the archive\'s directory says')], []),
    ('a part that is not well-formed',
     archive(replaced('word/document.xml', DOCUMENT.replace(b'</w:t>', b'</w:x>'))), [],
     [('/word/document.xml', 'not well-formed XML: line 3: ')]),
    ('an undeclared namespace prefix',
     archive(replaced('word/document.xml', DOCUMENT.replace(b'<w:body>', b'<v:body>').replace(b'</w:body>',
                                                                                           b'</v:body>'))), [],
     [('/word/document.xml', 'not well-formed XML: line 3: Namespace prefix v')]),
    ('XML by its content type only', archive(replaced('data/thing.dat', b'<thing>')), [],
     [('/data/thing.dat', 'not well-formed XML: line 1: ')]),
    ('an empty XML part', archive(replaced('data/thing.dat', b'')), [],
     [('/data/thing.dat', 'not well-formed XML: line 1: Document is empty')]),
    ('an absolute name', archive(added(('/word/abs.xml', b'<a/>'))),
     [('entry "/word/abs.xml"', 'unpack refuses it: it is an absolute path')], []),
    ('a backslash', archive(added(('word\\back.xml', b'<a/>'))),
     [('entry "word\\back.xml"', 'unpack refuses it: it holds a backslash')], []),
    ('an empty segment', archive(added(('word//gap.xml', b'<a/>'))),
     [('entry "word//gap.xml"', 'unpack refuses it: it has an empty segment')], []),
    ('a name that climbs out', archive(added(('../evil.xml', b'<a/>'))),
     [('entry "../evil.xml"', 'climbs out of the package')], []),
    ('a name both file and folder', archive(added(('word/document.xml/inner.xml', b'<a/>'))),
     [('entry "word/document.xml/inner.xml"', '"word/document.xml" is a file too, so it cannot be a folder')], []),
    ('every refused name, in archive order', archive(added(('z/../up.xml', b'<a/>'), ('/abs.xml', b'<a/>'))),
     [('entry "z/../up.xml"', 'climbs out'), ('entry "/abs.xml"', 'absolute')], []),
    ('a flipped byte in an entry of a refused name', flipped_byte(b'refused', added(('/abs.xml', b'<refused/>'))),
     [('entry "/abs.xml"', 'absolute')], [('//abs.xml', 'could not read the entry: CRC error')]),
    ('damage and a bad name at once', archive(added(('/abs.xml', b'<a/>')) + [('bad.xml', b'<a>')]),
     [('entry "/abs.xml"', 'absolute')], [('/bad.xml', 'not well-formed XML: line 1: ')]),
]


class CheckArchives(ToolTestCase):
    def lines(self, *args):
        """check's report: its lines, the status matching them, nothing on
        standard error."""
        r = run('check', *args)
        self.assertEqual(r.stderr, b'', args)
        lines = r.stdout.decode('utf-8', 'replace').splitlines()
        self.assertEqual(r.returncode, 1 if lines else 0, (args, lines))
        return lines

    def assert_lines(self, lines, expected):
        self.assertEqual(len(lines), len(expected), lines)
        for line, (label, text) in zip(lines, expected):
            self.assertTrue(line.startswith(label + ': '), (line, label))
            self.assertIn(text, line)

    def test_plain_check_and_unpack_agree_and_deep_sees_the_content(self):
        file = self.path('case.docx')
        for what, data, plain, deep in CASES:
            with self.subTest(what=what):
                with open(file, 'wb') as f:
                    f.write(data)
                lines = self.lines(file)
                self.assert_lines(lines, plain)
                self.assertFalse(any('hidden' in line for line in lines), lines)
                deep_lines = self.lines('--deep', file)
                self.assert_lines(deep_lines, plain + deep)

                target = self.path('case')
                unpacked = run('unpack', '--no-sync', file, target)
                self.assertEqual(unpacked.returncode == 0, not plain, (unpacked.stderr, lines))
                if plain:
                    # The first line names what unpack names, in its words.
                    message = unpacked.stderr.decode('utf-8', 'replace').strip()
                    label, reason = plain[0][0], lines[0][len(plain[0][0]) + 2:]
                    self.assertIn(': ' + label + ': ', message)
                    reason = reason.replace('unpack refuses it: ', 'refused: ').split(' (')[0]
                    self.assertIn(reason, message)
                    self.assertFalse(os.path.exists(target))
                else:
                    # What --deep sees in the archive it sees in the folder too.
                    self.assertEqual(self.lines(target), [])
                    self.assert_lines(self.lines('--deep', target), deep)
                    shutil.rmtree(target)
                with open(file, 'rb') as f:
                    self.assertEqual(f.read(), data, 'check changed the archive')

    def test_deep_does_not_repeat_what_plain_check_parses(self):
        file = self.path('rels.docx')
        with open(file, 'wb') as f:
            f.write(archive(replaced('_rels/.rels', RELS[:-5])))
        expected = [('/_rels/.rels', 'not well-formed XML: line 2: ')]
        self.assert_lines(self.lines(file), expected)
        self.assert_lines(self.lines('--deep', file), expected)

    def test_standard_input_is_checked_as_a_file_is(self):
        r = run('check', '--deep', '-', stdin=flipped_byte())
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout.decode().splitlines(),
                         ['entry "word/document.xml": could not read the entry: CRC error'])

    def test_a_document_made_by_python_docx_passes_both(self):
        made = self.path('made.docx')
        document = docx.Document()
        document.add_paragraph('A paragraph, checked deeply.')
        document.save(made)
        self.assertEqual(self.lines(made), [])
        self.assertEqual(self.lines('--deep', made), [])
        self.ok('unpack', '--no-sync', made, self.path('made'))
        self.assertEqual(self.lines('--deep', self.path('made')), [])


def sharing_one_block(copies, size=4 << 20):
    """An archive whose entries p0.bin ... all point at one deflated block of
    size zeros: a few kilobytes that would unpack into copies * size bytes."""
    import struct
    import zlib
    out = bytearray()
    central = bytearray()

    def local(name, data, method, crc, usize):
        offset = len(out)
        out.extend(struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0x21, crc, len(data), usize,
                               len(name), 0))
        out.extend(name)
        out.extend(data)
        return offset

    def record(name, method, crc, csize, usize, offset):
        central.extend(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, method, 0, 0x21, crc, csize, usize,
                                   len(name), 0, 0, 0, 0, 0, offset))
        central.extend(name)

    ct_offset = local(b'[Content_Types].xml', CONTENT_TYPES, 0, zlib.crc32(CONTENT_TYPES), len(CONTENT_TYPES))
    record(b'[Content_Types].xml', 0, zlib.crc32(CONTENT_TYPES), len(CONTENT_TYPES), len(CONTENT_TYPES), ct_offset)
    zeros = bytes(size)
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = packer.compress(zeros) + packer.flush()
    crc = zlib.crc32(zeros)
    offset = local(b'p0.bin', block, 8, crc, size)
    for i in range(copies):
        record(b'p%d.bin' % i, 8, crc, len(block), size, offset)
    start = len(out)
    out.extend(central)
    out.extend(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, copies + 1, copies + 1, len(central), start, 0))
    return bytes(out)


class OverlappingEntries(ToolTestCase):
    def test_entries_sharing_their_data_are_refused_before_anything_is_written(self):
        bomb = self.path('bomb.docx')
        with open(bomb, 'wb') as f:
            f.write(sharing_one_block(40))
        self.assertLess(os.path.getsize(bomb), 64 << 10)
        line = self.fails(1, 'unpack', bomb, self.path('out'), names=['p'])
        self.assertIn('overlaps that of entries before it', line)
        self.assertFalse(os.path.lexists(self.path('out')))
        self.assertEqual(self.leftovers(), [])
        r = run('check', bomb)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b'overlaps that of entries before it', r.stdout + r.stderr)
        # One such entry alone is an ordinary, very compressible part.
        alone = self.path('alone.docx')
        with open(alone, 'wb') as f:
            f.write(sharing_one_block(1))
        self.ok('unpack', alone, self.path('one'))
        self.assertEqual(os.path.getsize(self.path('one', 'p0.bin')), 4 << 20)


def expanding(path, entries):
    """An archive of deflated entries (name, period, size): each holds size
    bytes repeating period, compressed once a 1 MiB block and repeated, so
    that a gigabyte costs no more than a second to make."""
    import zlib
    block = 1 << 20
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', CONTENT_TYPES)
        for name, period, size in entries:
            assert size % block == 0 and block % len(period) == 0
            data = period * (block // len(period))
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            # Byte-aligned, and the window before each copy holds the same
            # period, so the copies decode to the same bytes.
            piece = packer.compress(data) + packer.flush(zlib.Z_SYNC_FLUSH)
            crc = 0
            for _ in range(size // block):
                crc = zlib.crc32(data, crc)
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_STORED
            z.writestr(info, b'')
            entry = z.infolist()[-1]
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.CRC, entry.file_size = crc, size
            compressed = piece * (size // block) + packer.flush()
            entry.compress_size = len(compressed)
            z.fp.seek(entry.header_offset)
            z.fp.write(entry.FileHeader(zip64=size >= 1 << 32))
            z.fp.write(compressed)
            z.start_dir = z.fp.tell()


def address_limited(limit):
    """Runs opcdir with an address space of limit bytes, so that a command
    that held what an archive expands into ends there, not the machine."""
    def run_limited(*args):
        def lower():
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        return run(*args, preexec_fn=None if SANITIZED else lower)
    return run_limited


class ExpandingArchives(ToolTestCase):
    """Archives that expand beyond what real documents do (those the tests
    make expand at most 35 times) are refused by every command that reads
    them, naming the entry, in little memory."""

    def test_refused_by_every_command_that_reads_them(self):
        if SANITIZED:
            print('the address-space limit is left out under the sanitizers, which reserve terabytes')
        run_limited = address_limited(512 << 20)
        cases = {
            # A megabyte that holds a gigabyte of one empty element.
            'one entry': ([('word/document.xml', b'<b/>', 1 << 30)], 'word/document.xml', 'would expand from'),
            # Entries each small enough to pass, together far too large.
            'entries together': ([('p%d.bin' % i, b'\0', 8 << 20) for i in range(8)], 'p',
                                 'in all its entries'),
        }
        for case, (entries, named, words) in cases.items():
            bomb = self.path(case.replace(' ', '') + '.docx')
            expanding(bomb, entries)
            self.assertLess(os.path.getsize(bomb), 2 << 20)
            commands = {'unpack': (['unpack', bomb, self.path('out')], 1),
                        'check': (['check', bomb], 1),
                        'cat': (['cat', bomb, '/' + entries[0][0]], 1),
                        'diff': (['diff', bomb, bomb], 2),
                        # git stops at a converter that fails: one line instead.
                        'textconv': (['textconv', bomb], 0)}
            for command, (args, status) in commands.items():
                with self.subTest(case=case, command=command):
                    r = run_limited(*args)
                    # check lists its problems on standard output.
                    lines = (r.stdout if command == 'check' else r.stderr).decode('utf-8', 'replace').splitlines()
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn('entry "' + named, lines[0])
                    self.assertIn(words, lines[0])
                    self.assertIn('more than 256 times', lines[0])
                    if command == 'textconv':
                        self.assertRegex(r.stdout, rb'^== \d+ bytes, cannot be shown as text: entry "[^\n]*\n$')
            self.assertFalse(os.path.lexists(self.path('out')))
            self.assertEqual(self.leftovers(), [])


if __name__ == '__main__':
    tooltest.main()
