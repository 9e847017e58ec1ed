"""What a reviewer reads: textconv --text on a document made by python-docx,
a workbook made by openpyxl and a presentation written by hand, and diff's
--name-only, --stat and --ignore on two versions of a document.
Usage: textview_test.py OPCDIR [TestClass...]"""
import re
import struct
import zipfile
import zlib

import docx
import openpyxl
from docx.shared import Inches

import tooltest
from tooltest import ToolTestCase, run

W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
A = 'http://schemas.openxmlformats.org/drawingml/2006/main'
P = 'http://schemas.openxmlformats.org/presentationml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
RELS = 'http://schemas.openxmlformats.org/package/2006/relationships'
CT = 'http://schemas.openxmlformats.org/package/2006/content-types'


def png():
    """A valid 1x1 picture, which python-docx measures."""
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(b'\x00\xff\x00\x00')) + chunk(b'IEND', b''))


def rewrite_zip(path, edits):
    """Rewrites the archive at path: edits maps an entry name to a function of
    its bytes (None when absent) giving the new bytes."""
    with zipfile.ZipFile(path) as z:
        entries = {name: z.read(name) for name in z.namelist()}
    for name, edit in edits.items():
        entries[name] = edit(entries.get(name))
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)


def sub_once(pattern, replacement, data):
    out, count = re.subn(pattern, replacement, data)
    assert count == 1, (pattern, data)
    return out


def relationship(rid, kind, target):
    return ('<Relationship Id="%s" Type="%s/%s" Target="%s"/>' % (rid, R, kind, target)).encode()


def xml(text):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' + text).encode()


FOOTNOTES = xml('<w:footnotes xmlns:w="%s">'
                '<w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>'
                '<w:footnote w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/></w:r>'
                '</w:p></w:footnote>'
                '<w:footnote w:id="1"><w:p><w:r><w:footnoteRef/></w:r><w:r><w:t>The footnote text.</w:t></w:r></w:p>'
                '</w:footnote></w:footnotes>' % W)
COMMENTS = xml('<w:comments xmlns:w="%s"><w:comment w:id="0" w:author="Reviewer"><w:p><w:r><w:annotationRef/></w:r>'
               '<w:r><w:t>The comment text.</w:t></w:r></w:p></w:comment></w:comments>' % W)


def make_document(path, picture):
    """A document with paragraphs, a 2x2 table, a picture and a header, to
    which a footnote and a comment are added by hand (python-docx writes
    neither)."""
    document = docx.Document()
    document.add_paragraph('First paragraph.')
    runs = document.add_paragraph('Two runs')
    runs.add_run('\tjoined.')
    runs.paragraph_format.tab_stops.add_tab_stop(Inches(2))  # a <w:tab> that is no tab character
    table = document.add_table(rows=2, cols=2)
    for row, column, text in ((0, 0, 'a1'), (0, 1, 'b1'), (1, 0, 'a2'), (1, 1, 'b2')):
        table.cell(row, column).text = text
    document.add_picture(picture, width=Inches(1))
    notes = document.add_paragraph('A note follows')
    notes.add_run(' and a comment.')
    document.sections[0].header.paragraphs[0].text = 'The header'
    document.save(path)
    rewrite_zip(path, {
        'word/document.xml': lambda data: sub_once(
            rb'(<w:t>A note follows</w:t></w:r>)(<w:r><w:t xml:space="preserve"> and a comment.</w:t></w:r>)',
            rb'\1<w:r><w:footnoteReference w:id="1"/></w:r>\2<w:r><w:commentReference w:id="0"/></w:r>', data),
        'word/_rels/document.xml.rels': lambda data: data.replace(
            b'</Relationships>',
            relationship('rIdN1', 'footnotes', 'footnotes.xml') + relationship('rIdN2', 'comments', 'comments.xml')
            + b'</Relationships>'),
        '[Content_Types].xml': lambda data: data.replace(
            b'</Types>',
            b'<Override PartName="/word/footnotes.xml" ContentType="application/vnd.openxmlformats-officedocument.'
            b'wordprocessingml.footnotes+xml"/><Override PartName="/word/comments.xml" ContentType="application/'
            b'vnd.openxmlformats-officedocument.wordprocessingml.comments+xml"/></Types>'),
        'word/footnotes.xml': lambda _: FOOTNOTES,
        'word/comments.xml': lambda _: COMMENTS,
    })
    return path


def share_strings(path):
    """Turns the inline strings openpyxl writes into shared ones, as other
    programs write them: the first item made of two runs and a phonetic guide,
    which is no part of its text."""
    with zipfile.ZipFile(path) as z:
        sheets = [n for n in z.namelist() if n.startswith('xl/worksheets/sheet')]
    strings = []

    def share(data):
        def item(match):
            text = match.group(2).decode()
            if text not in strings:
                strings.append(text)
            return b'%s t="s"><v>%d</v></c>' % (match.group(1), strings.index(text))
        return re.sub(rb'(<c r="[A-Z]+[0-9]+")[^>]*t="inlineStr"><is><t>([^<]*)</t></is></c>', item, data)

    rewrite_zip(path, {name: share for name in sheets})
    assert len(strings) > 1, strings
    half = len(strings[0]) // 2
    items = ['<si><r><t xml:space="preserve">%s</t></r><r><t>%s</t></r><rPh sb="0" eb="1"><t>guide</t></rPh></si>'
             % (strings[0][:half], strings[0][half:])] + ['<si><t>%s</t></si>' % text for text in strings[1:]]
    rewrite_zip(path, {
        'xl/sharedStrings.xml': lambda _: xml('<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                                              'count="%d" uniqueCount="%d">%s</sst>'
                                              % (len(strings), len(strings), ''.join(items))),
        'xl/_rels/workbook.xml.rels': lambda data: data.replace(
            b'</Relationships>', relationship('rIdS', 'sharedStrings', 'sharedStrings.xml') + b'</Relationships>'),
        '[Content_Types].xml': lambda data: data.replace(
            b'</Types>', b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-'
                         b'officedocument.spreadsheetml.sharedStrings+xml"/></Types>'),
    })


def slide(*shapes):
    return xml('<p:sld xmlns:a="%s" xmlns:p="%s" xmlns:r="%s"><p:cSld><p:spTree>%s</p:spTree></p:cSld></p:sld>'
               % (A, P, R, ''.join(shapes)))


def shape(*paragraphs):
    return '<p:sp><p:txBody><a:bodyPr/>%s</p:txBody></p:sp>' % ''.join(paragraphs)


def paragraph(*runs):
    return '<a:p>%s<a:endParaRPr lang="en-GB"/></a:p>' % ''.join(
        '<a:br/>' if run is None else '<a:r><a:rPr lang="en-GB"/><a:t>%s</a:t></a:r>' % run for run in runs)


def make_presentation(path):
    """Two slides, the first stored as slide2.xml: their order is the
    presentation's, not that of the names."""
    table = ('<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr h="1"><a:tc><a:txBody>%s</a:txBody></a:tc>'
             '<a:tc><a:txBody>%s</a:txBody></a:tc></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>'
             % (paragraph('x'), paragraph('y')))
    main = 'application/vnd.openxmlformats-officedocument.presentationml.'
    files = {
        '[Content_Types].xml': xml(
            '<Types xmlns="%s"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
            'relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/ppt/presentation.xml" ContentType="%spresentation.main+xml"/>'
            '<Override PartName="/ppt/slides/slide1.xml" ContentType="%sslide+xml"/>'
            '<Override PartName="/ppt/slides/slide2.xml" ContentType="%sslide+xml"/></Types>' % (CT, main, main, main)),
        '_rels/.rels': xml('<Relationships xmlns="%s">%s</Relationships>'
                           % (RELS, relationship('rId1', 'officeDocument', 'ppt/presentation.xml').decode())),
        'ppt/presentation.xml': xml(
            '<p:presentation xmlns:p="%s" xmlns:r="%s"><p:sldIdLst><p:sldId id="256" r:id="rId7"/>'
            '<p:sldId id="257" r:id="rId3"/></p:sldIdLst></p:presentation>' % (P, R)),
        'ppt/_rels/presentation.xml.rels': xml(
            '<Relationships xmlns="%s">%s%s</Relationships>'
            % (RELS, relationship('rId3', 'slide', 'slides/slide1.xml').decode(),
               relationship('rId7', 'slide', '/ppt/slides/slide2.xml').decode())),
        'ppt/slides/slide2.xml': slide(shape(paragraph('Agenda')),
                                       shape(paragraph('First ', 'point'), paragraph(), paragraph('Second', None, 'line'))),
        'ppt/slides/slide1.xml': slide(shape(paragraph('Thanks')), table),
    }
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return path


class TextViewTestCase(ToolTestCase):
    def text(self, target):
        return self.ok('textconv', '--text', target).decode()

    def same_from_folder(self, archive, expected):
        """The folder the archive unpacks to gives the same text."""
        folder = self.path('unpacked')
        self.ok('unpack', '--no-sync', archive, folder)
        self.assertEqual(self.text(folder), expected)


class TextView(TextViewTestCase):
    def test_a_document_reads_as_its_paragraphs_table_picture_header_and_notes(self):
        picture = self.path('dot.png')
        with open(picture, 'wb') as f:
            f.write(png())
        made = make_document(self.path('report.docx'), picture)
        expected = ('First paragraph.\n'
                    'Two runs\tjoined.\n'
                    'a1\tb1\n'
                    'a2\tb2\n'
                    '[picture: /word/media/image1.png]\n'
                    'A note follows[footnote 1] and a comment.[comment 0]\n'
                    '[header: /word/header1.xml]\n'
                    'The header\n'
                    '[footnotes: /word/footnotes.xml]\n'
                    '[footnote 1]\n'
                    'The footnote text.\n'
                    '[comments: /word/comments.xml]\n'
                    '[comment 0 by Reviewer]\n'
                    'The comment text.\n')
        self.assertEqual(self.text(made), expected)
        self.same_from_folder(made, expected)

    def test_a_workbook_reads_as_its_sheets_in_order_with_shared_strings_resolved(self):
        made = self.path('sums.xlsx')
        workbook = openpyxl.Workbook()
        first = workbook.active
        first.title = 'Zeta'
        first['A1'] = 'label'
        first['B2'] = 41
        first['C3'] = 2.5
        first['A4'] = True
        second = workbook.create_sheet('Alpha')
        second['A1'] = 'label'
        second['B1'] = 'second sheet'
        workbook.save(made)
        share_strings(made)
        # One inline string as openpyxl wrote them.
        rewrite_zip(made, {'xl/worksheets/sheet2.xml': lambda data: sub_once(
            rb'(<c r="B1"[^>]*>.*?</c>)', rb'\1<c r="C1" t="inlineStr"><is><t>inline</t></is></c>', data)})
        expected = ('[sheet: Zeta]\n'
                    'A1: label\n'
                    'B2: 41\n'
                    'C3: 2.5\n'
                    'A4: TRUE\n'
                    '[sheet: Alpha]\n'
                    'A1: label\n'
                    'B1: second sheet\n'
                    'C1: inline\n')
        self.assertEqual(self.text(made), expected)
        self.same_from_folder(made, expected)

    def test_a_presentation_reads_as_its_slides_in_order(self):
        made = make_presentation(self.path('talk.pptx'))
        expected = ('[slide 1]\n'
                    'Agenda\n'
                    'First point\n'
                    'Second\nline\n'
                    '[slide 2]\n'
                    'Thanks\n'
                    'x\ty\n')
        self.assertEqual(self.text(made), expected)
        self.same_from_folder(made, expected)

    def test_what_is_no_document_fails_with_one_line(self):
        plain = self.path('notes.txt')
        with open(plain, 'w') as f:
            f.write('not a package\n')
        bare = self.path('bare')
        self.ok('new', '--no-sync', bare)
        rels = xml('<Relationships xmlns="%s">%s</Relationships>'
                   % (RELS, relationship('rId1', 'officeDocument', 'word/document.xml').decode()))
        for name, main in (('broken.docx', b'<w:document xmlns:w="%s"><w:body>' % W.encode()),
                           ('other.docx', b'<note xmlns="urn:x"/>')):
            tooltest.write_zip(self.path(name), [('_rels/.rels', rels), ('word/document.xml', main)])
        # What git hands over is a file: one that is no document is one line
        # saying so, and exit 0, since git stops at a converter that fails.
        for target, names in ((plain, ['14 bytes']), (self.path('broken.docx'), ['/word/document.xml', 'not well-formed']),
                              (self.path('other.docx'), ['/word/document.xml', '<note>'])):
            with self.subTest(target=target):
                r = run('textconv', '--text', target)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = r.stdout.decode()
                self.assertEqual(out.count('\n'), 1, out)
                self.assertTrue(out.startswith('== ') and 'cannot be shown as text' in out, out)
                for name in names:
                    self.assertIn(name, out)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        # A path that is no file is the caller's mistake.
        for target, names in ((self.path('absent.docx'), ['absent.docx']), (bare, ['/_rels/.rels', 'officeDocument'])):
            with self.subTest(target=target):
                r = run('textconv', '--text', target)
                self.assertEqual(r.stdout, b'')
                self.fails(1, 'textconv', '--text', target, names=names)


def make_version(path, paragraphs, author, picture=None):
    document = docx.Document()
    for text in paragraphs:
        document.add_paragraph(text)
    if picture:
        document.add_picture(picture, width=Inches(1))
    document.core_properties.author = author
    document.save(path)
    return path


def diff_blocks(out):
    """The blocks of diff's output as {name: (kind, lines)}, where kind is
    "added", "removed", "changed" or "binary" and lines the removed and added
    lines of its unified diff."""
    blocks, name = {}, None
    for line in out.splitlines():
        head = re.match(r'^(changed|added|removed) (/\S*)(.*)$', line)
        if head:
            name = head.group(2)
            kind = 'binary' if head.group(3) == ' (binary)' else head.group(1)
            blocks[name] = [kind, 0, -2 if kind == 'changed' else 0]
        elif name and blocks[name][0] == 'changed' and line[:1] in '+-':
            blocks[name][2] += 1  # the first two are the --- and +++ lines
    return {name: (kind, lines + skipped) for name, (kind, lines, skipped) in blocks.items()}


class DiffListings(TextViewTestCase):
    def setUp(self):
        super().setUp()
        picture = self.path('dot.png')
        with open(picture, 'wb') as f:
            f.write(png())
        self.old = make_version(self.path('old.docx'), ['The figures are up.', 'Unchanged.'], 'Ann')
        self.new = make_version(self.path('new.docx'), ['The figures are down.', 'Unchanged.', 'One more.'], 'Bob',
                                picture)

    def status(self, expected, *args):
        r = run(*args)
        self.assertEqual(r.returncode, expected, (args, r.stdout, r.stderr))
        self.assertEqual(r.stderr, b'', args)
        return r.stdout.decode()

    def test_name_only_lists_what_diff_shows_and_ignore_leaves_parts_out(self):
        blocks = diff_blocks(self.status(1, 'diff', self.old, self.new))
        names = list(blocks)
        for name in ('/docProps/core.xml', '/word/document.xml', '/word/media/image1.png'):
            self.assertIn(name, names)
        self.assertEqual(self.status(1, 'diff', '--name-only', self.old, self.new).splitlines(), names)
        without = [n for n in names if not n.startswith('/docProps/')]
        for pattern in ('/docProps/*', 'docProps/*'):
            with self.subTest(pattern=pattern):
                self.assertEqual(self.status(1, 'diff', '--name-only', '--ignore', pattern, self.old, self.new)
                                 .splitlines(), without)
                self.assertNotIn('/docProps/', self.status(1, 'diff', '--ignore=' + pattern, self.old, self.new))
        # Nothing left to compare: the same, whichever listing.
        everything = [arg for name in names for arg in ('--ignore', name)]
        for listing in ([], ['--name-only'], ['--stat']):
            with self.subTest(listing=listing):
                self.assertEqual(self.status(0, 'diff', *listing, *everything, self.old, self.new), '')
                self.assertEqual(self.status(0, 'diff', *listing, self.old, self.old), '')

    def test_stat_counts_the_lines_diff_shows_and_sums_them_up(self):
        blocks = diff_blocks(self.status(1, 'diff', self.old, self.new))
        texts = {'added': self.ok('textconv', self.new).decode(), 'removed': self.ok('textconv', self.old).decode()}
        expected = {}
        for name, (kind, lines) in blocks.items():
            if kind == 'changed':
                expected[name] = (lines, kind)
            elif kind == 'binary' or not name.endswith(('.xml', '.rels')):
                expected[name] = ('binary', 'changed' if kind == 'binary' else kind)
            else:
                # A whole XML part counts its lines as textconv prints them.
                part = texts[kind].split('== %s\n' % name, 1)[1].split('\n== ', 1)[0]
                expected[name] = (len(part.splitlines()), kind)
        self.assertIn(('binary', 'added'), expected.values(), 'the picture is added')

        stat = self.status(1, 'diff', '--stat', self.old, self.new).splitlines()
        got, columns, plus, minus = {}, set(), 0, 0
        for row in stat[:-1]:
            match = re.match(r'^(\S+) *( \| )(.*)$', row)
            self.assertTrue(match, row)
            columns.add(match.start(2))
            count = match.group(3)
            changed = re.match(r'^(\d+) \(\+(\d+) -(\d+)\)$', count)
            whole = re.match(r'^(\d+) \(([-+])(\d+), (added|removed)\)$', count)
            if changed:
                added, removed = int(changed.group(2)), int(changed.group(3))
                self.assertEqual(int(changed.group(1)), added + removed, row)
                got[match.group(1)] = (added + removed, 'changed')
            elif whole:
                self.assertEqual(whole.group(1), whole.group(3), row)
                self.assertEqual(whole.group(2), '+' if whole.group(4) == 'added' else '-', row)
                added, removed = (int(whole.group(3)), 0) if whole.group(4) == 'added' else (0, int(whole.group(3)))
                got[match.group(1)] = (added + removed, whole.group(4))
            else:
                binary = re.match(r'^binary(?:, (added|removed))?$', count)
                self.assertTrue(binary, row)
                added = removed = 0
                got[match.group(1)] = ('binary', binary.group(1) or 'changed')
            plus, minus = plus + added, minus + removed
        self.assertEqual(len(columns), 1, 'the counts begin in one column')
        self.assertEqual(list(got), list(blocks), 'in the order diff shows them')
        self.assertEqual(got, expected)
        kinds = [kind for _, kind in expected.values()]
        self.assertEqual(stat[-1], '%d parts differ: %d added, %d removed, %d changed; %d lines added, %d removed'
                         % (len(blocks), kinds.count('added'), kinds.count('removed'), kinds.count('changed'),
                            plus, minus))

    def test_listings_that_cannot_be_combined_or_lack_a_pattern_are_wrong_usage(self):
        for args in (['--stat', '--name-only', self.old, self.new], [self.old, self.new, '--ignore'],
                     ['--ignore=', self.old, self.new]):
            with self.subTest(args=args):
                self.fails(2, 'diff', *args, names=['diff'])


if __name__ == '__main__':
    tooltest.main()
