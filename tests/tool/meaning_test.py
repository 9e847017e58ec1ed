"""opcdir merge by what documents mean: workbooks whose shared strings, styles
and sheets both sides changed, documents and presentations edited by
python-docx, openpyxl and LibreOffice, each result read back with openpyxl or
python-docx and compared with base and both sides' edits.
Usage: meaning_test.py OPCDIR [TestClass...]"""
import io
import os
import random
import re
import shutil
import subprocess
import zipfile
from xml.sax.saxutils import escape

import docx
import openpyxl
import xml.etree.ElementTree as ET

import tooltest
from tooltest import ToolTestCase

MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
PKG_R = 'http://schemas.openxmlformats.org/package/2006/relationships'
CT = 'http://schemas.openxmlformats.org/package/2006/content-types'
SHEET_CT = 'application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml'


def workbook(sheets, strings):
    """The parts of a workbook as a spreadsheet program writes it: sheets is
    [(name, {ref: value})], a str value pointing into strings by index
    (added there when absent), a number written as a number."""
    strings = list(strings)
    parts = {}
    overrides = ['<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.'
                 'spreadsheetml.sheet.main+xml"/>',
                 '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-'
                 'officedocument.spreadsheetml.sharedStrings+xml"/>']
    entries, rels = [], []
    for i, (name, cells) in enumerate(sheets, 1):
        rows = {}
        for ref, value in cells.items():
            rows.setdefault(int(re.sub('[A-Z]+', '', ref)), []).append((ref, value))
        data = []
        for row in sorted(rows):
            out = []
            for ref, value in sorted(rows[row], key=lambda c: (len(c[0]), c[0])):
                if isinstance(value, str):
                    if value not in strings:
                        strings.append(value)
                    out.append('<c r="%s" t="s"><v>%d</v></c>' % (ref, strings.index(value)))
                else:
                    out.append('<c r="%s"><v>%s</v></c>' % (ref, value))
            data.append('<row r="%d">%s</row>' % (row, ''.join(out)))
        parts['xl/worksheets/sheet%d.xml' % i] = (
            '<?xml version="1.0" encoding="UTF-8"?>\n<worksheet xmlns="%s"><sheetData>%s</sheetData></worksheet>'
            % (MAIN, ''.join(data))).encode()
        overrides.append('<Override PartName="/xl/worksheets/sheet%d.xml" ContentType="%s"/>' % (i, SHEET_CT))
        entries.append('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (escape(name), i, i))
        rels.append('<Relationship Id="rId%d" Type="%s/worksheet" Target="worksheets/sheet%d.xml"/>' % (i, R, i))
    rels.append('<Relationship Id="rIdS" Type="%s/sharedStrings" Target="sharedStrings.xml"/>' % R)
    parts['xl/workbook.xml'] = ('<?xml version="1.0" encoding="UTF-8"?>\n<workbook xmlns="%s" xmlns:r="%s"><sheets>%s'
                                '</sheets></workbook>' % (MAIN, R, ''.join(entries))).encode()
    parts['xl/_rels/workbook.xml.rels'] = ('<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="%s">%s'
                                           '</Relationships>' % (PKG_R, ''.join(rels))).encode()
    parts['xl/sharedStrings.xml'] = shared_strings(strings)
    parts['_rels/.rels'] = ('<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="%s"><Relationship '
                            'Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>'
                            % (PKG_R, R)).encode()
    parts['[Content_Types].xml'] = (
        '<?xml version="1.0" encoding="UTF-8"?>\n<Types xmlns="%s"><Default Extension="rels" ContentType="application/'
        'vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>%s'
        '</Types>' % (CT, ''.join(overrides))).encode()
    return parts


def shared_strings(strings):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<sst xmlns="%s" count="%d" uniqueCount="%d">%s</sst>'
            % (MAIN, len(strings), len(strings), ''.join('<si><t>%s</t></si>' % escape(s) for s in strings))).encode()


def strings_of(parts):
    return [escape_back(m) for m in re.findall(rb'<si><t>(.*?)</t></si>', parts['xl/sharedStrings.xml'])]


def escape_back(b):
    return b.decode().replace('&lt;', '<').replace('&gt;', '>').replace('&amp;', '&')


def zipped(parts):
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in parts.items():
            z.writestr(name, data)
    return out.getvalue()


def parts_of(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {i.filename: z.read(i) for i in z.infolist()}


def insert_string(parts, at, text):
    """A new shared string at index at, every later index in every sheet one
    up, as a program that writes its strings in cell order does."""
    parts = dict(parts)
    strings = strings_of(parts)
    strings.insert(at, text)
    parts['xl/sharedStrings.xml'] = shared_strings(strings)
    for name in [n for n in parts if n.startswith('xl/worksheets/')]:
        def shift(m):
            i = int(m.group(2))
            return m.group(1) + str(i + 1 if i >= at else i) + '</v>'
        parts[name] = re.sub(rb'(<c [^>]*t="s"[^>]*><v>)(\d+)</v>'.decode(), shift, parts[name].decode()).encode()
    return parts


def set_cell(parts, sheet, ref, index):
    """Sheet number sheet's cell ref pointing at shared string index."""
    parts = dict(parts)
    name = 'xl/worksheets/sheet%d.xml' % sheet
    data = parts[name].decode()
    cell = '<c r="%s" t="s"><v>%d</v></c>' % (ref, index)
    if re.search('<c r="%s"[ >]' % ref, data):
        data = re.sub('<c r="%s"[^>]*>.*?</c>' % ref, cell, data)
    else:
        row = int(re.sub('[A-Z]+', '', ref))
        if '<row r="%d">' % row in data:
            data = data.replace('<row r="%d">' % row, '<row r="%d">' % row, 1)
            data = re.sub('(<row r="%d">.*?)</row>' % row, lambda m: m.group(1) + cell + '</row>', data, count=1)
        else:
            data = data.replace('</sheetData>', '<row r="%d">%s</row></sheetData>' % (row, cell))
    parts[name] = data.encode()
    return parts


def append_string(parts, text):
    parts = dict(parts)
    strings = strings_of(parts) + [text]
    parts['xl/sharedStrings.xml'] = shared_strings(strings)
    return parts, len(strings) - 1


def cells(data):
    """Every cell that holds something, by "SHEET!REF", as openpyxl reads it."""
    book = openpyxl.load_workbook(io.BytesIO(data))
    return {'%s!%s' % (ws.title, c.coordinate): c.value for ws in book for row in ws.iter_rows() for c in row
            if c.value is not None}


class MeaningTestCase(ToolTestCase):
    def merge(self, base, ours, theirs):
        paths = []
        for name, data in (('base', base), ('ours', ours), ('theirs', theirs)):
            path = self.path(name + '.xlsx')
            with open(path, 'wb') as f:
                f.write(data)
            paths.append(path)
        r = tooltest.run('merge', '--no-sync', *paths)
        with open(paths[1], 'rb') as f:
            merged = f.read()
        self.assertEqual(self.leftovers(), [])
        return r.returncode, merged, r.stderr.decode('utf-8', 'replace').splitlines()

    def assert_means(self, data, expected):
        self.assertEqual(cells(data), expected)


class SharedStrings(MeaningTestCase):
    def setUp(self):
        super().setUp()
        sales = {'A%d' % i: 'Row %d' % i for i in range(1, 21)}
        sales.update({'B%d' % i: i * 10 for i in range(1, 21)})
        self.base = workbook([('Sales', sales), ('Notes', {'A1': 'Note 9 quebec', 'A2': 'Row 3'})], [])
        self.base_cells = cells(zipped(self.base))

    def test_a_string_inserted_on_one_side_and_appended_on_the_other_keeps_every_cell(self):
        # Ours writes its strings in cell order: a new one at index 8 moves every later index.
        ours = set_cell(insert_string(self.base, 8, 'Inserted'), 1, 'C3', 8)
        theirs, at = append_string(self.base, 'Brand new')
        theirs = set_cell(theirs, 1, 'D20', at)
        status, merged, lines = self.merge(zipped(self.base), zipped(ours), zipped(theirs))
        self.assertEqual(status, 0, lines)
        self.assert_means(merged, dict(self.base_cells, **{'Sales!C3': 'Inserted', 'Sales!D20': 'Brand new'}))
        # One table, every count right.
        sst = parts_of(merged)['xl/sharedStrings.xml'].decode()
        self.assertEqual(len(re.findall('<si>', sst)), int(re.search('uniqueCount="(\\d+)"', sst).group(1)))

    def test_the_same_cell_changed_on_both_sides_conflicts_by_meaning_and_leaves_ours(self):
        ours, o = append_string(self.base, 'AlphaNew')
        ours = set_cell(ours, 1, 'C5', o)
        theirs = set_cell(insert_string(self.base, 0, 'Gamma'), 1, 'C5', 0)
        status, merged, lines = self.merge(zipped(self.base), zipped(ours), zipped(theirs))
        self.assertEqual(status, 1, lines)
        self.assertTrue(any('Sales!C5: ours "AlphaNew", theirs "Gamma"' in line for line in lines), lines)
        # Ours, or ours with the edits of theirs that merge: never another cell's string.
        self.assert_means(merged, dict(self.base_cells, **{'Sales!C5': 'AlphaNew'}))



def saved(book):
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def edited(data, edit):
    book = openpyxl.load_workbook(io.BytesIO(data))
    edit(book)
    return saved(book)


def libreoffice_saved(datas, kind, work):
    """Each document opened and saved again by LibreOffice, in one run, with a
    profile of its own under work."""
    paths = []
    for i, data in enumerate(datas):
        path = os.path.join(work, 'lo-in-%d.%s' % (i, kind))
        with open(path, 'wb') as f:
            f.write(data)
        paths.append(path)
    out = os.path.join(work, 'lo-out')
    r = subprocess.run(['soffice', '-env:UserInstallation=file://' + os.path.join(work, 'lo-profile'), '--headless',
                        '--convert-to', kind, '--outdir', out, *paths], capture_output=True, timeout=240)
    if r.returncode != 0:
        raise RuntimeError('LibreOffice failed: %r' % r.stderr)
    saved_ = []
    for path in paths:
        with open(os.path.join(out, os.path.basename(path)), 'rb') as f:
            saved_.append(f.read())
    return saved_


def sales_book():
    """A workbook of two sheets, twenty rows of strings and numbers on the first."""
    book = openpyxl.Workbook()
    sales = book.active
    sales.title = 'Sales'
    for r in range(1, 21):
        sales.cell(r, 1, 'Row %d' % r)
        sales.cell(r, 2, r * 10)
    notes = book.create_sheet('Notes')
    notes['A1'], notes['A2'] = 'Note alpha', 'Note beta'
    return book


def expected_cells(base, ours, theirs):
    """Base with both sides' changes, cell by cell; None where they clash."""
    out = {}
    for key in set(base) | set(ours) | set(theirs):
        b, o, t = base.get(key), ours.get(key), theirs.get(key)
        if o == t or t == b:
            value = o
        elif o == b:
            value = t
        else:
            return None
        if value is not None:
            out[key] = value
    return out


def with_styles(parts, formats, styled):
    """parts with a styles part whose cell formats are formats (number format
    codes; the first is the default), and the cells of styled ({ref: index}
    on the first sheet) in them."""
    parts = dict(parts)
    codes = ''.join('<numFmt numFmtId="%d" formatCode="%s"/>' % (164 + i, escape(c)) for i, c in enumerate(formats))
    xfs = ''.join('<xf numFmtId="%d" fontId="0" fillId="0" borderId="0"%s/>'
                  % (164 + i, '' if i == 0 else ' applyNumberFormat="1"') for i in range(len(formats)))
    parts['xl/styles.xml'] = (
        '<?xml version="1.0" encoding="UTF-8"?>\n<styleSheet xmlns="%s"><numFmts count="%d">%s</numFmts>'
        '<fonts count="1"><font><sz val="11"/></font></fonts><fills count="1"><fill><patternFill/></fill></fills>'
        '<borders count="1"><border/></borders><cellXfs count="%d">%s</cellXfs></styleSheet>'
        % (MAIN, len(formats), codes, len(formats), xfs)).encode()
    parts['xl/_rels/workbook.xml.rels'] = parts['xl/_rels/workbook.xml.rels'].replace(
        b'</Relationships>', ('<Relationship Id="rIdY" Type="%s/styles" Target="styles.xml"/></Relationships>' % R).encode())
    parts['[Content_Types].xml'] = parts['[Content_Types].xml'].replace(
        b'</Types>', b'<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.'
        b'spreadsheetml.styles+xml"/></Types>')
    sheet = parts['xl/worksheets/sheet1.xml'].decode()
    for ref, index in styled.items():
        sheet = sheet.replace('<c r="%s"' % ref, '<c r="%s" s="%d"' % (ref, index))
    parts['xl/worksheets/sheet1.xml'] = sheet.encode()
    return parts


def formats(data):
    book = openpyxl.load_workbook(io.BytesIO(data))
    return {'%s!%s' % (ws.title, c.coordinate): c.number_format for ws in book for row in ws.iter_rows() for c in row
            if c.value is not None}


class Formats(MeaningTestCase):
    def test_styles_both_sides_changed_merge_by_what_they_hold(self):
        book = workbook([('Sales', {'A1': 'Name', 'B1': 0.5, 'B2': 0.25})], [])
        base = with_styles(book, ['General', '0%'], {'B1': 1})
        # Ours puts a new format in the middle: the percent format moves up one.
        ours = with_styles(book, ['General', '0.00', '0%'], {'B1': 2, 'A1': 1})
        # Theirs formats B2 as a percent, by the index it has there.
        theirs = with_styles(book, ['General', '0%'], {'B1': 1, 'B2': 1})
        status, merged, lines = self.merge(zipped(base), zipped(ours), zipped(theirs))
        self.assertEqual(status, 0, lines)
        self.assertEqual(formats(merged), dict(formats(zipped(ours)), **{'Sales!B2': '0%'}))
        self.assertEqual(cells(merged), cells(zipped(ours)))

    def test_one_cell_formatted_on_both_sides_conflicts_by_its_format(self):
        book = workbook([('Sales', {'A1': 'Name', 'B2': 0.25})], [])
        base = with_styles(book, ['General', '0%', '0.00'], {})
        status, merged, lines = self.merge(zipped(base), zipped(with_styles(book, ['General', '0%', '0.00'], {'B2': 1})),
                                           zipped(with_styles(book, ['General', '0%', '0.00'], {'B2': 2})))
        self.assertEqual(status, 1, lines)
        self.assertTrue(any('Sales!B2 format: ours' in line for line in lines), lines)
        self.assertEqual(formats(merged)['Sales!B2'], '0%')


def conditional(sheet, cells, value, rgb):
    """An openpyxl edit: cells of sheet filled with rgb where above value."""
    from openpyxl.formatting.rule import CellIsRule
    from openpyxl.styles import PatternFill
    return lambda book: book[sheet].conditional_formatting.add(
        cells, CellIsRule(operator='greaterThan', formula=[str(value)], fill=PatternFill('solid', start_color=rgb,
                                                                                          end_color=rgb)))


def named_style(name, rgb, *refs):
    """An openpyxl edit: a named style of bold rgb text, given to the cells refs ("Sheet!A1")."""
    from openpyxl.styles import Font, NamedStyle

    def edit(book):
        if name not in book.named_styles:
            style = NamedStyle(name=name)
            style.font = Font(bold=True, color=rgb)
            book.add_named_style(style)
        for ref in refs:
            sheet, cell = ref.split('!')
            book[sheet][cell].style = name
    return edit


def styling(data):
    """What openpyxl reads of conditional formats (their rules and fill), named styles (each one's font) and
    the cells in them."""
    book = openpyxl.load_workbook(io.BytesIO(data))
    out = {'named style %s' % s.name: (s.font.b, s.font.color.rgb if s.font.color else None)
           for s in book._named_styles if s.name != 'Normal'}
    for ws in book:
        for cells_ in ws.conditional_formatting:
            out['%s!%s rules' % (ws.title, cells_.sqref)] = [
                (r.type, r.operator, r.formula, r.dxf.fill.fgColor.rgb if r.dxf and r.dxf.fill else None) for r in cells_.rules]
        for row in ws.iter_rows():
            for c in row:
                if c.style != 'Normal':
                    out['%s!%s style' % (ws.title, c.coordinate)] = (c.style, c.font.b, c.font.color.rgb)
    return out


class NamedAndConditionalStyles(MeaningTestCase):
    """Differential formats (conditional formats point at them by index) and
    named styles (cell formats point at them by index) both sides added in
    openpyxl, which numbers them from the start on each side."""

    def test_both_sides_styles_merge_by_what_they_hold(self):
        base = saved(sales_book())
        cases = [
            # (what, ours' edit, theirs' edit, clean)
            ('a conditional format on each sheet', conditional('Sales', 'B1:B20', 100, 'FFFF0000'),
             conditional('Notes', 'A1:A5', 5, 'FF00FF00'), True),
            ('two conditional formats on one sheet', conditional('Sales', 'B1:B20', 100, 'FFFF0000'),
             conditional('Sales', 'A1:A5', 5, 'FF00FF00'), True),
            ('one range formatted on both sides', conditional('Sales', 'B1:B20', 100, 'FFFF0000'),
             conditional('Sales', 'B1:B20', 50, 'FF00FF00'), False),
            ('a named style each', named_style('Ours style', 'FFFF0000', 'Sales!A1'),
             named_style('Theirs style', 'FF0000FF', 'Notes!A2', 'Sales!A3'), True),
            ('a conditional format against a named style', conditional('Notes', 'A1:A5', 5, 'FF00FF00'),
             named_style('Theirs style', 'FF0000FF', 'Notes!A2'), True),
            ('one name, two styles', named_style('Total', 'FFFF0000', 'Sales!A1'),
             named_style('Total', 'FF0000FF', 'Sales!A2'), False),
            ('one cell given two named styles', named_style('Ours style', 'FFFF0000', 'Sales!A1'),
             named_style('Theirs style', 'FF0000FF', 'Sales!A1'), False),
        ]
        for what, to_ours, to_theirs, clean in cases:
            with self.subTest(case=what):
                ours, theirs = edited(base, to_ours), edited(base, to_theirs)
                status, merged, lines = self.merge(base, ours, theirs)
                self.assertEqual(status, 0 if clean else 1, lines)
                self.assertEqual(cells(merged), cells(ours))
                got, was, mine, other = styling(merged), styling(base), styling(ours), styling(theirs)
                if clean:
                    self.assertEqual(got, expected_cells(was, mine, other))
                    self.ok('check', '--deep', self.path('ours.xlsx'))
                    for ws in openpyxl.load_workbook(io.BytesIO(merged)):
                        priorities = [r.priority for f in ws.conditional_formatting for r in f.rules]
                        self.assertEqual(len(priorities), len(set(priorities)), ws.title)
                    continue
                self.assertTrue(any(': Sales!' in line and ' format: ' in line for line in lines), lines)
                # Ours, or ours with theirs' edits that do not clash.
                for key in set(got) | set(mine) | set(other):
                    self.assertTrue(got.get(key) == mine.get(key) or (mine.get(key) == was.get(key) and
                                                                     got.get(key) == other.get(key)), key)


class RandomEdits(MeaningTestCase):
    """Random edits of one workbook on two sides, its strings kept in cell
    order as a spreadsheet program writes them: every merge is checked here
    against base and both edits, independently of the tool's own check."""

    def test_every_merge_is_right_or_refused_leaving_ours(self):
        rng = random.Random(27)
        words = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'fox', 'golf', 'hotel']
        outcomes = {'clean': 0, 'conflict': 0}
        for round_ in range(40):
            sheets = [('Sales', {}), ('Notes', {})]
            for _, cells_ in sheets:
                for _ in range(rng.randint(3, 12)):
                    ref = '%s%d' % (rng.choice('ABCD'), rng.randint(1, 12))
                    cells_[ref] = rng.choice(words) if rng.random() < 0.7 else rng.randint(0, 99)

            def edit(sheets):
                sheets = [(name, dict(cells_)) for name, cells_ in sheets]
                for _ in range(rng.randint(1, 4)):
                    cells_ = rng.choice(sheets)[1]
                    ref = '%s%d' % (rng.choice('ABCDE'), rng.randint(1, 14))
                    roll = rng.random()
                    if roll < 0.15 and ref in cells_:
                        del cells_[ref]
                    else:
                        cells_[ref] = (rng.choice(words) + str(rng.randint(0, 30)) if roll < 0.8
                                       else rng.randint(100, 999))
                return sheets

            def written(sheets):
                # Strings in the order of the cells, as LibreOffice writes them.
                order = []
                for _, cells_ in sheets:
                    for ref in sorted(cells_, key=lambda r: (int(r[1:]), r[0])):
                        if isinstance(cells_[ref], str) and cells_[ref] not in order:
                            order.append(cells_[ref])
                return zipped(workbook(sheets, order))

            ours, theirs = edit(sheets), edit(sheets)
            base_data, ours_data, theirs_data = written(sheets), written(ours), written(theirs)
            status, merged, lines = self.merge(base_data, ours_data, theirs_data)
            want = expected_cells(cells(base_data), cells(ours_data), cells(theirs_data))
            with self.subTest(round=round_, status=status, lines=lines):
                self.assertIn(status, (0, 1))
                if status == 0:
                    outcomes['clean'] += 1
                    self.assertIsNotNone(want, 'a clean merge of edits that clash')
                    self.assertEqual(cells(merged), want)
                else:
                    outcomes['conflict'] += 1
                    # Cells are merged as cells: only edits of one cell on both sides clash.
                    self.assertIsNone(want, 'a needless conflict')
                    # Ours, or ours with theirs' edits that merge: never a third value.
                    got, own, other, was = cells(merged), cells(ours_data), cells(theirs_data), cells(base_data)
                    for key in set(got) | set(own):
                        if got.get(key) != own.get(key):
                            self.assertEqual(got.get(key), other.get(key), key)
                            self.assertEqual(own.get(key), was.get(key), key)
        # Most rounds touch different cells.
        self.assertGreater(outcomes['clean'], 20, outcomes)


class LibreOffice(MeaningTestCase):
    """Workbooks and documents saved by LibreOffice on both sides, as a user
    who edits there commits them: it writes shared strings in cell order,
    and its own styles, properties and parts on every save."""

    def setUp(self):
        super().setUp()
        if not shutil.which('soffice'):
            self.skipTest('LibreOffice (soffice) is not installed: scripts/setup.sh installs it')

    def resave(self, *datas, kind='xlsx'):
        """Each document opened and saved again by LibreOffice, in one run."""
        return libreoffice_saved(datas, kind, self.dir)

    def test_workbooks_saved_on_both_sides_merge_by_cell(self):
        base, = self.resave(saved(sales_book()))

        def put(sheet, ref, value):
            return lambda b: b[sheet].__setitem__(ref, value)
        cases = [
            # (what, ours' edit, theirs' edit, clean)
            ('a number and a string inserted early', put('Sales', 'B2', 999), put('Sales', 'C3', 'Inserted'), True),
            ('two new strings, early and late', put('Sales', 'C1', 'First new'), put('Sales', 'D20', 'Last new'), True),
            ('different sheets', put('Sales', 'A5', 'Changed row'), put('Notes', 'A3', 'Note gamma'), True),
            ('a sheet added, a cell changed', lambda b: b.create_sheet('Extra').__setitem__('A1', 'Extra text'),
             put('Notes', 'A2', 'Note beta 2'), True),
            ('the same cell', put('Sales', 'A5', 'Ours row'), put('Sales', 'A5', 'Theirs row'), False),
        ]
        edits = []
        for _, to_ours, to_theirs, _ in cases:
            edits += [edited(base, to_ours), edited(base, to_theirs)]
        resaved = self.resave(*edits)
        for i, (what, _, _, clean) in enumerate(cases):
            ours, theirs = resaved[2 * i], resaved[2 * i + 1]
            with self.subTest(case=what):
                status, merged, lines = self.merge(base, ours, theirs)
                self.assertEqual(status, 0 if clean else 1, lines)
                want = expected_cells(cells(base), cells(ours), cells(theirs))
                if clean:
                    self.assertEqual(cells(merged), want)
                    self.assertEqual(sorted(openpyxl.load_workbook(io.BytesIO(merged)).sheetnames),
                                     sorted(set(openpyxl.load_workbook(io.BytesIO(ours)).sheetnames) |
                                            set(openpyxl.load_workbook(io.BytesIO(theirs)).sheetnames)))
                else:
                    self.assertEqual(cells(merged), cells(ours))
                    self.assertTrue(any(': ours "Ours row", theirs "Theirs row"' in line for line in lines), lines)
                # What LibreOffice itself reads back.
                again, = self.resave(merged)
                self.assertEqual(cells(again), cells(merged))

    def test_documents_saved_on_both_sides_merge_by_paragraph(self):
        document = docx.Document()
        for i in range(8):
            document.add_paragraph('Paragraph %d of the report.' % i)
        out = io.BytesIO()
        document.save(out)
        base, = self.resave(out.getvalue(), kind='docx')

        def edit(change):
            d = docx.Document(io.BytesIO(base))
            change(d)
            data = io.BytesIO()
            d.save(data)
            return data.getvalue()

        def text(index, words):
            return lambda d: setattr(d.paragraphs[index], 'text', words)
        cases = [
            # (what, ours' edit, theirs' edit, clean)
            ('different paragraphs', text(1, 'Ours first.'), text(6, 'Theirs sixth.'), True),
            ('paragraphs side by side', text(3, 'Ours third.'), text(4, 'Theirs fourth.'), True),
            ('a table against text', lambda d: d.add_table(rows=2, cols=2).cell(0, 0).__setattr__('text', 'cell'),
             text(2, 'Theirs second.'), True),
            ('one paragraph', text(3, 'Ours third.'), text(3, 'Theirs third.'), False),
        ]
        edits = []
        for _, to_ours, to_theirs, _ in cases:
            edits += [edit(to_ours), edit(to_theirs)]
        resaved = self.resave(*edits, kind='docx')

        def seen(data):
            d = docx.Document(io.BytesIO(data))
            tables = [[c.text for row in t.rows for c in row.cells] for t in d.tables]
            return [p.text for p in d.paragraphs], tables
        for i, (what, _, _, clean) in enumerate(cases):
            ours, theirs = resaved[2 * i], resaved[2 * i + 1]
            with self.subTest(case=what):
                status, merged, lines = self.merge(base, ours, theirs)
                self.assertEqual(status, 0 if clean else 1, lines)
                (bp, bt), (op, ot), (tp, tt) = seen(base), seen(ours), seen(theirs)
                if clean:
                    # Paragraph by paragraph: where ours kept base, theirs' text.
                    want = [t if o == b else o for b, o, t in zip(bp, op, tp)] if len(bp) == len(op) == len(tp) else None
                    got_paragraphs, got_tables = seen(merged)
                    if want is not None:
                        self.assertEqual(got_paragraphs, want)
                    self.assertEqual(got_tables, ot or tt)
                else:
                    self.assertEqual(seen(merged), seen(ours))
                    self.assertTrue(any('body paragraph 4: changed on both sides' in line for line in lines), lines)
                again, = self.resave(merged, kind='docx')
                self.assertEqual(seen(again)[0], seen(merged)[0])


    def test_presentations_saved_on_both_sides_merge_by_slide(self):
        base, = self.resave(zipped(presentation([['Title'], ['Agenda'], ['Third']])), kind='pptx')

        # Each save draws new identifiers in the layouts and masters it writes again.
        ours, theirs = self.resave(retexted(base, 'Agenda', 'Ours agenda'), retexted(base, 'Third', 'Theirs third'),
                                   kind='pptx')
        status, merged, lines = self.merge(base, ours, theirs)
        self.assertEqual(status, 0, lines)
        self.assertEqual(slides_of(merged), [['Title'], ['Ours agenda'], ['Theirs third']])
        again, = self.resave(merged, kind='pptx')
        self.assertEqual(slides_of(again), slides_of(merged))

P = 'http://schemas.openxmlformats.org/presentationml/2006/main'
A = 'http://schemas.openxmlformats.org/drawingml/2006/main'
SLIDE_CT = 'application/vnd.openxmlformats-officedocument.presentationml.slide+xml'


NOTES_CT = 'application/vnd.openxmlformats-officedocument.presentationml.notesSlide+xml'


def presentation(slides, notes=()):
    """The parts of a presentation of slides, each a list of paragraphs; the
    first slides have notes, a paragraph each, as notes gives them."""
    parts = {}
    ids, rels, overrides = [], [], []
    for i, paragraphs in enumerate(slides, 1):
        body = ''.join('<a:p><a:r><a:t>%s</a:t></a:r></a:p>' % escape(t) for t in paragraphs)
        parts['ppt/slides/slide%d.xml' % i] = (
            '<?xml version="1.0" encoding="UTF-8"?>\n<p:sld xmlns:p="%s" xmlns:a="%s"><p:cSld><p:spTree><p:sp>'
            '<p:txBody><a:bodyPr/>%s</p:txBody></p:sp></p:spTree></p:cSld></p:sld>' % (P, A, body)).encode()
        ids.append('<p:sldId id="%d" r:id="rId%d"/>' % (255 + i, i))
        rels.append('<Relationship Id="rId%d" Type="%s/slide" Target="slides/slide%d.xml"/>' % (i, R, i))
        overrides.append('<Override PartName="/ppt/slides/slide%d.xml" ContentType="%s"/>' % (i, SLIDE_CT))
        if i > len(notes):
            continue
        # A notes slide as an author writes it: the notes placeholder and the slide number beside it.
        parts['ppt/notesSlides/notesSlide%d.xml' % i] = (
            '<?xml version="1.0" encoding="UTF-8"?>\n<p:notes xmlns:p="%s" xmlns:a="%s"><p:cSld><p:spTree>'
            '<p:sp><p:nvSpPr><p:cNvPr id="2" name="Notes"/><p:cNvSpPr/><p:nvPr><p:ph type="body" idx="1"/></p:nvPr>'
            '</p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:p><a:r><a:t>%s</a:t></a:r></a:p></p:txBody></p:sp>'
            '<p:sp><p:nvSpPr><p:cNvPr id="3" name="Number"/><p:cNvSpPr/><p:nvPr><p:ph type="sldNum" idx="2"/></p:nvPr>'
            '</p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:p><a:r><a:t>%d</a:t></a:r></a:p></p:txBody></p:sp>'
            '</p:spTree></p:cSld></p:notes>' % (P, A, escape(notes[i - 1]), i)).encode()
        parts['ppt/notesSlides/_rels/notesSlide%d.xml.rels' % i] = (
            '<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/slide" '
            'Target="../slides/slide%d.xml"/></Relationships>' % (PKG_R, R, i)).encode()
        parts['ppt/slides/_rels/slide%d.xml.rels' % i] = (
            '<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/'
            'notesSlide" Target="../notesSlides/notesSlide%d.xml"/></Relationships>' % (PKG_R, R, i)).encode()
        overrides.append('<Override PartName="/ppt/notesSlides/notesSlide%d.xml" ContentType="%s"/>' % (i, NOTES_CT))
    parts['ppt/presentation.xml'] = (
        '<?xml version="1.0" encoding="UTF-8"?>\n<p:presentation xmlns:p="%s" xmlns:r="%s"><p:sldIdLst>%s'
        '</p:sldIdLst></p:presentation>' % (P, R, ''.join(ids))).encode()
    parts['ppt/_rels/presentation.xml.rels'] = ('<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="%s">%s'
                                                '</Relationships>' % (PKG_R, ''.join(rels))).encode()
    parts['_rels/.rels'] = ('<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="%s"><Relationship '
                            'Id="rId1" Type="%s/officeDocument" Target="ppt/presentation.xml"/></Relationships>'
                            % (PKG_R, R)).encode()
    parts['[Content_Types].xml'] = (
        '<?xml version="1.0" encoding="UTF-8"?>\n<Types xmlns="%s"><Default Extension="rels" ContentType="application/'
        'vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.'
        'presentationml.presentation.main+xml"/>%s</Types>' % (CT, ''.join(overrides))).encode()
    return parts


def retexted(data, old, new):
    """A presentation with old replaced by new in the slides that hold it."""
    parts = parts_of(data)
    for name in parts:
        if name.startswith('ppt/slides/slide') and old.encode() in parts[name]:
            parts[name] = parts[name].replace(old.encode(), new.encode())
    return zipped(parts)


def slides_of(data):
    """Each slide's paragraphs, in presentation order, read with ElementTree."""
    parts = parts_of(data)
    ns = {'p': P, 'a': A, 'r': R, 'x': PKG_R}
    root = ET.fromstring(parts['ppt/presentation.xml'])
    rels = {e.get('Id'): e.get('Target') for e in ET.fromstring(parts['ppt/_rels/presentation.xml.rels'])}
    ids = [e.get('id') for e in root.iterfind('p:sldIdLst/p:sldId', ns)]
    assert len(ids) == len(set(ids)), ids
    out = []
    for e in root.iterfind('p:sldIdLst/p:sldId', ns):
        slide = ET.fromstring(parts['ppt/' + rels[e.get('{%s}id' % R)]])
        out.append([''.join(t.text or '' for t in p.iterfind('.//a:t', ns)) for p in slide.iterfind('.//a:p', ns)])
    return out


def notes_of(data):
    """The text of each slide's notes placeholder, in presentation order; None for a slide without notes."""
    parts = parts_of(data)
    ns = {'p': P, 'a': A}
    root = ET.fromstring(parts['ppt/presentation.xml'])
    rels = {e.get('Id'): e.get('Target') for e in ET.fromstring(parts['ppt/_rels/presentation.xml.rels'])}
    out = []
    for e in root.iterfind('p:sldIdLst/p:sldId', ns):
        slide = rels[e.get('{%s}id' % R)].split('/')[-1]
        links = parts.get('ppt/slides/_rels/%s.rels' % slide)
        notes = [x.get('Target') for x in ET.fromstring(links)
                 if x.get('Type').endswith('/notesSlide')] if links else []
        if not notes:
            out.append(None)
            continue
        tree = ET.fromstring(parts['ppt/notesSlides/' + notes[0].split('/')[-1]])
        out.append([''.join(t.text or '' for t in sp.iterfind('.//a:t', ns)) for sp in tree.iterfind('.//p:sp', ns)
                    if sp.find('.//p:ph[@type="body"]', ns) is not None])
    return out


class Presentations(MeaningTestCase):
    def test_slides_added_on_both_sides_are_both_kept_with_their_own_ids(self):
        base = presentation([['Title'], ['Agenda']])
        ours = presentation([['Title'], ['Agenda'], ['Ours added']])
        theirs = presentation([['Title changed'], ['Agenda'], ['Theirs added']])
        status, merged, lines = self.merge(zipped(base), zipped(ours), zipped(theirs))
        self.assertEqual(status, 0, lines)
        self.assertEqual(slides_of(merged), [['Title changed'], ['Agenda'], ['Ours added'], ['Theirs added']])
        self.ok('check', '--deep', self.path('ours.xlsx'))

    def test_the_text_view_shows_each_slides_notes_and_reads_on_where_they_cannot_be_read(self):
        parts = presentation([['Title'], ['Agenda']], ['Say hello'])
        for what, notes, lines in (
                # The slide number beside the notes is no part of them.
                ('as written', parts['ppt/notesSlides/notesSlide1.xml'],
                 ['[slide 1]', 'Title', '[notes of slide 1]', 'Say hello', '[slide 2]', 'Agenda']),
                ('cut short', parts['ppt/notesSlides/notesSlide1.xml'][:200],
                 ['[slide 1]', 'Title', '[notes of slide 1]'])):
            with self.subTest(notes=what):
                with open(self.path('deck.pptx'), 'wb') as f:
                    f.write(zipped(dict(parts, **{'ppt/notesSlides/notesSlide1.xml': notes})))
                r = tooltest.run('textconv', '--text', self.path('deck.pptx'))
                self.assertEqual((r.returncode, r.stderr), (0, b''))
                got = r.stdout.decode().splitlines()
                if what == 'cut short':
                    self.assertTrue(got[3].startswith('[notes that cannot be read: '), got)
                    del got[3]
                    lines += ['[slide 2]', 'Agenda']
                self.assertEqual(got, lines)

    def test_one_slide_changed_on_both_sides_conflicts_naming_it(self):
        base = presentation([['Title'], ['Agenda']])
        status, merged, lines = self.merge(zipped(base), zipped(presentation([['Title'], ['Ours agenda']])),
                                           zipped(presentation([['Title'], ['Theirs agenda']])))
        self.assertEqual(status, 1, lines)
        self.assertTrue(lines[0].endswith('slide 2: changed on both sides: ours "Ours agenda", theirs differs'), lines)
        self.assertEqual(slides_of(merged), [['Title'], ['Ours agenda']])



class LibreOfficeNotes(MeaningTestCase):
    """Presentations with notes saved by LibreOffice on both sides: a class of
    its own, so that it runs beside the other LibreOffice cases."""
    resave = LibreOffice.resave

    def setUp(self):
        super().setUp()
        if not shutil.which('soffice'):
            self.skipTest('LibreOffice (soffice) is not installed: scripts/setup.sh installs it')

    def test_notes_saved_again_on_both_sides_merge_by_their_text(self):
        # Written by an author, then saved by LibreOffice on both sides: it
        # writes every notes slide and the notes master again, its shapes
        # numbered across the whole presentation.
        slides, notes = [['Title'], ['Agenda'], ['Third']], ['Note one', 'Note two', 'Note three']
        base = zipped(presentation(slides, notes))
        cases = [
            # (what, ours, theirs, slides and notes of the merge; None for a conflict)
            ('a slide with notes added, a note edited',
             presentation(slides + [['Ours four']], notes + ['Ours note four']),
             presentation(slides, notes[:2] + ['Theirs note']),
             (slides + [['Ours four']], [['Note one'], ['Note two'], ['Theirs note'], ['Ours note four']])),
            ('a note and another slide edited', presentation(slides, ['Note one', 'Ours note', 'Note three']),
             presentation([['Title'], ['Agenda'], ['Theirs third']], notes),
             ([['Title'], ['Agenda'], ['Theirs third']], [['Note one'], ['Ours note'], ['Note three']])),
            ('one note', presentation(slides, notes[:2] + ['Ours note']), presentation(slides, notes[:2] + ['Theirs note']),
             None),
        ]
        resaved = self.resave(*[zipped(side) for case in cases for side in case[1:3]], kind='pptx')
        for i, (what, _, _, want) in enumerate(cases):
            ours, theirs = resaved[2 * i], resaved[2 * i + 1]
            with self.subTest(case=what):
                status, merged, lines = self.merge(base, ours, theirs)
                self.assertEqual(status, 0 if want else 1, lines)
                if want:
                    self.assertEqual((slides_of(merged), notes_of(merged)), want)
                else:
                    self.assertEqual((slides_of(merged), notes_of(merged)), (slides_of(ours), notes_of(ours)))
                    self.assertTrue(any('notes 3 (of the slides with notes): changed on both sides: ours "Ours note"'
                                        in line for line in lines), lines)


if __name__ == '__main__':
    tooltest.main()
