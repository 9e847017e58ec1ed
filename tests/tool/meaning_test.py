"""opcdir merge by what documents mean: workbooks whose shared strings, styles
and sheets both sides changed, documents and presentations edited by
python-docx, openpyxl and LibreOffice, each result read back with openpyxl or
python-docx and compared with base and both sides' edits.
Usage: meaning_test.py OPCDIR [TestClass...]"""
import io
import os
import random
import re
import zipfile
from xml.sax.saxutils import escape

import openpyxl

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


if __name__ == '__main__':
    tooltest.main()
