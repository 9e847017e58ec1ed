"""Real documents through opcdir: a .docx made by python-docx and an .xlsx
made by openpyxl are unpacked, one XML part is edited with cat and put, and
the packed result must open in the same library with the new text or value
while every other part stays byte for byte as it was.
Usage: office_test.py OPCDIR"""
import re
import zipfile

import docx
import openpyxl

import tooltest
from tooltest import ToolTestCase


class OfficeDocuments(ToolTestCase):
    def edit_round_trip(self, original, part, edit):
        """unpack, cat part, put edit(bytes), pack; returns the new archive."""
        pkg = self.path('pkg')
        self.ok('unpack', original, pkg)
        before = self.ok('cat', pkg, part)
        after = edit(before)
        self.assertNotEqual(after, before)
        self.ok('put', pkg, part, stdin=after)
        result = self.path('edited' + original[-5:])
        self.ok('pack', pkg, result)

        with zipfile.ZipFile(original) as old, zipfile.ZipFile(result) as new:
            self.assertEqual(new.infolist()[0].filename, '[Content_Types].xml')
            self.assertEqual(sorted(new.namelist()), sorted(old.namelist()))
            for name in old.namelist():
                if '/' + name != part:
                    self.assertEqual(new.read(name), old.read(name), name)
            self.assertEqual(new.read(part[1:]), after)
        return result

    def test_docx_paragraph_text_is_changed(self):
        original = self.path('made.docx')
        document = docx.Document()
        document.add_heading('Quarterly report', level=1)
        document.add_paragraph('The old paragraph text.')
        document.add_paragraph('A paragraph left alone.')
        document.save(original)

        def edit(xml):
            return xml.replace(b'The old paragraph text.', 'Der neue Absatz \u2013 gr\u00fc\u00dfe.'.encode())

        result = self.edit_round_trip(original, '/word/document.xml', edit)
        texts = [p.text for p in docx.Document(result).paragraphs]
        self.assertEqual(texts, ['Quarterly report', 'Der neue Absatz \u2013 gr\u00fc\u00dfe.', 'A paragraph left alone.'])

    def test_xlsx_cell_value_is_changed(self):
        original = self.path('made.xlsx')
        workbook = openpyxl.Workbook()
        sheet = workbook.active
        sheet.title = 'Data'
        sheet['A1'] = 'label'
        sheet['B2'] = 41
        sheet['C3'] = 2.5
        workbook.save(original)

        def edit(xml):
            edited, count = re.subn(rb'(<c r="B2"[^>]*><v>)41(</v>)', rb'\g<1>1042\g<2>', xml)
            self.assertEqual(count, 1, xml)
            return edited

        result = self.edit_round_trip(original, '/xl/worksheets/sheet1.xml', edit)
        sheet = openpyxl.load_workbook(result)['Data']
        self.assertEqual((sheet['A1'].value, sheet['B2'].value, sheet['C3'].value), ('label', 1042, 2.5))


if __name__ == '__main__':
    tooltest.main()
