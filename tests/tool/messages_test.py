"""What opcdir says when it is given something that is not what a command
works on. Usage: messages_test.py OPCDIR [TestClass...]"""
import os

import tooltest
from tooltest import ToolTestCase


class NotAPackageFolder(ToolTestCase):
    def test_a_file_given_for_a_package_folder_is_named_for_what_it_is(self):
        pkg = self.make_package('p', {})
        archive = self.path('p.docx')
        self.ok('pack', pkg, archive)
        encrypted = self.path('secret.docx')
        with open(encrypted, 'wb') as f:
            f.write(b'\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1' + bytes(504))
        text = self.path('notes.txt')
        with open(text, 'wb') as f:
            f.write(b'notes')
        cases = [
            (archive, 'is a ZIP-based package, not a package folder; unpack it first'),
            (encrypted, 'is an encrypted document'),
            (text, 'is a file, not a package folder'),
        ]
        for path, said in cases:
            with open(path, 'rb') as f:
                before = f.read()
            for command, stdin in (('put', b'<a/>'), ('rm', None)):
                with self.subTest(path=os.path.basename(path), command=command):
                    line = self.fails(1, command, path, '/a.xml', stdin=stdin, names=[path])
                    self.assertIn(said, line)
                    self.assertNotIn('does not exist', line)
                    with open(path, 'rb') as f:
                        self.assertEqual(f.read(), before)
        self.assertEqual(self.leftovers(), [])


if __name__ == '__main__':
    tooltest.main()
