"""The commands for keeping documents in version control: diff, check,
textconv as git's diff driver, what put does to the content types, pack's
warnings and recover. Usage: review_test.py OPCDIR [TestClass...]"""
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import unittest
import zipfile
import xml.etree.ElementTree as ET

import docx
import openpyxl

import tooltest
from tooltest import ToolTestCase, run, tree

CT_NS = 'http://schemas.openxmlformats.org/package/2006/content-types'
RELS_NS = 'http://schemas.openxmlformats.org/package/2006/relationships'
RELS_TYPE = 'application/vnd.openxmlformats-package.relationships+xml'
MAIN_TYPE = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
PNG = b'\x89PNG\r\n\x1a\n' + bytes(range(64))


def content_types(defaults, overrides=()):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Types xmlns="%s">' % CT_NS
            + ''.join('<Default Extension="%s" ContentType="%s"/>' % d for d in defaults)
            + ''.join('<Override PartName="%s" ContentType="%s"/>' % o for o in overrides)
            + '</Types>').encode()


def relationships(*rels):
    """rels: (id, type, target) or (id, type, target, mode)."""
    out = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="%s">' % RELS_NS
    for rel in rels:
        mode = ' TargetMode="%s"' % rel[3] if len(rel) > 3 else ''
        out += '<Relationship Id="%s" Type="%s%s" Target="%s"%s/>' % (rel[0], R, rel[1], rel[2], mode)
    return (out + '</Relationships>').encode()


DOCUMENT = (b'<?xml version="1.0" encoding="UTF-8"?>\n<w:document xmlns:w="urn:w"><w:body>'
            b'<w:p><w:r><w:t>Hello</w:t></w:r></w:p></w:body></w:document>')

# A small package that check finds clean: a relative, an absolute, an
# escaped and an upward target, an external one with "&", a bare fragment.
BASE = {
    '[Content_Types].xml': content_types([('rels', RELS_TYPE), ('xml', 'application/xml'), ('png', 'image/png')],
                                         [('/word/document.xml', MAIN_TYPE)]),
    '_rels/.rels': relationships(('rId1', 'officeDocument', 'word/document.xml'),
                                 ('rId2', 'metadata', '/docProps/core.xml')),
    'docProps/core.xml': b'<core/>',
    'word/document.xml': DOCUMENT,
    'word/_rels/document.xml.rels': relationships(
        ('rId1', 'image', 'media/image1.png'), ('rId2', 'hyperlink', 'http://example.com/?a=1&amp;b=2', 'External'),
        ('rId3', 'image', 'media/my%20pic.png'), ('rId4', 'customXml', '../customXml/item1.xml'),
        ('rId5', 'bookmark', '#_Toc1')),
    'word/media/image1.png': PNG,
    'word/media/my pic.png': PNG[::-1],
    'customXml/item1.xml': b'<item/>',
}


def write_folder(root, files):
    for name, data in files.items():
        path = os.path.join(root, *name.split('/'))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(data)
    return root


def write_archive(path, files):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in sorted(files.items(), key=lambda item: item[0] != '[Content_Types].xml'):
            z.writestr(name, data)
    return path


def changed(base, edits):
    """base with edits applied: name -> bytes, or None to drop the part."""
    files = dict(base)
    for name, data in edits.items():
        if data is None:
            files.pop(name, None)
        else:
            files[name] = data
    return files


def make_docx(path, paragraphs):
    document = docx.Document()
    for text in paragraphs:
        document.add_paragraph(text)
    document.save(path)
    return path


def make_xlsx(path, value):
    workbook = openpyxl.Workbook()
    sheet = workbook.active
    sheet['A1'] = 'total'
    sheet['B2'] = value
    workbook.save(path)
    return path


class ReviewTestCase(ToolTestCase):
    def both_forms(self, name, files):
        """The package as a folder and as a ZIP-based file."""
        return (write_folder(self.path(name), files), write_archive(self.path(name + '.zip'), files))

    def status(self, expected, *args):
        r = run(*args)
        self.assertEqual(r.returncode, expected, (args, r.stdout, r.stderr))
        return r.stdout.decode(), r.stderr.decode()


class Check(ReviewTestCase):
    def check_lines(self, package):
        r = run('check', package)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        self.assertEqual(r.stderr, b'')
        lines = r.stdout.decode().splitlines()
        self.assertEqual(r.returncode, 1 if lines else 0, lines)
        return lines

    def test_the_base_fixture_and_real_documents_are_clean(self):
        for package in self.both_forms('base', BASE):
            self.assertEqual(self.check_lines(package), [], package)
        made = [make_docx(self.path('made.docx'), ['One', 'Two']), make_xlsx(self.path('made.xlsx'), 41)]
        for archive in made:
            self.ok('unpack', '--no-sync', archive, archive + '.d')
            for package in (archive, archive + '.d'):
                self.assertEqual(self.check_lines(package), [], package)

    def test_documents_written_by_libreoffice_are_clean(self):
        soffice = shutil.which('soffice') or shutil.which('libreoffice')
        if not soffice:
            self.skipTest('LibreOffice is not installed: documents it writes are not checked')
        made = make_docx(self.path('in.docx'), ['Written by python-docx, saved by LibreOffice'])
        out = self.path('lo')
        subprocess.run([soffice, '--headless', '-env:UserInstallation=file://' + self.path('profile'),
                        '--convert-to', 'docx', '--outdir', out, made], capture_output=True, timeout=120, check=True)
        self.assertEqual(self.check_lines(os.path.join(out, 'in.docx')), [])

    # (what, edits to BASE, expected [(part, text in the message)]); an empty
    # list means the edit must not be reported.
    CASES = [
        ('a part with no content type', {'word/media/x.gif': b'GIF89a'},
         [('/word/media/x.gif', 'no content type covers it: no Default for the extension "gif"')]),
        ('an extension matched in another letter case', {'word/media/Y.PNG': PNG}, []),
        ('a part without extension', {'word/noext': b'x'}, [('/word/noext', 'it has no extension')]),
        ('an Override covers a part without extension',
         {'word/noext': b'x', '[Content_Types].xml': content_types(
             [('rels', RELS_TYPE), ('xml', 'application/xml'), ('png', 'image/png')],
             [('/word/document.xml', MAIN_TYPE), ('/WORD/NoExt', 'application/x-thing')])}, []),
        ('the content types are not well-formed', {'[Content_Types].xml': BASE['[Content_Types].xml'][:-4]},
         [('/[Content_Types].xml', 'not well-formed XML: line')]),
        ('an extension given two Defaults', {'[Content_Types].xml': content_types(
            [('rels', RELS_TYPE), ('xml', 'application/xml'), ('png', 'image/png'), ('PNG', 'image/x-png')],
            [('/word/document.xml', MAIN_TYPE)])},
         [('/[Content_Types].xml', 'Default for the extension "PNG" given again')]),
        ('a relationship part that is not well-formed',
         {'word/_rels/document.xml.rels': BASE['word/_rels/document.xml.rels'].replace(b'&amp;', b'&')},
         [('/word/_rels/document.xml.rels', 'not well-formed XML: line')]),
        ('a relationship part in no namespace',
         {'word/_rels/document.xml.rels': b'<Relationships><Relationship Id="a" Type="t" Target="x"/></Relationships>'},
         [('/word/_rels/document.xml.rels', 'the root element is not Relationships')]),
        ('a missing target', {'word/media/image1.png': None},
         [('/word/_rels/document.xml.rels', 'relationship "rId1": the target /word/media/image1.png is not a part')]),
        ('a target whose escape decodes to no part',
         {'word/media/my pic.png': None, 'word/media/my%20pic.png': PNG},
         []),
        ('a missing absolute target', {'docProps/core.xml': None},
         [('/_rels/.rels', 'relationship "rId2": the target /docProps/core.xml is not a part')]),
        ('an upward target that is missing', {'customXml/item1.xml': None},
         [('/word/_rels/document.xml.rels', 'the target /customXml/item1.xml is not a part')]),
        ('a target in another letter case', {'_rels/.rels': relationships(('rId1', 'officeDocument', 'Word/Document.XML'))},
         []),
        ('a target that leaves the package', {'_rels/.rels': relationships(('rId1', 'officeDocument', '../x.xml'))},
         [('/_rels/.rels', 'relationship "rId1": the target "../x.xml" leads out of the package')]),
        ('an absolute URI not marked External', {'_rels/.rels': relationships(('rId1', 'hyperlink', 'http://x/'))},
         [('/_rels/.rels', 'is an absolute URI but TargetMode is not External')]),
        ('an Id given twice', {'_rels/.rels': relationships(('rId1', 'officeDocument', 'word/document.xml'),
                                                            ('rId1', 'metadata', 'docProps/core.xml'))},
         [('/_rels/.rels', 'relationship "rId1": the Id is used again')]),
        ('relationships of no part', {'word/_rels/ghost.xml.rels': relationships()},
         [('/word/_rels/ghost.xml.rels', 'relationships of /word/ghost.xml, which is not a part')]),
        ('names equal but for letter case', {'Word/Document.xml': DOCUMENT},
         [('/word/document.xml', 'names the same part as /Word/Document.xml')]),
        ('names equal but for an escape', {'customXml/item%31.xml': b'<item/>'},
         [('/customXml/item1.xml', 'names the same part as /customXml/item%31.xml')]),
        ('a hidden folder, once for all its files', {'.git/HEAD': b'ref', '.git/refs/x': b'x', '.git/config': b''},
         [('/.git/', 'stray folder: a hidden folder (3 files)')]),
        ('editor leftovers and system litter',
         {'word/document.xml~': b'', 'word/.document.xml.swp': b'', 'word/.#document.xml': b'', 'word/#document.xml#': b'',
          'word/document.xml.bak': b'', 'word/styles.xml.orig': b'', 'word/media/Thumbs.db': b'', '.DS_Store': b'',
          '__MACOSX/word/._document.xml': b''},
         [('/.DS_Store', 'a macOS folder settings file'), ('/__MACOSX/', 'stray folder: a macOS metadata folder'),
          ('/word/#document.xml#', 'an editor auto-save file'), ('/word/.#document.xml', 'an editor lock file'),
          ('/word/.document.xml.swp', 'an editor swap file'), ('/word/document.xml.bak', 'a backup or patch leftover'),
          ('/word/document.xml~', 'an editor backup'), ('/word/media/Thumbs.db', 'a Windows folder settings file'),
          ('/word/styles.xml.orig', 'a backup or patch leftover')]),
        ('a complete interleaved part', {'word/big.xml/[0].piece': b'<a>', 'word/big.xml/[1].piece': b'x',
                                         'word/big.xml/[2].last.piece': b'</a>'}, []),
        ('a gap in the pieces', {'word/big.xml/[0].piece': b'<a>', 'word/big.xml/[2].last.piece': b'</a>'},
         [('/word/big.xml', 'interleaved part lacks piece [1]')]),
        ('no last piece', {'word/big.xml/[0].piece': b'<a>', 'word/big.xml/[1].piece': b'</a>'},
         [('/word/big.xml', 'has no last piece')]),
        ('two last pieces', {'word/big.xml/[0].last.piece': b'<a>', 'word/big.xml/[1].last.piece': b'</a>'},
         [('/word/big.xml', 'has 2 last pieces')]),
        ('a piece after the last', {'word/big.xml/[0].last.piece': b'<a/>', 'word/big.xml/[1].piece': b''},
         [('/word/big.xml', 'interleaved piece [1] comes after the last piece [0]')]),
        ('a misnamed piece', {'word/big.xml/[00].last.piece': b'<a/>'},
         [('/word/big.xml', 'is misnamed'), ('/word/big.xml', 'has no last piece')]),
    ]

    def test_each_fault_is_one_line_naming_its_part(self):
        for what, edits, expected in self.CASES:
            with self.subTest(what=what):
                folder, archive = self.both_forms('case', changed(BASE, edits))
                for package in (folder, archive):
                    lines = self.check_lines(package)
                    self.assertEqual(len(lines), len(expected), (package, lines))
                    for line, (part, text) in zip(lines, expected):
                        self.assertTrue(line.startswith(part + ': '), (package, line))
                        self.assertIn(text, line, package)
                shutil.rmtree(folder)
                os.remove(archive)

    def test_an_archive_without_content_types_is_reported(self):
        archive = write_archive(self.path('no-ct.zip'), changed(BASE, {'[Content_Types].xml': None}))
        self.assertEqual(self.check_lines(archive), ['/[Content_Types].xml: missing: every package needs its content types'])

    def test_problems_come_in_name_order(self):
        folder, _ = self.both_forms('many', changed(BASE, {'z.gif': b'', 'a.gif': b'', 'word/media/image1.png': None,
                                                           'm.xml~': b''}))
        parts = [line.split(': ')[0] for line in self.check_lines(folder)]
        self.assertEqual(parts, ['/a.gif', '/m.xml~', '/word/_rels/document.xml.rels', '/z.gif'])

    def test_a_package_that_cannot_be_read_is_trouble(self):
        not_zip = self.path('not.docx')
        with open(not_zip, 'wb') as f:
            f.write(b'PK\x03\x04 but no archive')
        for target in (self.path('absent'), not_zip):
            with self.subTest(target=target):
                self.fails(2, 'check', target, names=[target])


class Diff(ReviewTestCase):
    def test_a_changed_paragraph_of_a_real_docx_shows_as_a_unified_diff(self):
        old = make_docx(self.path('old.docx'), ['The figures are up.', 'A paragraph left alone.'])
        new = make_docx(self.path('new.docx'), ['The figures are down.', 'A paragraph left alone.'])
        out, _ = self.status(1, 'diff', old, new)
        self.assertIn('changed /word/document.xml\n--- %s/word/document.xml\n+++ %s/word/document.xml\n@@ -' % (old, new),
                      out)
        self.assertRegex(out, r'(?m)^-\s+<w:t>The figures are up\.</w:t>$')
        self.assertRegex(out, r'(?m)^\+\s+<w:t>The figures are down\.</w:t>$')
        self.assertNotIn('left alone', out, 'context is three lines, not the whole part')
        # The same document as a folder and as a file: no difference, and
        # reading for the diff changed nothing.
        self.ok('unpack', '--no-sync', old, self.path('old'))
        before = tree(self.path('old'))
        self.assertEqual(self.status(0, 'diff', self.path('old'), old), ('', ''))
        self.assertEqual(tree(self.path('old')), before)

    def test_a_changed_cell_of_a_real_xlsx(self):
        old = make_xlsx(self.path('old.xlsx'), 41)
        new = make_xlsx(self.path('new.xlsx'), 1042)
        out, _ = self.status(1, 'diff', old, new)
        self.assertIn('changed /xl/worksheets/sheet1.xml\n', out)
        self.assertRegex(out, r'(?m)^-\s+<v>41</v>$')
        self.assertRegex(out, r'(?m)^\+\s+<v>1042</v>$')

    def test_added_removed_binary_and_layout_changes(self):
        image = bytes(range(200))
        edits = {
            'word/media/image1.png': image,                           # binary, changed
            'docProps/core.xml': None,                                # removed
            'word/media/new.png': b'NEW',                             # added
            'customXml/item1.xml': b'<item   />\r\n',                  # same XML, other layout
            'word/document.xml': DOCUMENT.replace(b'<w:body>', b'<w:body  >'),  # layout only too
        }
        a, _ = self.both_forms('a', BASE)
        _, b = self.both_forms('b', changed(BASE, edits))

        def sha(data):
            return hashlib.sha256(data).hexdigest()

        old_png = BASE['word/media/image1.png']
        expected = (
            'changed /customXml/item1.xml (layout only: the same XML when pretty-printed; 7 -> 12 bytes)\n'
            'removed /docProps/core.xml (7 bytes, sha256 %s)\n' % sha(b'<core/>')
            + 'changed /word/document.xml (layout only: the same XML when pretty-printed; %d -> %d bytes)\n'
            % (len(DOCUMENT), len(DOCUMENT) + 2)
            + 'changed /word/media/image1.png (binary)\n- %d bytes, sha256 %s\n+ 200 bytes, sha256 %s\n'
            % (len(old_png), sha(old_png), sha(image))
            + 'added /word/media/new.png (3 bytes, sha256 %s)\n' % sha(b'NEW'))
        self.assertEqual(self.status(1, 'diff', a, b), (expected, ''))

    def test_xml_that_is_not_well_formed_is_compared_as_stored(self):
        a, _ = self.both_forms('a', BASE)
        _, b = self.both_forms('b', changed(BASE, {'customXml/item1.xml': b'<item>\n<broken>\n'}))
        out, _ = self.status(1, 'diff', a, b)
        self.assertTrue(out.startswith('changed /customXml/item1.xml (not well-formed XML in %s (line ' % b), out)
        # The side that is well-formed stays pretty-printed, a line a tag.
        self.assertIn('; that side as stored, the other pretty-printed)\n', out)
        self.assertIn('\n-<item/>\n+<item>\n+<broken>\n', out)
        # A well-formed side stored as one long line is shown a line a tag.
        _, c = self.both_forms('c', changed(BASE, {'customXml/item1.xml': b'<r><a/><b/></r>'}))
        _, d = self.both_forms('d', changed(BASE, {'customXml/item1.xml': b'<r><a/><b/>'}))
        out, _ = self.status(1, 'diff', c, d)
        self.assertIn('\n-  <a/>\n-  <b/>\n', out)

    def test_hunks_apply_and_change_as_few_lines_as_possible(self):
        rng = random.Random(1907)

        def part(seq):
            return ('<r>' + ''.join('<e%d/>' % c for c in seq) + '</r>').encode()

        def pretty(seq):
            return ['<?xml version="1.0" encoding="UTF-8"?>', '<r>'] + ['  <e%d/>' % c for c in seq] + ['</r>']

        def lcs(a, b):
            row = [0] * (len(b) + 1)
            for x in a:
                prev = 0
                for j, y in enumerate(b):
                    cur = row[j + 1]
                    row[j + 1] = prev + 1 if x == y else max(row[j + 1], row[j])
                    prev = cur
            return row[-1]

        for round in range(25):
            a_seq = [rng.randrange(4) for _ in range(rng.randrange(1, 30))]
            b_seq = [rng.randrange(4) for _ in range(rng.randrange(1, 30))]
            with self.subTest(a=a_seq, b=b_seq):
                pa = write_archive(self.path('a%d.zip' % round), changed(BASE, {'x.xml': part(a_seq)}))
                pb = write_archive(self.path('b%d.zip' % round), changed(BASE, {'x.xml': part(b_seq)}))
                r = run('diff', pa, pb)
                self.assertEqual(r.returncode, 1 if a_seq != b_seq else 0, r.stderr)
                lines = r.stdout.decode().splitlines()
                if a_seq == b_seq:
                    self.assertEqual(lines, [])
                    continue
                self.assertEqual(lines[:3], ['changed /x.xml', '--- %s/x.xml' % pa, '+++ %s/x.xml' % pb])
                old, new = pretty(a_seq), pretty(b_seq)
                result, at, edits = [], 0, 0
                for line in lines[3:]:
                    hunk = re.match(r'^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@$', line)
                    if hunk:
                        start = int(hunk.group(1)) - (0 if hunk.group(2) != '0' else -1)
                        result += old[at:start - 1]
                        at = start - 1
                        self.assertEqual(len(result) + 1, int(hunk.group(3)) + (1 if hunk.group(4) == '0' else 0))
                        continue
                    mark, text = line[0], line[1:]
                    if mark in ' -':
                        self.assertEqual(old[at], text)
                        at += 1
                    if mark in ' +':
                        result.append(text)
                    edits += mark != ' '
                result += old[at:]
                self.assertEqual(result, new)
                self.assertEqual(edits, len(old) + len(new) - 2 * lcs(old, new))

    def test_packages_that_cannot_be_read_are_trouble(self):
        a, archive = self.both_forms('a', BASE)
        broken = self.path('broken.docx')
        with open(broken, 'wb') as f:
            f.write(b'not a zip at all')
        for args in ([a, self.path('absent')], [broken, archive], [self.path('empty'), a]):
            with self.subTest(args=args):
                if args[0].endswith('empty'):
                    os.makedirs(args[0], exist_ok=True)
                self.fails(2, 'diff', *args, names=[])


class ContentTypesOnPut(ReviewTestCase):
    def content_types_of(self, pkg):
        with open(os.path.join(pkg, '[Content_Types].xml'), 'rb') as f:
            return f.read()

    def entries(self, data):
        root = ET.fromstring(data)
        return ([('Default', e.get('Extension'), e.get('ContentType')) for e in root.iter('{%s}Default' % CT_NS)]
                + [('Override', e.get('PartName'), e.get('ContentType')) for e in root.iter('{%s}Override' % CT_NS)])

    # (part, --content-type or None, the line put prints or '', the entry it adds or None); a line
    # saying no content type covers the part is a warning on standard error, the others go to standard output.
    CASES = [
        ('/media/a.png', None, 'added <Default Extension="png" ContentType="image/png"/> to /[Content_Types].xml',
         ('Default', 'png', 'image/png')),
        ('/media/B.JPG', None, 'added <Default Extension="jpg" ContentType="image/jpeg"/> to /[Content_Types].xml',
         ('Default', 'jpg', 'image/jpeg')),
        ('/media/c.emf', None, 'added <Default Extension="emf" ContentType="image/x-emf"/> to /[Content_Types].xml',
         ('Default', 'emf', 'image/x-emf')),
        ('/doc.xml', None, '', None),
        ('/_rels/.rels', None, '', None),
        ('/media/c.bin', None, 'no content type covers /media/c.bin: the extension "bin" is not one put knows; '
                               'give one with --content-type TYPE', None),
        ('/noext', None, 'no content type covers /noext: it has no extension; give one with --content-type TYPE', None),
        ('/embeddings/o.bin', 'application/vnd.openxmlformats-officedocument.oleObject',
         'added <Override PartName="/embeddings/o.bin" '
         'ContentType="application/vnd.openxmlformats-officedocument.oleObject"/> to /[Content_Types].xml',
         ('Override', '/embeddings/o.bin', 'application/vnd.openxmlformats-officedocument.oleObject')),
        ('/a.xml', 'application/xml', '', None),
        ('/a.xml', 'application/vnd.custom+xml; charset=utf-8',
         'added <Override PartName="/a.xml" ContentType="application/vnd.custom+xml; charset=utf-8"/> to '
         '/[Content_Types].xml', ('Override', '/a.xml', 'application/vnd.custom+xml; charset=utf-8')),
    ]

    def test_put_adds_what_covers_a_part_and_says_so(self):
        for i, (part, requested, said, entry) in enumerate(self.CASES):
            with self.subTest(part=part, requested=requested):
                pkg = self.path('p%d' % i)
                self.ok('new', '--no-sync', pkg)
                before = self.content_types_of(pkg)
                options = ['--content-type', requested] if requested else []
                uncovered = said.startswith('no content type covers')
                if uncovered:
                    # --strict refuses the part and changes nothing.
                    untouched = tree(pkg)
                    line = self.fails(1, 'put', '--no-sync', '--strict', *options, pkg, part, stdin=b'data',
                                      names=[pkg, said, '--strict', 'nothing was changed'])
                    self.assertNotIn('warning', line)
                    self.assertEqual(tree(pkg), untouched)
                r = run('put', '--no-sync', *options, pkg, part, stdin=b'data')
                self.assertEqual(r.returncode, 0, r.stderr)
                if uncovered:
                    self.assertEqual((r.stdout.decode(), r.stderr.decode()),
                                     ('', 'opcdir: put: warning: %s: %s\n' % (pkg, said)))
                else:
                    self.assertEqual((r.stdout.decode(), r.stderr.decode()), (said + '\n' if said else '', ''))
                after = self.content_types_of(pkg)
                self.assertEqual(self.entries(after), self.entries(before) + ([entry] if entry else []))
                if entry is None:
                    self.assertEqual(after, before)
                self.assertEqual(self.ok('cat', pkg, part), b'data')
                covered = entry is not None or not said
                problems = run('check', pkg).stdout.decode()
                self.assertEqual(part + ': no content type' in problems, not covered, problems)

    def test_another_type_replaces_the_parts_override(self):
        pkg = self.path('p')
        self.ok('new', '--no-sync', pkg)
        self.ok('put', '--no-sync', '--content-type', 'application/x-one', pkg, '/o.bin', stdin=b'1')
        out = self.ok('put', '--no-sync', '--content-type=application/x-two', pkg, '/O.BIN', stdin=b'2').decode()
        self.assertEqual(out, 'replaced <Override PartName="/o.bin" ContentType="application/x-one"/> with '
                              '<Override PartName="/O.BIN" ContentType="application/x-two"/> in /[Content_Types].xml\n')
        entries = self.entries(self.content_types_of(pkg))
        self.assertEqual([e for e in entries if e[0] == 'Override'], [('Override', '/O.BIN', 'application/x-two')])
        self.assertEqual(len(entries), 3)

    def test_every_other_byte_of_the_content_types_is_kept(self):
        crlf = ('<?xml version="1.0" encoding="UTF-8"?>\r\n<!-- kept as it is -->\r\n<ct:Types xmlns:ct="%s">\r\n'
                '\t<ct:Default Extension="xml" ContentType=\'application/xml\'/>\r\n'
                '\t<ct:Default Extension="rels" ContentType="%s"/>\r\n</ct:Types>\r\n' % (CT_NS, RELS_TYPE)).encode()
        docx_types = zipfile.ZipFile(make_docx(self.path('made.docx'), ['x'])).read('[Content_Types].xml')
        cases = [
            ('one entry a line, CRLF, a prefix', crlf, crlf.replace(
                b'\r\n</ct:Types>', b'\r\n\t<ct:Default Extension="png" ContentType="image/png"/>\r\n</ct:Types>')),
            ('python-docx, all on one line', docx_types, docx_types.replace(
                b'</Types>', b'<Default Extension="png" ContentType="image/png"/></Types>')),
        ]
        for what, original, expected in cases:
            with self.subTest(what=what):
                pkg = write_folder(self.path(what), {'[Content_Types].xml': original})
                self.ok('put', '--no-sync', pkg, '/media/image1.png', stdin=PNG)
                self.assertEqual(self.content_types_of(pkg), expected)

    def test_an_empty_root_element_still_gets_the_entry(self):
        pkg = write_folder(self.path('p'), {'[Content_Types].xml': ('<Types xmlns="%s"/>' % CT_NS).encode()})
        self.ok('put', '--no-sync', pkg, '/a.gif', stdin=b'GIF89a')
        self.assertEqual(self.entries(self.content_types_of(pkg)), [('Default', 'gif', 'image/gif')])

    def test_unusable_content_types_or_type_change_nothing_when_a_type_is_asked(self):
        broken = ('<Types xmlns="%s"><Default Extension="xml"' % CT_NS).encode()
        pkg = write_folder(self.path('p'), {'[Content_Types].xml': broken, 'a.xml': b'<a/>'})
        before = tree(pkg)
        self.fails(1, 'put', '--no-sync', '--content-type', 'image/png', pkg, '/x.png', stdin=b'x',
                   names=[pkg, '/[Content_Types].xml'])
        self.assertEqual(tree(pkg), before)
        for args in (['--content-type', 'not a type'], ['--content-type', 'image/png; q'], ['--content-type']):
            with self.subTest(args=args):
                self.fails(2, 'put', '--no-sync', *args, pkg, '/x.png', stdin=b'x')
                self.assertEqual(tree(pkg), before)
        self.fails(2, 'put', '--no-sync', '--content-type', 'application/xml', pkg, '/[Content_Types].xml', stdin=b'x')
        # Without a type asked for, the part is written and the trouble told.
        r = run('put', '--no-sync', pkg, '/x.png', stdin=b'x')
        self.assertEqual((r.returncode, r.stdout), (0, b''), r.stderr)
        self.assertTrue(r.stderr.decode().startswith('opcdir: put: warning: %s: no content type covers /x.png: '
                                                     '/[Content_Types].xml is not usable (line 1' % pkg), r.stderr)
        self.assertEqual(tree(pkg), dict(before, **{'x.png': b'x'}))
        self.assertEqual(self.leftovers(), [])

    def test_an_image_put_into_a_real_docx_is_covered_after_pack(self):
        made = make_docx(self.path('made.docx'), ['With a picture'])
        pkg = self.path('pkg')
        self.ok('unpack', '--no-sync', made, pkg)
        self.assertIn(b'added <Default Extension="gif"', self.ok('put', '--no-sync', pkg, '/word/media/image9.gif',
                                                                  stdin=b'GIF89a'))
        result = self.path('result.docx')
        self.ok('pack', '--no-sync', pkg, result)
        self.assertEqual(self.status(0, 'check', result), ('', ''))
        self.assertEqual([p.text for p in docx.Document(result).paragraphs], ['With a picture'])


class Textconv(ReviewTestCase):
    def test_every_part_once_content_types_first_binary_as_a_hash(self):
        made = make_docx(self.path('made.docx'), ['Stable text'])
        out = self.ok('textconv', made).decode()
        headers = [line for line in out.splitlines() if line.startswith('== ')]
        with zipfile.ZipFile(made) as z:
            names = sorted('/' + n for n in z.namelist())
            binaries = {'/' + n: z.read(n) for n in z.namelist() if not n.endswith(('.xml', '.rels'))}
        self.assertEqual([h.split(':')[0][3:] for h in headers],
                         ['/[Content_Types].xml'] + [n for n in names if n != '/[Content_Types].xml'])
        self.assertTrue(binaries, 'python-docx writes a thumbnail')
        for name, data in binaries.items():
            self.assertIn('== %s: binary, %d bytes, sha256 %s\n' % (name, len(data), hashlib.sha256(data).hexdigest()),
                          out)
        self.assertRegex(out, r'(?m)^\s+<w:t>Stable text</w:t>$')
        # The same text from the file, its folder and a repacked file.
        self.ok('unpack', '--no-sync', made, self.path('d'))
        self.ok_warned('pack', '--no-sync', self.path('d'), self.path('again.docx'))
        for other in (self.path('d'), self.path('again.docx')):
            self.assertEqual(self.ok('textconv', other).decode(), out, other)

    def test_xml_that_is_not_well_formed_is_shown_as_stored(self):
        _, archive = self.both_forms('p', changed(BASE, {'customXml/item1.xml': b'<item><open>'}))
        out = self.ok('textconv', archive).decode()
        self.assertRegex(out, r'\n== /customXml/item1.xml: not well-formed XML \(line 1: [^\n]*\), as stored\n'
                              r'<item><open>\n== /docProps/core.xml\n')


    def test_a_reader_that_goes_away_ends_it_quietly(self):
        # More output than a pipe holds, as with `| head -1`.
        many = {'d%02d/part%04d.xml' % (i // 100, i): b'<x/>' for i in range(3000)}
        a = write_archive(self.path('a.zip'), changed(BASE, many))
        b = write_archive(self.path('b.zip'), changed(BASE, {name: b'<y/>' for name in many}))
        for args in (['textconv', a], ['diff', a, b]):
            with self.subTest(args=args):
                self.assertEqual(tooltest.read_one_byte_and_close(args), (-signal.SIGPIPE, b''), args)


class GitDiffDriver(ReviewTestCase):
    def git(self, *args):
        env = dict(os.environ, HOME=self.dir, GIT_CONFIG_NOSYSTEM='1', GIT_PAGER='cat', LC_ALL='C')
        r = subprocess.run(['git', '-C', self.repo, '-c', 'user.name=Tester', '-c', 'user.email=t@example.com',
                            '-c', 'core.pager=cat', *args], capture_output=True, env=env, timeout=60)
        self.assertEqual(r.returncode, 0, (args, r.stderr))
        return r.stdout.decode()

    def test_git_diff_shows_the_changed_text_inside_docx_and_xlsx(self):
        if not shutil.which('git'):
            self.skipTest('git is not installed')
        self.repo = self.path('repo')
        os.mkdir(self.repo)
        self.git('init', '-q')
        make_docx(os.path.join(self.repo, 'report.docx'), ['Quarterly figures are up.', 'Unchanged.'])
        make_xlsx(os.path.join(self.repo, 'sums.xlsx'), 41)
        self.git('add', '.')
        self.git('commit', '-q', '-m', 'first')
        make_docx(os.path.join(self.repo, 'report.docx'), ['Quarterly figures are down.', 'Unchanged.'])
        make_xlsx(os.path.join(self.repo, 'sums.xlsx'), 1042)
        self.assertIn('Binary files a/report.docx and b/report.docx differ', self.git('diff'))

        # The lines the README gives, with the built tool's path for "opcdir".
        with open(os.path.join(self.repo, '.gitattributes'), 'w') as f:
            f.write('*.docx diff=opcdir\n*.xlsx diff=opcdir\n*.pptx diff=opcdir\n')
        self.git('config', 'diff.opcdir.textconv', "'%s' textconv" % tooltest.OPCDIR)
        self.git('config', 'diff.opcdir.xfuncname', '^== .*')
        out = self.git('diff', '--', 'report.docx', 'sums.xlsx')
        self.assertRegex(out, r'(?m)^-\s+<w:t>Quarterly figures are up\.</w:t>$')
        self.assertRegex(out, r'(?m)^\+\s+<w:t>Quarterly figures are down\.</w:t>$')
        self.assertRegex(out, r'(?m)^@@ [^@]+ @@ == /word/document.xml$')
        self.assertRegex(out, r'(?m)^-\s+<v>41</v>$')
        self.assertRegex(out, r'(?m)^\+\s+<v>1042</v>$')
        self.assertNotIn('Unchanged.', out)


class PackWarnings(ReviewTestCase):
    def test_pack_warns_of_what_check_reports_and_strict_makes_it_fatal(self):
        pkg = write_folder(self.path('p'), changed(BASE, {'word/document.xml~': b'old', '.git/HEAD': b'ref'}))
        archive = self.path('out.docx')
        warnings = self.ok_warned('pack', '--no-sync', pkg, archive)
        self.assertEqual(warnings, [
            'opcdir: pack: warning: %s: /.git/: stray folder: a hidden folder (1 file), not part of the document' % pkg,
            'opcdir: pack: warning: %s: /word/document.xml~: stray file: an editor backup, not part of the document'
            % pkg])
        with zipfile.ZipFile(archive) as z:
            self.assertIn('word/document.xml~', z.namelist())

        with open(archive, 'wb') as f:
            f.write(b'precious')
        r = run('pack', '--no-sync', '--strict', pkg, archive)
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[:2], warnings)
        self.assertEqual(lines[2:], ['opcdir: pack: %s: 2 problems found (--strict); nothing was written' % pkg])
        with open(archive, 'rb') as f:
            self.assertEqual(f.read(), b'precious')
        self.assertEqual(self.leftovers(), [])

        clean = write_folder(self.path('clean'), BASE)
        self.assertEqual(self.status(0, 'pack', '--no-sync', '--strict', clean, archive), ('', ''))
        self.assertEqual(self.status(0, 'check', archive), ('', ''))


class Recover(ReviewTestCase):
    def temp(self, role, package):
        name = '.opc-tmp-%020x-%s-%s' % (random.getrandbits(80), role, package)
        return self.path('docs', name)

    def test_a_commit_cut_between_its_renames_is_never_written_over(self):
        # The two-rename path cut between its renames: the path empty, the
        # last committed version in the backup, the new one in the ready folder.
        docs = self.path('docs')
        os.mkdir(docs)
        pkg = os.path.join(docs, 'report')
        old = dict(BASE)
        new = dict(BASE, **{'word/document.xml': DOCUMENT.replace(b'<w:body>', b'<w:body><w:p/>')})
        backup = self.path('docs', '.opc-tmp-g%016x%03x-b-report' % (7, random.getrandbits(12)))
        ready = self.path('docs', '.opc-tmp-g%016x%03x-r-report' % (8, random.getrandbits(12)))
        write_folder(backup, old)
        write_folder(ready, new)
        archive = self.path('other.docx')
        self.ok('pack', '--no-sync', write_folder(self.path('other'), BASE), archive)
        snapshot = tree(docs)
        for args in (['put', '--no-sync', pkg, '/x.xml'], ['new', '--no-sync', pkg], ['unpack', '--no-sync', archive, pkg],
                     ['ls', pkg]):
            with self.subTest(command=args[0]):
                r = run(*args, stdin=b'<x/>')
                self.assertNotEqual(r.returncode, 0, r.stderr)
                line = r.stderr.decode()
                self.assertIn('interrupted', line)
                self.assertIn('opcdir recover', line)
                # The code's own text would only repeat the sentence.
                self.assertNotIn('File exists', line)
                self.assertEqual(tree(docs), snapshot)
        # Recovery brings back the newer version, and then the package is used again.
        self.ok('recover', docs)
        self.assertEqual(tree(pkg), new)
        self.ok('put', '--no-sync', pkg, '/x.xml', stdin=b'<x/>')
        self.assertEqual(self.ok('cat', pkg, '/x.xml'), b'<x/>')
        self.assertEqual(sorted(os.listdir(docs)), ['report'])

    def test_recover_follows_the_rule_and_dry_run_changes_nothing(self):
        docs = self.path('docs')
        os.mkdir(docs)
        self.ok('new', '--no-sync', os.path.join(docs, 'kept'))
        leftover = write_folder(self.temp('b', 'kept'), {'[Content_Types].xml': b'<old/>'})
        ready = write_folder(self.temp('r', 'lost'), {'[Content_Types].xml': BASE['[Content_Types].xml'],
                                                      'word/document.xml': DOCUMENT})
        unfinished = write_folder(self.temp('s', 'never'), {'x': b''})
        unmarked = write_folder(self.path('docs', '.opc-tmp-by-someone-else'), {'x': b''})
        snapshot = tree(docs)

        out = self.ok('recover', '--dry-run', docs).decode().splitlines()
        self.assertEqual(sorted(out), sorted([
            'would remove %s: left over: the package is complete at its path' % leftover,
            'would rename %s to %s: the package was missing; this is the complete new version of an interrupted '
            'commit' % (ready, os.path.join(docs, 'lost')),
            'would remove %s: unfinished output of a session that never committed' % unfinished,
            'left %s alone: not marked with the package it belongs to; look inside before deleting it' % unmarked,
        ]))
        self.assertEqual(tree(docs), snapshot)

        # One package, by its path: only its own folders.
        self.assertEqual(self.ok('recover', '--no-sync', os.path.join(docs, 'kept')).decode(),
                         'removed %s: left over: the package is complete at its path\n' % leftover)
        self.assertFalse(os.path.exists(leftover))
        # A missing package, by its path: restored whole.
        self.assertTrue(self.ok('recover', '--no-sync', os.path.join(docs, 'lost')).decode().startswith('renamed '))
        self.assertEqual(self.ok('cat', os.path.join(docs, 'lost'), '/word/document.xml'), DOCUMENT)
        # The rest of the folder.
        self.assertEqual(self.ok('recover', '--no-sync', docs).decode().splitlines(), [
            'removed %s: unfinished output of a session that never committed' % unfinished,
            'left %s alone: not marked with the package it belongs to; look inside before deleting it' % unmarked])
        self.assertEqual(sorted(os.listdir(docs)), ['.opc-tmp-by-someone-else', 'kept', 'lost'])
        self.assertEqual(self.ok('recover', os.path.join(docs, 'kept')).decode(),
                         'nothing to recover: no temporary folder of %s is left\n' % os.path.join(docs, 'kept'))

    def test_recover_refuses_a_file_and_a_missing_parent(self):
        a_file = self.path('file.docx')
        with open(a_file, 'wb') as f:
            f.write(b'x')
        self.fails(1, 'recover', a_file, names=[a_file, 'neither a package folder'])
        self.fails(1, 'recover', self.path('absent', 'pkg'), names=[self.path('absent')])


if __name__ == '__main__':
    tooltest.main()
