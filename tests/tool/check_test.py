"""check on damaged archives: plain check refuses what unpack refuses, and
--deep finds the content damage that only a full parse shows.
Usage: check_test.py OPCDIR [TestClass...]"""
import io
import os
import shutil
import subprocess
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


REL_TYPE = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
SML = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
PML = 'http://schemas.openxmlformats.org/presentationml/2006/main'
R_NS = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
OFFICE = 'application/vnd.openxmlformats-officedocument.'


def relationships(*rels):
    return ('<Relationships xmlns="%s">%s</Relationships>' % (RELS_NS, ''.join(
        '<Relationship Id="%s" Type="%s%s" Target="%s"/>' % (i, REL_TYPE, t, target) for i, t, target in rels))).encode()


def content_types(overrides):
    return ('<Types xmlns="%s"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
            'relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>%s</Types>' % (CT_NS, ''.join(
                '<Override PartName="%s" ContentType="%s%s"/>' % (name, OFFICE, t) for name, t in overrides))).encode()


def cell(ref, value, string=False, style=None):
    return '<c r="%s"%s%s><v>%s</v></c>' % (ref, ' t="s"' if string else '', ' s="%s"' % style if style else '', value)


def sheet(*rows):
    return ('<worksheet xmlns="%s"><sheetData>%s</sheetData></worksheet>' % (SML, ''.join(rows))).encode()


# A workbook of two sheets: three shared strings, two cell formats (and one
# cell style format, which cells do not point at).
WORKBOOK = {
    '[Content_Types].xml': content_types([
        ('/xl/workbook.xml', 'spreadsheetml.sheet.main+xml'), ('/xl/worksheets/sheet1.xml', 'spreadsheetml.worksheet+xml'),
        ('/xl/worksheets/sheet2.xml', 'spreadsheetml.worksheet+xml'),
        ('/xl/sharedStrings.xml', 'spreadsheetml.sharedStrings+xml'), ('/xl/styles.xml', 'spreadsheetml.styles+xml')]),
    '_rels/.rels': relationships(('rId1', 'officeDocument', 'xl/workbook.xml')),
    'xl/workbook.xml': ('<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="Sales" sheetId="1" r:id="rId1"/>'
                        '<sheet name="Notes" sheetId="2" r:id="rId2"/></sheets></workbook>' % (SML, R_NS)).encode(),
    'xl/_rels/workbook.xml.rels': relationships(
        ('rId1', 'worksheet', 'worksheets/sheet1.xml'), ('rId2', 'worksheet', '/xl/worksheets/sheet2.xml'),
        ('rId3', 'sharedStrings', 'sharedStrings.xml'), ('rId4', 'styles', 'styles.xml')),
    'xl/sharedStrings.xml': ('<sst xmlns="%s" count="3" uniqueCount="3"><si><t>north</t></si><si><t>south</t></si>'
                             '<si><r><t>east</t></r><phoneticPr fontId="0"/></si></sst>' % SML).encode(),
    'xl/styles.xml': ('<styleSheet xmlns="%s"><cellStyleXfs count="1"><xf numFmtId="0"/></cellStyleXfs>'
                      '<cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>' % SML).encode(),
    'xl/worksheets/sheet1.xml': sheet('<row r="1">%s%s</row>' % (cell('A1', 0, True), cell('B1', 45000, style=1)),
                                      '<row r="2" s="1" customFormat="1">%s</row>' % cell('A2', 2, True)),
    'xl/worksheets/sheet2.xml': sheet('<row r="1">%s</row>' % cell('A1', 1, True)),
}

# Two slides.
PRESENTATION = {
    '[Content_Types].xml': content_types([
        ('/ppt/presentation.xml', 'presentationml.presentation.main+xml'),
        ('/ppt/slides/slide1.xml', 'presentationml.slide+xml'), ('/ppt/slides/slide2.xml', 'presentationml.slide+xml')]),
    '_rels/.rels': relationships(('rId1', 'officeDocument', 'ppt/presentation.xml')),
    'ppt/presentation.xml': ('<p:presentation xmlns:p="%s" xmlns:r="%s"><p:sldIdLst><p:sldId id="256" r:id="rId2"/>'
                             '<p:sldId id="257" r:id="rId3"/></p:sldIdLst></p:presentation>' % (PML, R_NS)).encode(),
    'ppt/_rels/presentation.xml.rels': relationships(('rId2', 'slide', 'slides/slide1.xml'),
                                                     ('rId3', 'slide', 'slides/slide2.xml')),
    'ppt/slides/slide1.xml': ('<p:sld xmlns:p="%s"/>' % PML).encode(),
    'ppt/slides/slide2.xml': ('<p:sld xmlns:p="%s"/>' % PML).encode(),
}


def edited(parts, changes):
    """parts with each part named in changes replaced by its function of the
    part's bytes, or dropped where that is None."""
    assert set(changes) <= set(parts), changes
    out = {}
    for name, data in parts.items():
        if name in changes:
            if changes[name] is None:
                continue
            data = changes[name](data)
        out[name] = data
    return out


def swap(old, new):
    def change(data):
        assert data.count(old) == 1, (old, data)
        return data.replace(old, new)
    return change


SHEET1 = 'xl/worksheets/sheet1.xml'
SS_NAME = '/xl/sharedStrings.xml'
SS_TYPE = OFFICE + 'spreadsheetml.sharedStrings+xml'

# (what, parts, [(part, the line's text after "PART: ")] --deep prints, of
# which those marked plain plain check prints too).
REFERENCE_CASES = [
    ('a clean workbook', WORKBOOK, []),
    ('a shared string one past the last', edited(WORKBOOK, {SHEET1: swap(b'<v>2</v>', b'<v>3</v>')}),
     [('/xl/worksheets/sheet1.xml', 'sheet "Sales": 1 cell points past the shared strings (%s holds 3 shared '
                                    'strings): A2 (3)' % SS_NAME)]),
    ('a shared-string index that is no number', edited(WORKBOOK, {SHEET1: swap(b'<v>2</v>', b'<v>two</v>')}),
     [('/xl/worksheets/sheet1.xml', 'sheet "Sales": 1 cell points past the shared strings (%s holds 3 shared '
                                    'strings): A2 (two)' % SS_NAME)]),
    ('many cells past the shared strings', edited(WORKBOOK, {'xl/worksheets/sheet2.xml': lambda d: sheet(
        '<row r="1">%s</row>' % ''.join(cell('A%d' % i, 10 + i, True) for i in range(1, 8)))}),
     [('/xl/worksheets/sheet2.xml', 'sheet "Notes": 7 cells point past the shared strings (%s holds 3 shared '
                                    'strings): A1 (11), A2 (12), A3 (13), A4 (14), A5 (15) and 2 more' % SS_NAME)]),
    ('a cell format and a row format past the last',
     edited(WORKBOOK, {SHEET1: lambda d: d.replace(b's="1"', b's="2"')}),
     [('/xl/worksheets/sheet1.xml', 'sheet "Sales": 2 cells point past the cell formats (/xl/styles.xml holds 2 '
                                    'cell formats): B1 (2), row 2 (2)')]),
    ('a shared-string cell without a value', edited(WORKBOOK, {SHEET1: swap(b'<v>2</v>', b'')}), []),
    ('a row format that does not apply', edited(WORKBOOK, {SHEET1: swap(b' customFormat="1"', b'')}), []),
    ('the Override of the shared strings lost',
     edited(WORKBOOK, {'[Content_Types].xml': swap(
         ('<Override PartName="%s" ContentType="%s"/>' % (SS_NAME, SS_TYPE)).encode(), b'')}),
     [(SS_NAME, 'reached as the sharedStrings part of /xl/workbook.xml (relationship "rId3") but its content type '
                'is application/xml, not %s: readers that look for it by its type do not find it' % SS_TYPE)]),
    ('the shared strings gone', edited(WORKBOOK, {'xl/sharedStrings.xml': None}),
     [('/xl/_rels/workbook.xml.rels', 'relationship "rId3": the target %s is not a part' % SS_NAME, 'plain'),
      ('/xl/worksheets/sheet1.xml', 'sheet "Sales": 2 cells point past the shared strings (the workbook has no '
                                    'shared-strings part): A1 (0), A2 (2)'),
      ('/xl/worksheets/sheet2.xml', 'sheet "Notes": 1 cell points past the shared strings (the workbook has no '
                                    'shared-strings part): A1 (1)')]),
    ('two sheets of one sheetId', edited(WORKBOOK, {'xl/workbook.xml': swap(b'sheetId="2"', b'sheetId="1"')}),
     [('/xl/workbook.xml', 'sheet "Notes" has the sheetId 1 of sheet "Sales"')]),
    ('two sheets of one name', edited(WORKBOOK, {'xl/workbook.xml': swap(b'"Notes"', b'"SALES"')}),
     [('/xl/workbook.xml', 'sheet "SALES" has the name of sheet "Sales" (sheet names ignore letter case)')]),
    ('a sheet of no relationship', edited(WORKBOOK, {'xl/workbook.xml': swap(b'r:id="rId2"', b'r:id="rId9"')}),
     [('/xl/workbook.xml', 'sheet "Notes": its r:id "rId9" is no relationship of /xl/workbook.xml')]),
    ('a clean presentation', PRESENTATION, []),
    ('two slides of one sldId', edited(PRESENTATION, {'ppt/presentation.xml': swap(b'id="257"', b'id="256"')}),
     [('/ppt/presentation.xml', 'slide 2 has the sldId 256 of slide 1')]),
    ('one slide listed twice', edited(PRESENTATION, {'ppt/presentation.xml': swap(b'r:id="rId3"', b'r:id="rId2"')}),
     [('/ppt/presentation.xml', 'slide 2 is slide 1 again (r:id "rId2")')]),
    ('a slide of no relationship', edited(PRESENTATION, {'ppt/presentation.xml': swap(b'r:id="rId3"', b'r:id="rId7"')}),
     [('/ppt/presentation.xml', 'slide 2: its r:id "rId7" is no relationship of /ppt/presentation.xml')]),
    ('a slide under another content type', edited(PRESENTATION, {'[Content_Types].xml': swap(
        b'slides/slide2.xml" ContentType="%spresentationml.slide+xml' % OFFICE.encode(),
        b'slides/slide2.xml" ContentType="%spresentationml.slideLayout+xml' % OFFICE.encode())}),
     [('/ppt/slides/slide2.xml', 'reached as the slide part of /ppt/presentation.xml (relationship "rId3") but its '
                                 'content type is %spresentationml.slideLayout+xml, not %spresentationml.slide+xml: '
                                 'readers that look for it by its type do not find it' % (OFFICE, OFFICE))]),
]


class BrokenReferences(ToolTestCase):
    def lines(self, *args):
        r = run('check', *args)
        self.assertEqual(r.stderr, b'', args)
        lines = r.stdout.decode('utf-8', 'replace').splitlines()
        self.assertEqual(r.returncode, 1 if lines else 0, (args, lines))
        return lines

    def test_deep_check_finds_what_points_nowhere_and_plain_check_does_not_look(self):
        for what, parts, expected in REFERENCE_CASES:
            with self.subTest(what=what):
                file = self.path('case.zip')
                with open(file, 'wb') as f:
                    f.write(archive(list(parts.items())))
                deep = ['%s: %s' % e[:2] for e in expected]
                self.assertEqual([line.replace('line 1: ', '') for line in self.lines('--deep', file)], deep)
                plain = ['%s: %s' % e[:2] for e in expected if e[2:] == ('plain',)]
                self.assertEqual([line.replace('line 1: ', '') for line in self.lines(file)], plain)
        # A folder is checked as its archive is.
        folder = self.path('folder')
        self.ok('unpack', '--no-sync', file, folder)
        self.assertEqual(self.lines('--deep', folder), self.lines('--deep', file))

    def test_workbooks_that_openpyxl_and_libreoffice_write_pass(self):
        import openpyxl
        made = self.path('made.xlsx')
        workbook = openpyxl.Workbook()
        first = workbook.active
        first.title = 'Sales'
        for row in range(1, 30):
            first.cell(row=row, column=1, value='Note %d' % row)
            first.cell(row=row, column=2, value=row * 1.5).number_format = '0.00'
        workbook.create_sheet('Other')['A1'] = 'x'
        workbook.save(made)
        self.assertEqual(self.lines('--deep', made), [])
        soffice = shutil.which('soffice')
        if not soffice:
            self.skipTest('LibreOffice (soffice) is not installed: its workbooks are not checked')
        out = self.path('lo')
        r = subprocess.run([soffice, '-env:UserInstallation=file://' + self.path('profile'), '--headless',
                            '--convert-to', 'xlsx:Calc MS Excel 2007 XML', '--outdir', out, made],
                           capture_output=True, timeout=110)
        resaved = os.path.join(out, 'made.xlsx')
        self.assertTrue(os.path.exists(resaved), r.stderr)
        # LibreOffice writes shared strings and styles: there is something to point into.
        names = zipfile.ZipFile(resaved).namelist()
        self.assertIn('xl/sharedStrings.xml', names)
        self.assertEqual(self.lines('--deep', resaved), [])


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
