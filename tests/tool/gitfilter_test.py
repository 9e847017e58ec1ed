"""Archives on standard input and output ("-"). Usage: gitfilter_test.py OPCDIR [TestClass...]"""
import io
import os
import random
import signal
import subprocess
import warnings
import zipfile

import docx

import tooltest
from tooltest import ToolTestCase, run, tree

CT = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
      '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="xml" ContentType="application/xml"/>'
      '<Default Extension="bin" ContentType="application/octet-stream"/></Types>').encode()

STORED_TIME = (1980, 1, 1, 0, 0, 0)


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED):
    """entries: (name or ZipInfo, bytes) in archive order."""
    out = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')  # a name given twice is the point of one case
        with zipfile.ZipFile(out, 'w', compression) as z:
            for name, data in entries:
                z.writestr(name, data)
    return out.getvalue()


def parts_of(data):
    """The entries of an archive that are parts, as name -> bytes."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {i.filename: z.read(i) for i in z.infolist()
                if not i.filename.endswith('/') and not i.filename.startswith('[trash]')}


def infos(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return z.infolist()


def docx_bytes(paragraphs):
    document = docx.Document()
    for text in paragraphs:
        document.add_paragraph(text)
    out = io.BytesIO()
    document.save(out)
    return out.getvalue()


# Out of order, with times, a folder entry, a [trash] entry, a name that is
# not ASCII, names whose byte order differs from their letter order, an
# empty part and one larger than a deflate block.
def mixed_package():
    rng = random.Random(7)
    words = ['figures', 'quarter', 'up', 'down', 'the', 'are']
    big = ' '.join(rng.choice(words) for _ in range(60000)).encode()
    dated = zipfile.ZipInfo('word/document.xml', (2024, 5, 17, 13, 37, 42))
    return zip_bytes([
        ('word/', b''),
        (dated, b'<w:document xmlns:w="urn:w">Hello</w:document>'),
        ('[Content_Types].xml', CT),
        ('word/m\u00e9dia.xml', '<m>\u00e9t\u00e9</m>'.encode()),
        ('a.xml', b''),
        ('B.xml', b'<b/>'),
        ('[trash]/0000.dat', b'deleted'),
        ('big.bin', big),
    ])


class FilterTestCase(ToolTestCase):
    def tool(self, *args, stdin=b'', env=None, status=0):
        r = subprocess.run([tooltest.OPCDIR, *args], input=stdin, capture_output=True, timeout=60,
                           env=dict(os.environ, **(env or {})))
        self.assertEqual(r.returncode, status, (args, r.stderr))
        return r

    def one_line(self, r, *names):
        lines = r.stderr.decode('utf-8', 'replace').splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertTrue(lines[0].startswith('opcdir: '), lines)
        for name in names:
            self.assertIn(name, lines[0])
        return lines[0]


class StdStreams(FilterTestCase):
    def setUp(self):
        super().setUp()
        self.archive = self.path('report.docx')
        with open(self.archive, 'wb') as f:
            f.write(mixed_package())
        self.other = self.path('other.docx')
        with open(self.other, 'wb') as f:
            f.write(zip_bytes([('[Content_Types].xml', CT), ('B.xml', b'<c/>')]))

    def test_dash_reads_the_archive_from_a_pipe_and_from_a_file(self):
        with open(self.archive, 'rb') as f:
            data = f.read()
        commands = [
            ['ls', '-'], ['ls', '--json', '-'], ['cat', '-', '/word/m\u00e9dia.xml'], ['textconv', '-'],
            ['check', '-'], ['diff', '-', self.other], ['diff', self.other, '-'],
        ]
        for args in commands:
            by_name = run(*[self.archive if a == '-' else a for a in args])
            self.assertEqual(by_name.stderr, b'', args)
            for how in ('pipe', 'file'):
                with self.subTest(args=args, stdin=how):
                    if how == 'pipe':
                        r = run(*args, stdin=data)
                    else:
                        with open(self.archive, 'rb') as f:
                            r = subprocess.run([tooltest.OPCDIR, *args], stdin=f, capture_output=True, timeout=60)
                    self.assertEqual((r.returncode, r.stderr), (by_name.returncode, b''), args)
                    self.assertEqual(r.stdout, by_name.stdout.replace(self.archive.encode(), b'-'), args)

    def test_unpack_from_standard_input_and_pack_to_standard_output(self):
        with open(self.archive, 'rb') as f:
            data = f.read()
        self.ok('unpack', '--no-sync', self.archive, self.path('by-name'))
        self.ok('unpack', '--no-sync', '-', self.path('piped'), stdin=data)
        self.assertEqual(tree(self.path('piped')), tree(self.path('by-name')))

        self.ok('pack', '--no-sync', self.path('piped'), self.path('packed.docx'))
        out = self.ok('pack', self.path('piped'), '-')
        with open(self.path('packed.docx'), 'rb') as f:
            self.assertEqual(out, f.read())
        self.assertFalse(os.path.lexists(self.path('-')))
        self.assertEqual(self.leftovers(), [])

    def test_standard_input_that_will_not_do_fails_in_one_line_and_leaves_nothing(self):
        with open(self.archive, 'rb') as f:
            data = f.read()
        cases = [
            (['ls', '-'], b'no archive at all\n', {}, 1, ['standard input', 'could not read the archive']),
            (['unpack', '--no-sync', '-', self.path('out')], data[:len(data) // 2], {}, 1, ['standard input']),
            (['unpack', '--no-sync', '-', self.path('out')], data, {'OPCDIR_STDIN_LIMIT': '1000'}, 1,
             ['standard input', 'larger than 1000 bytes', 'OPCDIR_STDIN_LIMIT']),
            (['diff', '-', '-'], data, {}, 2, ['standard input', 'give "-" once']),
            (['ls', '-'], data, {'OPCDIR_STDIN_LIMIT': 'lots'}, 2, ['OPCDIR_STDIN_LIMIT', '"lots"']),
        ]
        for args, stdin, env, status, names in cases:
            with self.subTest(args=args, env=env):
                r = self.tool(*args, stdin=stdin, env=env, status=status)
                self.one_line(r, *names)
                self.assertEqual(r.stdout, b'')
                self.assertIsNone(tree(self.path('out')))
        # At the limit is within it.
        self.tool('ls', '-', stdin=data, env={'OPCDIR_STDIN_LIMIT': str(len(data))})

    def test_pack_to_a_reader_that_goes_away_ends_quietly(self):
        pkg = self.make_package('p', {'/big.xml': random.Random(3).randbytes(400 << 10)})
        self.assertEqual(tooltest.read_one_byte_and_close(['pack', '--level', '0', pkg, '-']),
                         (-signal.SIGPIPE, b''))


if __name__ == '__main__':
    tooltest.main()
