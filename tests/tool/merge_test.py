"""opcdir merge, git's merge driver: documents made and edited with
python-docx merged part by part, small packages that each show one rule, and
real git merges with the driver configured as the README says.
Usage: merge_test.py OPCDIR [TestClass...]"""
import io
import os
import resource
import shutil
import struct
import subprocess
import zipfile
import zlib
import xml.etree.ElementTree as ET

import docx
import openpyxl

import tooltest
from tooltest import ToolTestCase

CT_NS = 'http://schemas.openxmlformats.org/package/2006/content-types'
REL_NS = 'http://schemas.openxmlformats.org/package/2006/relationships'
IMAGE = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/image'


def png(rgb):
    """A 4x4 PNG of one colour, which python-docx takes as a picture."""
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    raw = b''.join(b'\x00' + bytes(rgb) * 4 for _ in range(4))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 4, 4, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


def parts_of(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: z.read(i) for i in z.infolist()}


def methods_of(path):
    with zipfile.ZipFile(path) as z:
        return {i.compress_type for i in z.infolist()}


def write_package(path, parts, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, 'w', compression) as z:
        for name, data in parts.items():
            z.writestr(name, data)


def content_types(*entries):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Types xmlns="%s">%s</Types>' % (CT_NS, ''.join(entries))).encode()


def default(ext, ctype):
    return '<Default Extension="%s" ContentType="%s"/>' % (ext, ctype)


DEFAULTS = (default('xml', 'application/xml'), default('rels', 'application/vnd.openxmlformats-package.relationships+xml'))


def rels(*entries):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="%s">%s</Relationships>'
            % (REL_NS, ''.join('<Relationship Id="%s" Type="%s" Target="%s"/>' % e for e in entries))).encode()


def paragraphs(path):
    return [p.text for p in docx.Document(path).paragraphs]


class MergeTestCase(ToolTestCase):
    def merge(self, base, ours, theirs, status, *extra):
        """Runs the driver on copies, OURS last: (OURS's new bytes, the lines of
        standard error). A failed merge must leave OURS as it was."""
        paths = []
        for name, data in (('base', base), ('ours', ours), ('theirs', theirs)):
            path = self.path(name + '.docx')
            with open(path, 'wb') as f:
                f.write(data)
            paths.append(path)
        r = tooltest.run('merge', '--no-sync', *paths, *extra)
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertEqual(r.stdout, b'')
        with open(paths[1], 'rb') as f:
            merged = f.read()
        if status == 2:
            self.assertEqual(merged, ours)
        self.assertEqual(self.leftovers(), [])
        return paths[1], r.stderr.decode('utf-8', 'replace').splitlines()

    def assert_conflicts(self, lines, *parts):
        self.assertEqual(len(lines), len(parts), lines)
        for line, part in zip(lines, parts):
            self.assertTrue(line.startswith('opcdir: merge: '), line)
            self.assertIn('part "%s"' % part, line)
            self.assertTrue(line.endswith('; ours kept') or line.endswith('; ours kept for what clashed, the other entries merged'), line)


def saved(document):
    out = io.BytesIO()
    document.save(out)
    return out.getvalue()


class MergeDocuments(MergeTestCase):
    """Real documents from python-docx, merged by the tool as git would call it."""

    def setUp(self):
        super().setUp()
        document = docx.Document()
        for i in range(6):
            document.add_paragraph('Paragraph %d of the report.' % i)
        self.base = saved(document)

    def edited(self, edit):
        document = docx.Document(io.BytesIO(self.base))
        edit(document)
        return saved(document)

    def set_text(self, index, text):
        def edit(document):
            document.paragraphs[index].text = text
        return self.edited(edit)

    def test_edits_of_different_paragraphs_merge_in_the_form_ours_came_in(self):
        ours = self.set_text(1, 'Ours rewrote paragraph one.')
        theirs = self.set_text(4, 'Theirs rewrote paragraph four.')
        expected = ['Paragraph 0 of the report.', 'Ours rewrote paragraph one.', 'Paragraph 2 of the report.',
                    'Paragraph 3 of the report.', 'Theirs rewrote paragraph four.', 'Paragraph 5 of the report.']
        stored = lambda data: tooltest.run('clean', stdin=data).stdout
        for form, convert, methods in (('as saved', lambda d: d, {zipfile.ZIP_DEFLATED}),
                                       ('stored by clean', stored, {zipfile.ZIP_STORED})):
            with self.subTest(form=form):
                path, lines = self.merge(convert(self.base), convert(ours), convert(theirs), 0)
                self.assertEqual(lines, [])
                self.assertEqual(paragraphs(path), expected)
                self.assertEqual(methods_of(path), methods)
                with open(path, 'rb') as f:
                    merged = f.read()
                if methods == {zipfile.ZIP_STORED}:
                    # The repository's form: clean leaves it as it is.
                    self.assertEqual(stored(merged), merged)
                # Every other part is ours byte for byte; the document gains no byte
                # that neither side wrote.
                ours_parts, merged_parts = parts_of(self.path('ours.docx')), parts_of(path)
                self.assertEqual(set(merged_parts), set(parts_of(self.path('theirs.docx'))))
                for name in merged_parts:
                    if name != 'word/document.xml':
                        self.assertEqual(merged_parts[name], ours_parts[name], name)
                sizes = [len(parts_of(io.BytesIO(d))['word/document.xml']) for d in (self.base, ours, theirs)]
                self.assertEqual(len(merged_parts['word/document.xml']), sizes[1] + sizes[2] - sizes[0])

    def test_table_and_picture_on_one_side_text_on_the_other(self):
        def add(document):
            table = document.add_table(rows=2, cols=2)
            for r in range(2):
                for c in range(2):
                    table.cell(r, c).text = 'cell %d%d' % (r, c)
            document.add_picture(io.BytesIO(png((200, 30, 30))))
        theirs = self.edited(add)
        ours = self.set_text(2, 'Ours changed the second paragraph.')
        for a, b, order in ((ours, theirs, 'ours edits text'), (theirs, ours, 'ours adds the table')):
            with self.subTest(order=order):
                path, lines = self.merge(self.base, a, b, 0)
                self.assertEqual(lines, [])
                document = docx.Document(path)
                self.assertEqual(document.paragraphs[2].text, 'Ours changed the second paragraph.')
                self.assertEqual([[c.text for c in row.cells] for row in document.tables[0].rows],
                                 [['cell 00', 'cell 01'], ['cell 10', 'cell 11']])
                self.assertEqual(len(document.inline_shapes), 1)
                blip = document.inline_shapes[0]._inline.graphic.graphicData.pic.blipFill.blip
                self.assertEqual(document.part.related_parts[blip.embed].blob, png((200, 30, 30)))
                # opcdir check finds nothing wrong: every part has its content type.
                self.ok('check', '--deep', path)

    def test_both_sides_changing_one_paragraph_conflict_and_ours_stays_a_document(self):
        ours = self.set_text(3, 'Ours says this.')
        theirs = self.edited(lambda d: (setattr(d.paragraphs[3], 'text', 'Theirs says that.'),
                                        setattr(d.paragraphs[0], 'text', 'Theirs also changed the first.')))
        path, lines = self.merge(self.base, ours, theirs, 1, 'docs/report.docx')
        # What clashed as a reader sees it, then the part.
        self.assertEqual(lines[0], 'opcdir: merge: docs/report.docx: body paragraph 4: changed on both sides: '
                                   'ours "Ours says this.", theirs differs')
        self.assert_conflicts(lines[1:], '/word/document.xml')
        self.assertEqual(paragraphs(path), paragraphs(io.BytesIO(ours)))
        self.ok('check', '--deep', path)

    def test_pictures_both_sides_added_are_both_kept_unless_in_one_place(self):
        def picture_in(index, rgb):
            return self.edited(lambda d: d.paragraphs[index].add_run().add_picture(io.BytesIO(png(rgb))))

        def pictures(path):
            document = docx.Document(path)
            out = []
            for i, p in enumerate(document.paragraphs):
                for blip in p._p.xpath('.//a:blip'):
                    out.append((i, document.part.related_parts[blip.get(
                        '{http://schemas.openxmlformats.org/officeDocument/2006/relationships}embed')].blob))
            return out
        # python-docx gives both pictures one name and one Id: theirs is renamed
        # and renumbered, so that the merge keeps both.
        path, lines = self.merge(self.base, picture_in(1, (255, 0, 0)), picture_in(4, (0, 0, 255)), 0)
        self.assertEqual(lines, [])
        self.assertEqual(pictures(path), [(1, png((255, 0, 0))), (4, png((0, 0, 255)))])
        self.assertEqual(paragraphs(path), paragraphs(io.BytesIO(self.base)))
        self.ok('check', '--deep', path)
        # In one place, they clash there, and ours stays whole.
        red, blue = picture_in(2, (255, 0, 0)), picture_in(2, (0, 0, 255))
        path, lines = self.merge(self.base, red, blue, 1)
        self.assertRegex(lines[0], r'body paragraph 3: changed on both sides: ours "Paragraph 2 of the report.\[picture '
                                   r'[0-9a-f]{16}\]"')
        self.assertEqual(pictures(path), [(2, png((255, 0, 0)))])


W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'


def add_list(document, texts, number_format=None, level_text=None, before=None, container=None):
    """Paragraphs of texts in a list of their own (before paragraph number
    before, or at the end of container, the body if none), as python-docx
    users make one: a new list (the next free numId) over the List Number
    style's definition, its numbering restarted; or, given number_format,
    over a new definition (the next free abstractNumId) of that format and
    level_text."""
    from docx.oxml import parse_xml
    from docx.oxml.ns import nsdecls
    numbering = document.part.numbering_part.element
    abstract = numbering.num_having_numId(document.styles['List Number'].element.pPr.numPr.numId.val).abstractNumId.val
    if number_format:
        abstract = 1 + max(int(a.get('{%s}abstractNumId' % W)) for a in numbering.iterchildren('{%s}abstractNum' % W))
        numbering.num_lst[0].addprevious(parse_xml(
            '<w:abstractNum %s w:abstractNumId="%d"><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="%s"/>'
            '<w:lvlText w:val="%s"/></w:lvl></w:abstractNum>' % (nsdecls('w'), abstract, number_format, level_text)))
    num = numbering.add_num(abstract)
    num.add_lvlOverride(ilvl=0).add_startOverride(1)
    at = document.paragraphs[before] if before is not None else None
    for text in texts:
        p = (at.insert_paragraph_before(text, style='List Number') if at
             else (container or document).add_paragraph(text, style='List Number'))
        numPr = p._p.get_or_add_pPr().get_or_add_numPr()
        numPr.get_or_add_ilvl().val = 0
        numPr.get_or_add_numId().val = num.numId


def list_document():
    """A heading, a numbered list of two steps and three paragraphs."""
    document = docx.Document()
    document.add_paragraph('Steps:')
    for text in ('First step', 'Second step'):
        document.add_paragraph(text, style='List Number')
    for i in range(3):
        document.add_paragraph('Paragraph %d.' % i)
    return saved(document)


def lists(path):
    """Each paragraph's text, then for one in a list the format its list
    shows (a restarted one with "restarted") and which list it is in, the
    lists numbered by first use: read with python-docx."""
    document = docx.Document(path)
    numbering = document.part.numbering_part.element
    abstracts = {a.get('{%s}abstractNumId' % W): a for a in numbering.iterchildren('{%s}abstractNum' % W)}
    assert len(abstracts) == len(list(numbering.iterchildren('{%s}abstractNum' % W))), 'one id a definition'
    style_lists = {s.style_id: s.element.pPr.numPr.numId.val for s in document.styles
                   if s.element.pPr is not None and s.element.pPr.numPr is not None and s.element.pPr.numPr.numId is not None}
    out, order = [], []
    for p in document.paragraphs:
        numPr = p._p.pPr.numPr if p._p.pPr is not None else None
        num_id = numPr.numId.val if numPr is not None and numPr.numId is not None else style_lists.get(p.style.style_id)
        if num_id is None:
            out.append((p.text,))
            continue
        num = numbering.num_having_numId(num_id)
        level = abstracts[str(num.abstractNumId.val)].find('{%s}lvl' % W)
        shown = ' '.join(level.find('{%s}%s' % (W, e)).get('{%s}val' % W) for e in ('numFmt', 'lvlText'))
        if num.find('{%s}lvlOverride/{%s}startOverride' % (W, W)) is not None:
            shown += ' restarted'
        if num_id not in order:
            order.append(num_id)
        out.append((p.text, shown, order.index(num_id)))
    return out


class MergeLists(MergeTestCase):
    """Numbering both sides added to a python-docx document: lists restarted
    and lists of a new format, which take the same next ids on each side."""

    def setUp(self):
        super().setUp()
        self.base = list_document()

    def edited(self, edit):
        document = docx.Document(io.BytesIO(self.base))
        edit(document)
        return saved(document)

    def test_lists_both_sides_added_keep_their_own_numbering(self):
        def redefined(value, element='lvlText'):
            def edit(document):
                numbering = document.part.numbering_part.element
                abstract = numbering.num_having_numId(document.styles['List Number'].element.pPr.numPr.numId.val
                                                      ).abstractNumId.val
                for a in numbering.iterchildren('{%s}abstractNum' % W):
                    if a.get('{%s}abstractNumId' % W) == str(abstract):
                        a.find('{%s}lvl/{%s}%s' % (W, W, element)).set('{%s}val' % W, value)
            return edit
        steps = [('Steps:',), ('First step', 'decimal %1.', 0), ('Second step', 'decimal %1.', 0)]
        text = [('Paragraph %d.' % i,) for i in range(3)]
        cases = [
            # (what, ours' edit, theirs' edit, the merge's lists; None for a conflict)
            ('a list restarted on each side', lambda d: add_list(d, ['Ours one', 'Ours two'], before=4),
             lambda d: add_list(d, ['Theirs one']),
             steps + text[:1] + [('Ours one', 'decimal %1. restarted', 1), ('Ours two', 'decimal %1. restarted', 1)]
             + text[1:] + [('Theirs one', 'decimal %1. restarted', 2)]),
            ('a list of a new format on each side',
             lambda d: add_list(d, ['Ours a', 'Ours b'], 'lowerLetter', '%1)', before=4),
             lambda d: add_list(d, ['Theirs I'], 'upperRoman', '%1.'),
             steps + text[:1] + [('Ours a', 'lowerLetter %1) restarted', 1), ('Ours b', 'lowerLetter %1) restarted', 1)]
             + text[1:] + [('Theirs I', 'upperRoman %1. restarted', 2)]),
            ('a list against text', lambda d: add_list(d, ['Ours a'], 'lowerLetter', '%1)'),
             lambda d: setattr(d.paragraphs[3], 'text', 'Theirs text.'),
             steps + [('Theirs text.',)] + text[1:] + [('Ours a', 'lowerLetter %1) restarted', 1)]),
            ('one definition changed on both sides', redefined('%1)'), redefined('(%1)'), None),
            # Apart in its markup, but one definition: its lists change on both sides.
            ('one definition changed apart', redefined('%1)'), redefined('3', 'start'), None),
        ]
        for what, to_ours, to_theirs, want in cases:
            with self.subTest(case=what):
                ours, theirs = self.edited(to_ours), self.edited(to_theirs)
                path, lines = self.merge(self.base, ours, theirs, 0 if want else 1)
                if want:
                    self.assertEqual(lines, [])
                    self.assertEqual(lists(path), want)
                    self.ok('check', '--deep', path)
                else:
                    self.assertEqual(lists(path), lists(io.BytesIO(ours)))
                    self.assertTrue(any('part "/word/numbering.xml": both sides changed one numbering definition'
                                        in line for line in lines), lines)

    def test_a_list_theirs_uses_in_a_header_follows_its_renumbered_list(self):
        # Both sides add a list under the same next numId: theirs' moves, and
        # the header that uses it must move with it, not show ours' list.
        ours = self.edited(lambda d: add_list(d, ['Ours a'], 'lowerLetter', '%1)', before=4))
        theirs = self.edited(lambda d: add_list(d, ['Theirs I'], 'upperRoman', '%1.',
                                                container=d.sections[0].header))
        path, lines = self.merge(self.base, ours, theirs, 0)
        self.assertEqual(lines, [])
        self.ok('check', '--deep', path)
        document = docx.Document(path)
        numbering = document.part.numbering_part.element

        def shown(paragraph):
            num = numbering.num_having_numId(paragraph._p.pPr.numPr.numId.val)
            for a in numbering.iterchildren('{%s}abstractNum' % W):
                if a.get('{%s}abstractNumId' % W) == str(num.abstractNumId.val):
                    return a.find('{%s}lvl/{%s}numFmt' % (W, W)).get('{%s}val' % W)
        header = [p for p in document.sections[0].header.paragraphs if p.text == 'Theirs I']
        body = [p for p in document.paragraphs if p.text == 'Ours a']
        self.assertEqual(len(header), 1)
        self.assertEqual(len(body), 1)
        self.assertEqual(shown(header[0]), 'upperRoman')
        self.assertEqual(shown(body[0]), 'lowerLetter')

    def test_the_text_view_shows_each_list_and_reads_on_where_numbering_cannot_be_read(self):
        document = docx.Document(io.BytesIO(self.base))
        add_list(document, ['Ours a'], 'lowerLetter', '%1)')
        parts = parts_of(io.BytesIO(saved(document)))
        for what, numbering, lines in (
                ('as written', parts['word/numbering.xml'],
                 ['Steps:', '[list: decimal "%1.", level 1] First step', '[list: decimal "%1.", level 1] Second step',
                  'Paragraph 0.', 'Paragraph 1.', 'Paragraph 2.', '[list: lowerLetter "%1)", level 1] Ours a']),
                ('cut short', parts['word/numbering.xml'][:300],
                 ['Steps:', '[list: undefined, level 1] First step', '[list: undefined, level 1] Second step',
                  'Paragraph 0.', 'Paragraph 1.', 'Paragraph 2.', '[list: undefined, level 1] Ours a'])):
            with self.subTest(numbering=what):
                write_package(self.path('lists.docx'), dict(parts, **{'word/numbering.xml': numbering}))
                r = tooltest.run('textconv', '--text', self.path('lists.docx'))
                self.assertEqual((r.returncode, r.stderr), (0, b''))
                self.assertEqual(r.stdout.decode().splitlines(), lines)

    def test_lists_both_sides_added_in_libreoffice_keep_their_own_numbering(self):
        if not shutil.which('soffice'):
            self.skipTest('LibreOffice (soffice) is not installed: scripts/setup.sh installs it')
        import meaning_test
        # LibreOffice numbers definitions and lists anew on every save: a new
        # one takes the ids of those that were there, which move up.
        base, = meaning_test.libreoffice_saved([self.base], 'docx', self.dir)
        self.base = base
        cases = [
            # (what, ours' edit, theirs' edit)
            ('a list of a new format on each side',
             lambda d: add_list(d, ['Ours a', 'Ours b'], 'lowerLetter', '%1)', before=4),
             lambda d: add_list(d, ['Theirs I'], 'upperRoman', '%1.')),
            ('a list restarted on each side', lambda d: add_list(d, ['Ours one'], before=4),
             lambda d: add_list(d, ['Theirs one'])),
        ]
        resaved = meaning_test.libreoffice_saved([self.edited(e) for case in cases for e in case[1:]], 'docx', self.dir)
        for i, (what, _, _) in enumerate(cases):
            ours, theirs = resaved[2 * i], resaved[2 * i + 1]
            with self.subTest(case=what):
                path, lines = self.merge(base, ours, theirs, 0)
                self.assertEqual(lines, [])
                mine, other, got = lists(io.BytesIO(ours)), lists(io.BytesIO(theirs)), lists(path)
                # Ours' document, then theirs' list at the end, a list of its own.
                self.assertEqual(got[:-1], mine)
                self.assertEqual(got[-1], other[-1][:2] + (1 + max(x[2] for x in mine if len(x) > 1),))


class MergeRules(MergeTestCase):
    """One small package per rule, each part given as bytes."""

    def package(self, parts, ct=DEFAULTS):
        out = io.BytesIO()
        write_package(out, dict({'[Content_Types].xml': content_types(*ct)}, **parts))
        return out.getvalue()

    def test_parts_by_side(self):
        base = {'a.xml': b'<a/>', 'b.bin': b'\x00one', 'c.bin': b'\x00c', 'd.xml': b'<d/>', 'e.bin': b'e'}
        cases = [
            # (what, ours, theirs, status, merged parts, conflicting parts)
            ('theirs adds, ours removes', dict(base, **{'new.xml': b'<n/>'}), {k: v for k, v in base.items() if k != 'c.bin'},
             0, dict({k: v for k, v in base.items() if k != 'c.bin'}, **{'new.xml': b'<n/>'}), []),
            ('binary changed on one side', base, dict(base, **{'b.bin': b'\x00two'}), 0,
             dict(base, **{'b.bin': b'\x00two'}), []),
            ('the same change on both', dict(base, **{'b.bin': b'\x00two'}), dict(base, **{'b.bin': b'\x00two'}), 0,
             dict(base, **{'b.bin': b'\x00two'}), []),
            ('binary changed on both, differently', dict(base, **{'b.bin': b'\x00two'}),
             dict(base, **{'b.bin': b'\x00three', 'e.bin': b'E'}), 1, dict(base, **{'b.bin': b'\x00two', 'e.bin': b'E'}),
             ['/b.bin']),
            ('removed on one side, changed on the other', {k: v for k, v in base.items() if k != 'd.xml'},
             dict(base, **{'d.xml': b'<d x="1"/>'}), 1, {k: v for k, v in base.items() if k != 'd.xml'}, ['/d.xml']),
            ('changed on one side, removed on the other', dict(base, **{'d.xml': b'<d x="1"/>'}),
             {k: v for k, v in base.items() if k != 'd.xml'}, 1, dict(base, **{'d.xml': b'<d x="1"/>'}), ['/d.xml']),
            ('added on both, differently', dict(base, **{'n.xml': b'<n>1</n>'}), dict(base, **{'n.xml': b'<n>2</n>'}), 1,
             dict(base, **{'n.xml': b'<n>1</n>'}), ['/n.xml']),
        ]
        for what, ours, theirs, status, merged, conflicts in cases:
            with self.subTest(what=what):
                path, lines = self.merge(self.package(base), self.package(ours), self.package(theirs), status)
                self.assert_conflicts(lines, *conflicts)
                got = parts_of(path)
                self.assertEqual(got.pop('[Content_Types].xml'), content_types(*DEFAULTS))
                self.assertEqual(got, merged)

    def test_xml_changed_on_both_sides_merges_over_its_markup(self):
        base = b'<?xml version="1.0"?>\n<r xmlns:a="urn:a"><p>one</p><p>two</p><q/><p>three</p></r>'
        cases = [
            # (what, ours, theirs, merged or None for a conflict)
            ('different text', base.replace(b'one', b'ONE'), base.replace(b'three', b'THREE'),
             base.replace(b'one', b'ONE').replace(b'three', b'THREE')),
            ('an element added, an attribute changed', base.replace(b'<q/>', b'<q/><p>new</p>'),
             base.replace(b'<p>one', b'<p id="1">one'), base.replace(b'<q/>', b'<q/><p>new</p>').replace(b'<p>one', b'<p id="1">one')),
            ('the same text, differently', base.replace(b'two', b'2'), base.replace(b'two', b'II'), None),
            ('changes that touch', base.replace(b'<p>two', b'<p id="2">two'), base.replace(b'two', b'deux'), None),
            ('both insert at one place', base.replace(b'<q/>', b'<q/><s/>'), base.replace(b'<q/>', b'<q/><t/>'), None),
            # Apart, each is fine; together the prefix is unbound.
            ('not well-formed together', base.replace(b' xmlns:a="urn:a"', b''), base.replace(b'<p>three', b'<a:p>three').replace(
                b'three</p>', b'three</a:p>'), None),
        ]
        for what, ours, theirs, merged in cases:
            with self.subTest(what=what):
                path, lines = self.merge(self.package({'x.xml': base}), self.package({'x.xml': ours}),
                                         self.package({'x.xml': theirs}), 0 if merged else 1)
                self.assertEqual(parts_of(path)['x.xml'], merged or ours)
                self.assert_conflicts(lines, *([] if merged else ['/x.xml']))

    def test_a_part_too_large_to_merge_is_a_conflict_in_bounded_memory(self):
        if tooltest.SANITIZED:
            self.skipTest('not under the sanitizers, whose shadow memory a limit of address space cuts off')
        # 3 million tags in 12 MB: held as tokens, three versions would take
        # far more than the limit below.
        base = b'<r>' + b'<b/>' * 3000000 + b'</r>'
        versions = [base, b'<r><c/>' + base[7:], base[:-8] + b'<c/></r>']
        packed = []
        for data in versions:
            out = io.BytesIO()
            write_package(out, {'[Content_Types].xml': content_types(*DEFAULTS), 'x.xml': data}, zipfile.ZIP_STORED)
            packed.append(out.getvalue())
        paths = []
        for name, data in zip(('base', 'ours', 'theirs'), packed):
            paths.append(self.path(name + '.docx'))
            with open(paths[-1], 'wb') as f:
                f.write(data)

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (400 << 20, 400 << 20))
        r = subprocess.run([tooltest.OPCDIR, 'merge', '--no-sync', *paths], capture_output=True, timeout=120,
                           preexec_fn=limit)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assert_conflicts(r.stderr.decode().splitlines(), '/x.xml')
        self.assertIn('too large to merge', r.stderr.decode())
        self.assertEqual(parts_of(paths[1])['x.xml'], versions[1])

    def test_relationships_merge_by_id(self):
        source = b'<doc/>'
        base = rels(('rId1', IMAGE, 'media/a.png'))
        cases = [
            # (what, ours' relationships, theirs', merged Ids and targets or None)
            ('different Ids added', rels(('rId1', IMAGE, 'media/a.png'), ('rId2', IMAGE, 'media/b.png')),
             rels(('rId1', IMAGE, 'media/a.png'), ('rId3', IMAGE, 'media/c.png')),
             [('rId1', 'media/a.png'), ('rId2', 'media/b.png'), ('rId3', 'media/c.png')]),
            ('one removed, one changed', rels(),
             rels(('rId1', IMAGE, 'media/a.png'), ('rId5', IMAGE, 'media/e.png')), [('rId5', 'media/e.png')]),
            ('one Id, two targets', rels(('rId1', IMAGE, 'media/a.png'), ('rId2', IMAGE, 'media/b.png')),
             rels(('rId1', IMAGE, 'media/a.png'), ('rId2', IMAGE, 'media/z.png')), None),
            ('one Id, two types', rels(('rId1', IMAGE, 'media/a.png'), ('rId2', IMAGE, 'media/b.png')),
             rels(('rId1', IMAGE, 'media/a.png'), ('rId2', IMAGE + 'x', 'media/b.png')), None),
            ('changed on one side, removed on the other', rels(('rId1', IMAGE, 'media/A.png')), rels(), None),
        ]
        for what, ours, theirs, merged in cases:
            with self.subTest(what=what):
                # Theirs also changes the part the relationships belong to: kept
                # ours where they conflict, so that it names no missing Id.
                b = self.package({'word/doc.xml': source, 'word/_rels/doc.xml.rels': base})
                o = self.package({'word/doc.xml': source, 'word/_rels/doc.xml.rels': ours})
                t = self.package({'word/doc.xml': b'<doc theirs="1"/>', 'word/_rels/doc.xml.rels': theirs})
                path, lines = self.merge(b, o, t, 0 if merged else 1)
                got = parts_of(path)
                if merged:
                    self.assertEqual(lines, [])
                    self.assertEqual(got['word/doc.xml'], b'<doc theirs="1"/>')
                    root = ET.fromstring(got['word/_rels/doc.xml.rels'])
                    self.assertEqual([(e.get('Id'), e.get('Target')) for e in root], merged)
                else:
                    self.assert_conflicts(lines, '/word/_rels/doc.xml.rels', '/word/doc.xml')
                    self.assertIn('relationship "rId', lines[0])
                    self.assertEqual(got['word/_rels/doc.xml.rels'], ours)
                    self.assertEqual(got['word/doc.xml'], source)

    def test_a_part_both_added_is_kept_twice_only_where_a_document_may_hold_many(self):
        R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
        def doc(inner):
            return ('<doc xmlns:r="%s">%s</doc>' % (R, inner)).encode()
        for kind, target, clean in (('image', 'media/image1.png', True), ('comments', 'comments.xml', False)):
            with self.subTest(kind=kind):
                def side(source, data):
                    return self.package({'word/doc.xml': source,
                                         'word/_rels/doc.xml.rels': rels(('rId2', R + '/' + kind, target)),
                                         'word/' + target: data})
                b = self.package({'word/doc.xml': doc('<p>a</p><p>b</p>'), 'word/_rels/doc.xml.rels': rels()})
                # Each side refers to its own addition in another place.
                path, lines = self.merge(b, side(doc('<x r:id="rId2"/><p>a</p><p>b</p>'), b'\x00ours'),
                                         side(doc('<p>a</p><p>b</p><x r:id="rId2"/>'), b'\x00theirs'), 0 if clean else 1)
                got = parts_of(path)
                if clean:
                    # Theirs renamed and renumbered, with its reference.
                    self.assertEqual(got['word/media/image1.png'], b'\x00ours')
                    self.assertEqual(got['word/media/image2.png'], b'\x00theirs')
                    targets = {e.get('Id'): e.get('Target') for e in ET.fromstring(got['word/_rels/doc.xml.rels'])}
                    ids = [x.get('{%s}id' % R) for x in ET.fromstring(got['word/doc.xml']).iter('x')]
                    self.assertEqual([targets[i] for i in ids], ['media/image1.png', 'media/image2.png'])
                else:
                    # One document holds one comments part: the clash stays.
                    self.assertTrue(any('part "/word/comments.xml"' in line for line in lines), lines)
                    self.assertEqual(got['word/comments.xml'], b'\x00ours')
                    self.assertNotIn('word/comments2.xml', got)

    def test_core_properties_take_the_later_save_and_merge_the_rest_by_name(self):
        CORE = 'application/vnd.openxmlformats-package.core-properties+xml'
        ct = DEFAULTS + ('<Override PartName="/docProps/core.xml" ContentType="%s"/>' % CORE,)

        def core(modified, by, revision, title='Report'):
            return self.package({'docProps/core.xml': (
                '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
                'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/">'
                '<dc:title>%s</dc:title><cp:lastModifiedBy>%s</cp:lastModifiedBy><cp:revision>%s</cp:revision>'
                '<dcterms:modified>%s</dcterms:modified></cp:coreProperties>' % (title, by, revision, modified)).encode()},
                ct=ct)

        def properties(path):
            root = ET.fromstring(parts_of(path)['docProps/core.xml'])
            return {e.tag.split('}')[1]: e.text for e in root}
        base = core('2026-01-01T10:00:00Z', 'Ann', '3')
        # Saved by both: the later save's date and author, the higher revision, theirs' title.
        path, lines = self.merge(base, core('2026-02-01T10:00:00Z', 'Bob', '7'),
                                 core('2026-01-15T10:00:00Z', 'Cid', '9', title='Final report'), 0)
        self.assertEqual(lines, [])
        self.assertEqual(properties(path), {'title': 'Final report', 'lastModifiedBy': 'Bob', 'revision': '9',
                                            'modified': '2026-02-01T10:00:00Z'})
        # A title both changed is still theirs against ours.
        path, lines = self.merge(base, core('2026-02-01T10:00:00Z', 'Bob', '4', title='Ours'),
                                 core('2026-01-15T10:00:00Z', 'Cid', '4', title='Theirs'), 1)
        self.assertIn('the property "title"', lines[0])
        self.assertEqual(properties(path)['title'], 'Ours')

    def test_a_part_saved_under_another_name_is_known_by_what_reaches_it(self):
        R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
        CHART = 'application/vnd.openxmlformats-officedocument.drawingml.chart+xml'

        def package(chart_name, chart, note=b'<n/>'):
            return self.package({'word/doc.xml': ('<doc xmlns:r="%s"><c r:id="rId2"/></doc>' % R).encode(),
                                 'word/_rels/doc.xml.rels': rels(('rId2', R + '/chart', 'charts/' + chart_name)),
                                 'word/charts/' + chart_name: chart, 'word/note.xml': note},
                                ct=DEFAULTS + ('<Override PartName="/word/charts/%s" ContentType="%s"/>'
                                               % (chart_name, CHART),))
        base = package('chart1.xml', b'<chart>base</chart>')
        ours = package('chart1.xml', b'<chart>ours</chart>')
        # Theirs was saved by an editor that numbers its charts anew.
        theirs = package('chart46.xml', b'<chart>base</chart>', note=b'<n theirs="1"/>')
        path, lines = self.merge(base, ours, theirs, 0)
        self.assertEqual(lines, [])
        got = parts_of(path)
        self.assertEqual(got['word/charts/chart1.xml'], b'<chart>ours</chart>')
        self.assertNotIn('word/charts/chart46.xml', got)
        self.assertEqual(got['word/note.xml'], b'<n theirs="1"/>')
        self.assertIn(b'/word/charts/chart1.xml', got['[Content_Types].xml'])
        self.assertNotIn(b'chart46', got['[Content_Types].xml'])

    def test_comments_both_sides_added_are_both_kept_with_their_anchors(self):
        W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
        R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
        WORD = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml'
        ct = DEFAULTS + ('<Override PartName="/word/document.xml" ContentType="%s"/>' % WORD,)

        def document(paragraphs, comments):
            """paragraphs: (text, comment id or None); comments: id -> (author, text)."""
            body = ''.join('<w:p><w:r><w:t>%s</w:t></w:r>%s</w:p>' % (t, '' if c is None else
                           '<w:r><w:commentReference w:id="%s"/></w:r>' % c) for t, c in paragraphs)
            notes = ''.join('<w:comment w:id="%s" w:author="%s"><w:p><w:r><w:t>%s</w:t></w:r></w:p></w:comment>'
                            % (i, a, t) for i, (a, t) in comments.items())
            return self.package({
                '_rels/.rels': rels(('rId1', R + '/officeDocument', 'word/document.xml')),
                'word/document.xml': ('<w:document xmlns:w="%s"><w:body>%s</w:body></w:document>' % (W, body)).encode(),
                'word/_rels/document.xml.rels': rels(('rId1', R + '/comments', 'comments.xml')),
                'word/comments.xml': ('<w:comments xmlns:w="%s">%s</w:comments>' % (W, notes)).encode()}, ct=ct)

        def comments_by_paragraph(path):
            parts = parts_of(path)
            text = {c.get('{%s}id' % W): (c.get('{%s}author' % W), ''.join(t.text for t in c.iter('{%s}t' % W)))
                    for c in ET.fromstring(parts['word/comments.xml'])}
            self.assertEqual(len(text), len(ET.fromstring(parts['word/comments.xml'])), 'one id a comment')
            return [[text[r.get('{%s}id' % W)] for r in p.iter('{%s}commentReference' % W)]
                    for p in ET.fromstring(parts['word/document.xml']).iter('{%s}p' % W)
                    if p.find('{%s}r/{%s}t' % (W, W)) is not None]
        lines = [('One', 0), ('Two', None), ('Three', None)]
        old = {0: ('Ann', 'Check this')}
        base = document(lines, old)
        ours = document([lines[0], ('Two', 1), lines[2]], {**old, 1: ('Bob', 'Ours says')})
        theirs = document([lines[0], lines[1], ('Three', 1)], {**old, 1: ('Cid', 'Theirs says')})
        path, lines_ = self.merge(base, ours, theirs, 0)
        self.assertEqual(lines_, [])
        self.assertEqual(comments_by_paragraph(path),
                         [[('Ann', 'Check this')], [('Bob', 'Ours says')], [('Cid', 'Theirs says')]])

    def test_bookmarks_both_sides_added_under_one_id_keep_an_id_each(self):
        W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
        R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'

        def document(marks):
            """marks: paragraph index -> (id, name) of a bookmark around it."""
            body = ''
            for i, text in enumerate(['One', 'Two', 'Three']):
                mark = marks.get(i)
                start = '<w:bookmarkStart w:id="%s" w:name="%s"/>' % mark if mark else ''
                end = '<w:bookmarkEnd w:id="%s"/>' % mark[0] if mark else ''
                body += '<w:p>%s<w:r><w:t>%s</w:t></w:r>%s</w:p>' % (start, text, end)
            return self.package({
                '_rels/.rels': rels(('rId1', R + '/officeDocument', 'word/document.xml')),
                'word/document.xml': ('<w:document xmlns:w="%s"><w:body>%s</w:body></w:document>' % (W, body)).encode()})
        path, lines = self.merge(document({}), document({0: ('0', 'ours')}), document({2: ('0', 'theirs')}), 0)
        self.assertEqual(lines, [])
        root = ET.fromstring(parts_of(path)['word/document.xml'])
        starts = {e.get('{%s}name' % W): e.get('{%s}id' % W) for e in root.iter('{%s}bookmarkStart' % W)}
        ends = [e.get('{%s}id' % W) for e in root.iter('{%s}bookmarkEnd' % W)]
        self.assertEqual(sorted(starts), ['ours', 'theirs'])
        self.assertNotEqual(starts['ours'], starts['theirs'])
        self.assertEqual(sorted(ends), sorted(starts.values()))

    def test_revision_ids_both_sides_saved_are_their_union(self):
        W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'

        def settings(*ids, zoom='100'):
            rsids = ''.join('<w:rsid w:val="%s"/>' % i for i in ids)
            return self.package({'word/settings.xml': ('<w:settings xmlns:w="%s"><w:zoom w:percent="%s"/><w:rsids>'
                                                       '<w:rsidRoot w:val="00A1"/>%s</w:rsids></w:settings>'
                                                       % (W, zoom, rsids)).encode()})
        path, lines = self.merge(settings('00A1'), settings('00A1', '00B2', zoom='90'), settings('00A1', '00C3'), 0)
        self.assertEqual(lines, [])
        root = ET.fromstring(parts_of(path)['word/settings.xml'])
        self.assertEqual([e.get('{%s}val' % W) for e in root.iter('{%s}rsid' % W)], ['00A1', '00B2', '00C3'])
        self.assertEqual(root.find('{%s}zoom' % W).get('{%s}percent' % W), '90')

    def test_what_the_merged_relationships_name_is_kept(self):
        doc = b'<doc><pic r="rId1"/><p>one</p><p>two</p></doc>'
        base = {'word/doc.xml': doc, 'word/_rels/doc.xml.rels': rels(('rId1', IMAGE, 'media/a.png')),
                'word/media/a.png': b'\x89red'}
        no_picture = {'word/doc.xml': doc.replace(b'<pic r="rId1"/>', b''), 'word/_rels/doc.xml.rels': rels()}
        cases = [
            # (what, ours, theirs, conflicting parts, the result)
            ('theirs removes the picture, ours names it again',
             dict(base, **{'word/doc.xml': doc.replace(b'two</p>', b'two</p><pic r="rId2"/>'),
                           'word/_rels/doc.xml.rels': rels(('rId1', IMAGE, 'media/a.png'), ('rId2', IMAGE, '../word/media/a.png'))}),
             no_picture, ['/word/media/a.png'],
             {'word/doc.xml': b'<doc><p>one</p><p>two</p><pic r="rId2"/></doc>',
              'word/_rels/doc.xml.rels': rels(('rId2', IMAGE, '../word/media/a.png')), 'word/media/a.png': b'\x89red'}),
            ('the part conflicts; theirs removed what ours names',
             dict(base, **{'word/doc.xml': doc.replace(b'one', b'ONE')}),
             dict(no_picture, **{'word/doc.xml': no_picture['word/doc.xml'].replace(b'one', b'uno')}),
             ['/word/doc.xml', '/word/_rels/doc.xml.rels', '/word/media/a.png'],
             dict(base, **{'word/doc.xml': doc.replace(b'one', b'ONE')})),
        ]
        for what, ours, theirs, conflicts, merged in cases:
            with self.subTest(what=what):
                path, lines = self.merge(self.package(base), self.package(ours), self.package(theirs), 1)
                self.assert_conflicts(lines, *conflicts)
                got = parts_of(path)
                got.pop('[Content_Types].xml')
                self.assertEqual(got, merged)

    def test_content_types_merge_by_entry_keeping_bytes(self):
        png_default = default('png', 'image/png')
        cases = [
            # (what, ours' entries, theirs', merged entries or None)
            ('each side adds one', DEFAULTS + (png_default,), DEFAULTS + (default('jpeg', 'image/jpeg'),),
             DEFAULTS + (png_default, default('jpeg', 'image/jpeg'))),
            ('one removes, one adds an Override', DEFAULTS[1:],
             DEFAULTS + ('<Override PartName="/a.bin" ContentType="text/plain"/>',),
             DEFAULTS[1:] + ('<Override PartName="/a.bin" ContentType="text/plain"/>',)),
            ('both add one, in other letter case', DEFAULTS + (png_default,), DEFAULTS + (default('PNG', 'image/png'),),
             None),
            ('one extension, two types', DEFAULTS + (png_default,), DEFAULTS + (default('png', 'image/x-png'),), None),
            # Theirs' other new entry stays, or the part it types would have none.
            ('a clash beside a new entry', DEFAULTS + (png_default,),
             DEFAULTS + (default('png', 'image/x-png'), default('gif', 'image/gif')),
             DEFAULTS + (png_default, default('gif', 'image/gif')), True),
        ]
        for what, ours, theirs, merged, *clash in cases:
            with self.subTest(what=what):
                conflict = not merged or bool(clash)
                path, lines = self.merge(self.package({}), self.package({}, ours), self.package({}, theirs),
                                         1 if conflict else 0)
                self.assertEqual(parts_of(path)['[Content_Types].xml'], content_types(*(merged or ours)))
                self.assert_conflicts(lines, *(['/[Content_Types].xml'] if conflict else []))

    def test_an_empty_base_is_no_common_version(self):
        ours = self.package({'a.xml': b'<a/>'}, DEFAULTS + (default('png', 'image/png'),))
        theirs = self.package({'b.xml': b'<b/>'}, DEFAULTS + (default('gif', 'image/gif'),))
        path, lines = self.merge(b'', ours, theirs, 0)
        self.assertEqual(lines, [])
        got = parts_of(path)
        self.assertEqual((got['a.xml'], got['b.xml']), (b'<a/>', b'<b/>'))
        self.assertIn(b'image/gif', got['[Content_Types].xml'])

    def test_trouble_leaves_ours_as_it_was(self):
        good = self.package({'a.xml': b'<a/>'})
        cases = [
            # (what, base, ours, theirs, words of the message)
            ('theirs is no ZIP archive', good, good, b'just text\n', ['theirs.docx', 'could not read the archive']),
            ('ours is no package', good, zipfile_bytes({'a.xml': b'<a/>'}), good, ['ours.docx', 'not an OPC package']),
            ('an entry refused', good, good, zipfile_bytes({'[Content_Types].xml': b'<x/>', '../evil.xml': b'x'}),
             ['theirs.docx', 'refused']),
            ('ours is empty', good, b'', good, ['ours.docx']),
        ]
        for what, base, ours, theirs, words in cases:
            with self.subTest(what=what):
                _, lines = self.merge(base, ours, theirs, 2)
                self.assertEqual(len(lines), 1, lines)
                for word in words:
                    self.assertIn(word, lines[0])
        os.makedirs(self.path('folder'))
        self.fails(2, 'merge', self.path('base.docx'), self.path('folder'), self.path('theirs.docx'),
                   names=['folder', 'is a folder'])
        self.fails(2, 'merge', 'a', 'b', names=['missing arguments'])


def zipfile_bytes(parts):
    out = io.BytesIO()
    write_package(out, parts)
    return out.getvalue()


class GitMergeDriver(MergeTestCase):
    def git(self, repo, *args, status=0):
        env = dict(os.environ, HOME=self.dir, GIT_CONFIG_NOSYSTEM='1', LC_ALL='C')
        r = subprocess.run(['git', '-C', repo, '-c', 'user.name=Tester', '-c', 'user.email=t@example.com', *args],
                           capture_output=True, env=env, timeout=120)
        self.assertEqual(r.returncode, status, (args, r.stdout, r.stderr))
        return r

    def repository(self):
        """A repository whose Office documents go through the filter and the driver."""
        if not shutil.which('git'):
            self.skipTest('git is not installed')
        repo = self.path('repo')
        os.makedirs(repo)
        self.git(repo, 'init', '-q', '-b', 'main')
        with open(os.path.join(repo, '.gitattributes'), 'w') as f:
            f.write('*.docx filter=opcdir merge=opcdir\n*.xlsx filter=opcdir merge=opcdir\n')
        # The README's lines, with the built tool's path for "opcdir".
        self.git(repo, 'config', 'filter.opcdir.process', "'%s' filter-process" % tooltest.OPCDIR)
        self.git(repo, 'config', 'filter.opcdir.required', 'true')
        self.git(repo, 'config', 'merge.opcdir.name', 'opcdir part-aware merge')
        self.git(repo, 'config', 'merge.opcdir.driver', "'%s' merge %%O %%A %%B %%P" % tooltest.OPCDIR)
        return repo

    def test_lists_and_conditional_formats_both_branches_added(self):
        import meaning_test
        repo = self.repository()
        report, book = os.path.join(repo, 'report.docx'), os.path.join(repo, 'book.xlsx')
        document = docx.Document()
        for i in range(4):
            document.add_paragraph('Line %d.' % i)
        document.save(report)
        meaning_test.sales_book().save(book)
        self.git(repo, 'add', '.')
        self.git(repo, 'commit', '-q', '-m', 'first')
        self.git(repo, 'branch', 'theirs')

        def commit(branch, before, items, sheet, cells, rgb):
            self.git(repo, 'checkout', '-q', branch)
            d = docx.Document(report)
            add_list(d, items, before=before)
            d.save(report)
            b = openpyxl.load_workbook(book)
            meaning_test.conditional(sheet, cells, 5, rgb)(b)
            b.save(book)
            self.git(repo, 'commit', '-q', '-a', '-m', 'a list and a format on ' + branch)
        commit('theirs', None, ['Theirs item'], 'Notes', 'A1:A5', 'FF00FF00')
        commit('main', 1, ['Ours item'], 'Sales', 'B1:B20', 'FFFF0000')
        self.git(repo, 'merge', '-q', '--no-edit', 'theirs')
        self.assertEqual(self.git(repo, 'status', '--porcelain').stdout, b'')
        self.assertEqual(lists(report), [('Line 0.',), ('Ours item', 'decimal %1. restarted', 0), ('Line 1.',),
                                         ('Line 2.',), ('Line 3.',), ('Theirs item', 'decimal %1. restarted', 1)])
        with open(book, 'rb') as f:
            merged = f.read()
        self.assertEqual(meaning_test.styling(merged),
                         {'Sales!B1:B20 rules': [('cellIs', 'greaterThan', ['5'], 'FFFF0000')],
                          'Notes!A1:A5 rules': [('cellIs', 'greaterThan', ['5'], 'FF00FF00')]})

    def test_git_merge_with_the_driver_and_the_filter(self):
        repo = self.repository()
        report = os.path.join(repo, 'report.docx')
        document = docx.Document()
        for i in range(4):
            document.add_paragraph('Line %d.' % i)
        document.save(report)
        self.git(repo, 'add', '.')
        self.git(repo, 'commit', '-q', '-m', 'first')

        def commit_edit(branch, index, text):
            self.git(repo, 'checkout', '-q', branch)
            d = docx.Document(report)
            d.paragraphs[index].text = text
            d.save(report)
            self.git(repo, 'commit', '-q', '-a', '-m', text)

        self.git(repo, 'branch', 'theirs')
        self.git(repo, 'branch', 'clash')
        commit_edit('theirs', 3, 'Theirs wrote line three.')
        commit_edit('clash', 0, 'The clash wrote line zero.')
        commit_edit('main', 0, 'Ours wrote line zero.')

        self.git(repo, 'merge', '-q', '--no-edit', 'theirs')
        self.assertEqual(paragraphs(report), ['Ours wrote line zero.', 'Line 1.', 'Line 2.', 'Theirs wrote line three.'])
        self.assertEqual(self.git(repo, 'status', '--porcelain').stdout, b'')
        blob = self.git(repo, 'cat-file', 'blob', 'HEAD:report.docx').stdout
        self.assertEqual(tooltest.run('clean', stdin=blob).stdout, blob)
        self.assertEqual(methods_of(report), {zipfile.ZIP_DEFLATED})

        r = self.git(repo, 'merge', '--no-edit', 'clash', status=1)
        self.assertIn(b'part "/word/document.xml"', r.stderr + r.stdout)
        self.assertIn(b'UU report.docx', self.git(repo, 'status', '--porcelain').stdout)
        self.assertEqual(paragraphs(report)[0], 'Ours wrote line zero.')
        self.git(repo, 'merge', '--abort')


if __name__ == '__main__':
    tooltest.main()
