"""Archives on standard input and output ("-"), and opcdir as git's clean and
smudge filter, one process a file or one long-running process, in real
repositories. Usage: gitfilter_test.py OPCDIR [TestClass...]"""
import io
import os
import re
import random
import shutil
import signal
import struct
import subprocess
import warnings
import zipfile
import zlib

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


def large_package():
    """Larger than the filter keeps in memory (8 MiB) whether deflated or stored: a part that does
    not compress between two that do."""
    rng = random.Random(11)
    sheet = ''.join('<c r="A%d"><v>%d</v></c>' % (i, rng.getrandbits(40)) for i in range(40000)).encode()
    return zip_bytes([('[Content_Types].xml', CT), ('xl/worksheets/sheet1.xml', sheet),
                      ('media/noise.bin', rng.randbytes(9 << 20)), ('b.xml', b'<b/>')])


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

    def test_closed_or_empty_standard_input_is_said_to_be_so(self):
        pkg = self.make_package('p', {'/a.xml': b'<a/>'})
        closed = ['ls -', 'cat - /a.xml', 'check -', 'unpack --no-sync - OUT', 'textconv -', 'diff - PKG', 'clean',
                  'smudge', 'filter-process', 'put PKG /b.xml']
        empty = ['ls -', 'cat - /a.xml', 'check -', 'unpack --no-sync - OUT', 'textconv -', 'diff - PKG']
        before = tree(pkg)
        for how, commands, message in (('closed', closed, 'standard input is closed'),
                                       ('empty', empty, 'standard input is empty: not a ZIP archive')):
            for command in commands:
                args = [{'OUT': self.path('out'), 'PKG': pkg}.get(a, a) for a in command.split()]
                with self.subTest(stdin=how, command=command):
                    # The tool's own descriptors must not become a closed 0 and be read.
                    r = subprocess.run([tooltest.OPCDIR, *args], stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=60, preexec_fn=(lambda: os.close(0)) if how == 'closed' else None)
                    self.assertNotEqual(r.returncode, 0, r.stderr)
                    self.assertIn(message, self.one_line(r))
                    self.assertEqual(r.stdout, b'')
                    self.assertIsNone(tree(self.path('out')))
                    self.assertEqual(tree(pkg), before)
        self.assertEqual(self.leftovers(), [])

    def test_pack_to_a_reader_that_goes_away_ends_quietly(self):
        pkg = self.make_package('p', {'/big.xml': random.Random(3).randbytes(400 << 10)})
        self.assertEqual(tooltest.read_one_byte_and_close(['pack', '--level', '0', pkg, '-']),
                         (-signal.SIGPIPE, b''))


class CleanSmudge(FilterTestCase):
    def test_clean_stores_every_part_in_one_order_at_one_time(self):
        for name, original in [('mixed', mixed_package()), ('python-docx', docx_bytes(['Hello', 'World'])),
                               ('past what is held in memory', large_package())]:
            with self.subTest(package=name):
                cleaned = self.tool('clean', stdin=original).stdout
                self.assertEqual(parts_of(cleaned), parts_of(original))
                names = [i.filename for i in infos(cleaned)]
                expected = sorted(parts_of(original), key=lambda n: (n != '[Content_Types].xml', n.encode()))
                self.assertEqual(names, expected)
                for info in infos(cleaned):
                    self.assertEqual((info.compress_type, info.date_time, info.extra),
                                     (zipfile.ZIP_STORED, STORED_TIME, b''), info.filename)

                # The same bytes again, in every time zone, from its own output and
                # from the working form.
                for tz in ('UTC0', 'JST-9', 'EST+5', '<+1345>-13:45'):
                    self.assertEqual(self.tool('clean', stdin=original, env={'TZ': tz}).stdout, cleaned, tz)
                self.assertEqual(self.tool('clean', stdin=cleaned).stdout, cleaned)
                smudged = self.tool('smudge', stdin=cleaned).stdout
                self.assertEqual(parts_of(smudged), parts_of(original))
                self.assertEqual([i.filename for i in infos(smudged)], names)
                self.assertEqual({i.compress_type for i in infos(smudged)}, {zipfile.ZIP_DEFLATED})
                self.assertEqual(self.tool('smudge', stdin=original).stdout, smudged)
                self.assertEqual(self.tool('clean', stdin=smudged).stdout, cleaned)
                self.assertLess(len(smudged), len(cleaned))
                # Where no scratch file can be made, the same bytes from memory.
                nowhere = {'TMPDIR': self.path('no such folder')}
                self.assertEqual(self.tool('clean', stdin=original, env=nowhere).stdout, cleaned)
                self.assertEqual(self.tool('smudge', stdin=cleaned, env=nowhere).stdout, smudged)
                with zipfile.ZipFile(io.BytesIO(smudged)) as z:
                    self.assertIsNone(z.testzip())

    def test_smudged_document_opens_in_python_docx(self):
        smudged = self.tool('smudge', stdin=self.tool('clean', stdin=docx_bytes(['Quarterly figures'])).stdout).stdout
        self.assertEqual([p.text for p in docx.Document(io.BytesIO(smudged)).paragraphs], ['Quarterly figures'])

    def test_input_that_is_no_package_or_cannot_be_read_whole_passes_unchanged(self):
        good = zip_bytes([('[Content_Types].xml', CT), ('a.xml', b'HELLO WORLD')], zipfile.ZIP_STORED)
        corrupt = good.replace(b'HELLO WORLD', b'HELLO W0RLD')
        self.assertNotEqual(corrupt, good)
        cases = [
            # (what, input, warned)
            ('empty', b'', False),
            ('text', b'plain text\n', False),
            ('random bytes', random.Random(1).randbytes(100 << 10), False),
            ('a ZIP without content types', zip_bytes([('a.xml', b'<a/>')]), False),
            ('a package cut short', docx_bytes(['x'])[:5000], True),
            ('a CRC mismatch', corrupt, True),
            ('a name given twice', zip_bytes([('[Content_Types].xml', CT), ('a.xml', b'1'), ('a.xml', b'2')]), True),
        ]
        for what, data, warned in cases:
            for command in ('clean', 'smudge'):
                with self.subTest(what=what, command=command):
                    r = self.tool(command, 'docs/report.docx', stdin=data)
                    self.assertEqual(r.stdout, data)
                    if warned:
                        line = self.one_line(r, 'docs/report.docx', 'passed through unchanged')
                        self.assertTrue(line.startswith('opcdir: %s: warning: ' % command), line)
                    else:
                        self.assertEqual(r.stderr, b'')

    def test_a_damaged_entry_is_named_for_what_is_wrong_with_it(self):
        body = b'<a>' + b'figures ' * 400 + b'</a>'
        extra = b'<b>more</b>' * 50

        def lying(crc_of_what_is_said):
            """A deflated entry holding more than its directory says, with the CRC of what it holds or
            of what the directory says it holds."""
            data = bytearray(zip_bytes([('[Content_Types].xml', CT), ('a.xml', body + extra)]))
            local = data.index(b'PK\x03\x04a.xml'[:4], data.index(b'a.xml') - 30)
            central = data.index(b'PK\x01\x02', data.index(b'PK\x01\x02') + 4)
            for at, crc_at, size_at in ((local, 14, 22), (central, 16, 24)):
                data[at + size_at:at + size_at + 4] = struct.pack('<I', len(body))
                if crc_of_what_is_said:
                    data[at + crc_at:at + crc_at + 4] = struct.pack('<I', zlib.crc32(body))
            return bytes(data)
        stored = zip_bytes([('[Content_Types].xml', CT), ('a.xml', b'HELLO WORLD')], zipfile.ZIP_STORED)
        noise = random.Random(5).randbytes(9 << 20)
        large = zip_bytes([('[Content_Types].xml', CT), ('a.xml', b'HELLO WORLD'), ('z.bin', noise)],
                          zipfile.ZIP_STORED)
        cases = [
            ('stored bytes changed', stored.replace(b'HELLO WORLD', b'HELLO W0RLD'), 'CRC error'),
            ('the same past what is held in memory', large.replace(b'HELLO WORLD', b'HELLO W0RLD'), 'CRC error'),
            ('deflated data that expands too far', lying(True), 'CRC error'),
            ('a directory that says too few bytes', lying(False),
             "it holds more bytes than the archive's directory says (%d)" % len(body)),
        ]
        for what, data, said in cases:
            for command in ('clean', 'smudge', 'filter-process'):
                with self.subTest(what=what, command=command):
                    if command == 'filter-process':
                        r = self.tool(command, stdin=encode(HANDSHAKE + request('clean', 'report.docx', data)))
                        self.assertEqual(decode(r.stdout, self), ANSWER + success(data))
                    else:
                        r = self.tool(command, 'report.docx', stdin=data)
                        self.assertEqual(r.stdout, data)
                    line = self.one_line(r, 'report.docx', 'entry "a.xml": could not read the entry: ' + said)
                    self.assertNotIn('grew', line)

    def test_an_entry_that_would_expand_far_beyond_documents_passes_unchanged(self):
        # 64 MiB of one byte deflate to about 64 KiB: stored, the canonical form would be 1000 times the input.
        bomb = zip_bytes([('[Content_Types].xml', CT), ('a.xml', bytes(64 << 20))])
        for command in ('clean', 'smudge'):
            with self.subTest(command=command):
                r = self.tool(command, 'bomb.docx', stdin=bomb)
                self.assertEqual(r.stdout, bomb)
                self.one_line(r, 'bomb.docx', 'entry "a.xml"', 'would expand', 'passed through unchanged')

    def test_a_full_scratch_folder_costs_memory_not_the_canonical_form(self):
        # Room for the 8 MiB the input reaches before it goes to a scratch file, not for all of it
        # (9.4 MiB), nor for the archive written.
        folder = self.path('scratch')
        os.makedirs(folder)
        r = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=8704k', 'tmpfs', folder], capture_output=True)
        if r.returncode != 0:
            self.skipTest('cannot mount a small tmpfs as a scratch folder that fills: ' + r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ['umount', folder], capture_output=True)
        original = large_package()
        self.assertGreater(len(original), 9 << 20)
        cleaned = self.tool('clean', stdin=original).stdout
        smudged = self.tool('smudge', stdin=cleaned).stdout
        full = {'TMPDIR': folder}
        for command, data, expected in (('clean', original, cleaned), ('smudge', cleaned, smudged)):
            with self.subTest(command=command):
                r = self.tool(command, stdin=data, env=full)
                self.assertEqual(r.stderr, b'')
                self.assertTrue(r.stdout == expected)
                r = self.tool('filter-process', stdin=encode(HANDSHAKE + request(command, 'a.docx', data)), env=full)
                self.assertEqual(r.stderr, b'')
                self.assertTrue(decode(r.stdout, self) == ANSWER + success(expected))
        self.assertEqual(os.listdir(folder), [])

    def test_input_past_the_limit_passes_unchanged(self):
        data = docx_bytes(['Hello'])
        for command in ('clean', 'smudge'):
            with self.subTest(command=command):
                r = self.tool(command, stdin=data, env={'OPCDIR_STDIN_LIMIT': '1000'})
                self.assertEqual(r.stdout, data)
                self.one_line(r, 'standard input', 'OPCDIR_STDIN_LIMIT', 'passed through unchanged')

    def test_wrong_usage(self):
        for args in (['clean', 'a', 'b'], ['smudge', 'a', 'b'], ['filter-process', 'x']):
            with self.subTest(args=args):
                self.one_line(self.tool(*args, status=2), 'too many arguments')


FLUSH = 'flush'


def pkt(data):
    return b'%04x' % (len(data) + 4) + data


def encode(packets):
    """packets: FLUSH, text lines (str) or content (bytes, split as git splits it)."""
    out = b''
    for p in packets:
        if p == FLUSH:
            out += b'0000'
        elif isinstance(p, str):
            out += pkt(p.encode() + b'\n')
        else:
            out += b''.join(pkt(p[i:i + 65516]) for i in range(0, len(p), 65516))
    return out


def decode(data, test):
    """The packets of data: FLUSH, text lines without their newline, and each
    run of other data packets joined, as encode writes them."""
    packets, at = [], 0
    for _ in range(len(data)):
        if at == len(data):
            return packets
        length = int(data[at:at + 4], 16)
        test.assertTrue(length == 0 or 4 < length <= 65520, length)
        payload = data[at + 4:at + length] if length else None
        at += max(length, 4)
        if payload is None:
            packets.append(FLUSH)
        elif payload.endswith(b'\n') and payload.startswith((b'git-', b'version=', b'capability=', b'status=')):
            packets.append(payload[:-1].decode())
        elif packets and isinstance(packets[-1], bytes):
            packets[-1] += payload
        else:
            packets.append(payload)
    return packets


HANDSHAKE = ['git-filter-client', 'version=2', FLUSH, 'capability=clean', 'capability=smudge', 'capability=delay',
             FLUSH]
ANSWER = ['git-filter-server', 'version=2', FLUSH, 'capability=clean', 'capability=smudge', FLUSH]


def request(command, pathname, content):
    return ['command=' + command, 'pathname=' + pathname, FLUSH] + ([content] if content else []) + [FLUSH]


def success(content):
    return ['status=success', FLUSH] + ([content] if content else []) + [FLUSH, FLUSH]


class FilterProcess(FilterTestCase):
    def session(self, packets, env=None, status=0):
        r = self.tool('filter-process', stdin=encode(packets), env=env, status=status)
        return decode(r.stdout, self), r

    def test_cleans_and_smudges_each_file_git_sends_as_the_one_shot_commands_do(self):
        original = docx_bytes(['Hello', 'World'])
        cleaned = self.tool('clean', stdin=original).stdout
        smudged = self.tool('smudge', stdin=cleaned).stdout
        self.assertGreater(len(cleaned), 3 * 65516)  # several packets each way
        text = b'not a document\n'
        answer, r = self.session(HANDSHAKE + request('clean', 'a.docx', original) + request('smudge', 'a.docx', cleaned)
                                 + request('clean', 'notes.docx', text) + request('smudge', 'empty.docx', b'')
                                 + request('frobnicate', 'a.docx', original) + request('clean', 'b.docx', smudged))
        self.assertEqual(answer, ANSWER + success(cleaned) + success(smudged) + success(text) + success(b'')
                         + ['status=error', FLUSH] + success(cleaned))
        self.one_line(r, 'a.docx', '"frobnicate"')

    def test_a_warning_for_a_file_is_given_once_a_process(self):
        damaged = docx_bytes(['Hello'])[:5000]
        asked = (request('clean', 'a.docx', damaged) + request('clean', 'b.docx', damaged)
                 + request('smudge', 'a.docx', damaged) + request('clean', 'a.docx', damaged))
        answer, r = self.session(HANDSHAKE + asked)
        self.assertEqual(answer, ANSWER + success(damaged) * 4)
        lines = r.stderr.decode().splitlines()
        self.assertEqual([line.split(': ')[3] for line in lines], ['a.docx', 'b.docx'], lines)
        self.assertTrue(all('passed through unchanged' in line for line in lines), lines)

    def test_only_the_capabilities_git_offers(self):
        answer, _ = self.session(['git-filter-client', 'version=2', FLUSH, 'capability=smudge', FLUSH])
        self.assertEqual(answer, ['git-filter-server', 'version=2', FLUSH, 'capability=smudge', FLUSH])

    def test_a_file_past_the_limit_is_an_error_and_the_next_one_is_served(self):
        original = docx_bytes(['Hello'])
        answer, r = self.session(HANDSHAKE + request('clean', 'big.docx', original) + request('clean', 't.docx', b'tiny'),
                                 env={'OPCDIR_STDIN_LIMIT': '1000'})
        self.assertEqual(answer, ANSWER + ['status=error', FLUSH] + success(b'tiny'))
        self.one_line(r, 'big.docx', 'OPCDIR_STDIN_LIMIT')

    def test_what_is_not_the_protocol_fails_in_one_line(self):
        cases = [
            ('no packets', b'hello, world'),
            ('another greeting', encode(['git-filter-server', 'version=2', FLUSH])),
            ('another version', encode(['git-filter-client', 'version=3', FLUSH])),
            ('a length too large', encode(HANDSHAKE) + b'ffff'),
            ('cut inside a packet', encode(HANDSHAKE + ['command=clean', 'pathname=a', FLUSH]) + b'0010abc'),
            ('cut inside a content', encode(HANDSHAKE + ['command=clean', 'pathname=a', FLUSH, b'abc'])),
        ]
        for what, data in cases:
            with self.subTest(what=what):
                r = self.tool('filter-process', stdin=data, status=1)
                self.assertTrue(self.one_line(r).startswith('opcdir: filter-process: standard input: '), r.stderr)


class GitRepository(FilterTestCase):
    def git_run(self, repo, *args):
        env = dict(os.environ, HOME=self.dir, GIT_CONFIG_NOSYSTEM='1', LC_ALL='C')
        r = subprocess.run(['git', '-C', repo, '-c', 'user.name=Tester', '-c', 'user.email=t@example.com', *args],
                           capture_output=True, env=env, timeout=120)
        self.assertEqual(r.returncode, 0, (args, r.stderr))
        return r

    def git(self, repo, *args):
        return self.git_run(repo, *args).stdout

    def warnings_of(self, repo, *args):
        """The filter's lines on standard error of a git command that succeeds."""
        return [line for line in self.git_run(repo, *args).stderr.decode().splitlines() if line.startswith('opcdir: ')]

    def configure(self, repo, form):
        """The lines the README gives, with the built tool's path for "opcdir"."""
        if form == 'one process a file':
            self.git(repo, 'config', 'filter.opcdir.clean', "'%s' clean %%f" % tooltest.OPCDIR)
            self.git(repo, 'config', 'filter.opcdir.smudge', "'%s' smudge %%f" % tooltest.OPCDIR)
        else:
            self.git(repo, 'config', 'filter.opcdir.process', "'%s' filter-process" % tooltest.OPCDIR)
        self.git(repo, 'config', 'filter.opcdir.required', 'true')

    def filtered_repo(self, root, form):
        """A repository in root/repo whose documents go through the filter."""
        repo = os.path.join(root, 'repo')
        os.makedirs(repo)
        self.git(repo, 'init', '-q', '-b', 'main')
        with open(os.path.join(repo, '.gitattributes'), 'w') as f:
            f.write('*.docx filter=opcdir\n')
        self.configure(repo, form)
        return repo

    def assert_clean_status(self, repo, path):
        self.assertEqual(self.git(repo, 'status', '--porcelain'), b'')
        # A new time makes git filter the file again and compare.
        later = os.stat(path).st_mtime + 100
        os.utime(path, (later, later))
        self.assertEqual(self.git(repo, 'status', '--porcelain'), b'')

    def test_documents_are_stored_canonical_and_checked_out_deflated(self):
        if not shutil.which('git'):
            self.skipTest('git is not installed')
        for form in ('one process a file', 'one long-running process'):
            with self.subTest(form=form):
                root = self.path(form.replace(' ', '-'))
                repo = self.filtered_repo(root, form)
                report = os.path.join(repo, 'report.docx')
                with open(report, 'wb') as f:
                    f.write(docx_bytes(['Quarterly figures are up.', 'Unchanged.']))
                self.git(repo, 'add', '.')
                self.git(repo, 'commit', '-q', '-m', 'first')
                self.assert_clean_status(repo, report)

                document = docx.Document(report)
                document.paragraphs[0].text = 'Quarterly figures are down.'
                document.save(report)
                self.git(repo, 'commit', '-q', '-a', '-m', 'edited')
                self.assert_clean_status(repo, report)
                with open(report, 'rb') as f:
                    saved = f.read()
                blob = self.git(repo, 'cat-file', 'blob', 'HEAD:report.docx')
                self.assertEqual(blob, self.tool('clean', stdin=saved).stdout)
                self.assertEqual({i.compress_type for i in infos(blob)}, {zipfile.ZIP_STORED})

                clone = os.path.join(root, 'clone')
                self.git(root, 'clone', '-q', '--no-checkout', repo, clone)
                self.configure(clone, form)
                self.git(clone, 'checkout', '-q', 'main')
                checked_out = os.path.join(clone, 'report.docx')
                self.assert_clean_status(clone, checked_out)
                with open(checked_out, 'rb') as f:
                    working = f.read()
                self.assertEqual({i.compress_type for i in infos(working)}, {zipfile.ZIP_DEFLATED})
                self.assertEqual(parts_of(working), parts_of(saved))
                self.assertEqual([p.text for p in docx.Document(checked_out).paragraphs],
                                 ['Quarterly figures are down.', 'Unchanged.'])
                first = self.git(clone, 'show', 'HEAD~1:report.docx')
                self.assertNotEqual(parts_of(first)['word/document.xml'], parts_of(working)['word/document.xml'])



    def test_a_damaged_document_is_warned_of_once_not_on_every_later_command(self):
        if not shutil.which('git'):
            self.skipTest('git is not installed')
        good = zip_bytes([('[Content_Types].xml', CT), ('a.xml', b'HELLO WORLD')], zipfile.ZIP_STORED)
        damaged = good.replace(b'HELLO WORLD', b'HELLO W0RLD')
        for form in ('one process a file', 'one long-running process'):
            with self.subTest(form=form):
                root = self.path(form.replace(' ', '-'))
                repo = self.filtered_repo(root, form)
                report, notes = os.path.join(repo, 'report.docx'), os.path.join(repo, 'notes.txt')
                with open(report, 'wb') as f:
                    f.write(damaged)
                with open(notes, 'w') as f:
                    f.write('first\n')

                def touch():  # git cleans the file again only when its time says it may have changed
                    later = os.stat(report).st_mtime + 100
                    os.utime(report, (later, later))

                said = self.warnings_of(repo, 'add', '.')
                self.assertEqual(len(said), 1, said)
                self.assertIn('warning: report.docx: passed through unchanged: entry "a.xml": could not read the '
                              'entry: CRC error', said[0])
                self.git(repo, 'commit', '-q', '-m', 'first')
                self.assertEqual(self.git(repo, 'cat-file', 'blob', 'HEAD:report.docx'), damaged)
                with open(notes, 'w') as f:
                    f.write('second\n')
                for args in (['status', '--porcelain'], ['add', '.'], ['stash', '-q'], ['stash', 'pop', '-q'],
                             ['status', '--porcelain'], ['commit', '-q', '-a', '-m', 'notes']):
                    touch()
                    self.assertEqual(self.warnings_of(repo, *args), [], args)

                # A clone has its own folder: its checkout says it once, its later commands do not.
                clone = os.path.join(root, 'clone')
                self.git(root, 'clone', '-q', '--no-checkout', repo, clone)
                self.configure(clone, form)
                self.assertEqual(len(self.warnings_of(clone, 'checkout', '-q', 'main')), 1)
                report = os.path.join(clone, 'report.docx')
                with open(report, 'rb') as f:
                    self.assertEqual(f.read(), damaged)
                touch()
                self.assertEqual(self.warnings_of(clone, 'status', '--porcelain'), [])

                # Other bytes, or the same ones under another name, are another file.
                with open(report, 'wb') as f:
                    f.write(good.replace(b'HELLO WORLD', b'HELLO W1RLD'))
                shutil.copy(report, os.path.join(clone, 'copy.docx'))
                said = self.warnings_of(clone, 'add', '.')
                self.assertEqual(sorted(line.split(': ')[3] for line in said), ['copy.docx', 'report.docx'], said)

    def test_history_with_documents_that_cannot_be_shown_still_diffs(self):
        if not shutil.which('git'):
            self.skipTest('git is not installed')
        repo = self.path('textconv-repo')
        os.makedirs(repo)
        self.git(repo, 'init', '-q', '-b', 'main')
        with open(os.path.join(repo, '.gitattributes'), 'w') as f:
            f.write('*.docx diff=opcdir\n')
        self.git(repo, 'config', 'diff.opcdir.textconv', "'%s' textconv" % tooltest.OPCDIR)
        report = os.path.join(repo, 'report.docx')
        whole = docx_bytes(['Quarterly figures are up.'])
        versions = [('whole', whole), ('truncated', whole[:len(whole) // 2]),
                    ('encrypted', b'\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1' + bytes(504)),
                    ('whole again', docx_bytes(['Quarterly figures are down.']))]
        for message, data in versions:
            with open(report, 'wb') as f:
                f.write(data)
            self.git(repo, 'add', '.')
            self.git(repo, 'commit', '-q', '-m', message)
        log = self.git(repo, 'log', '-p').decode()
        for said in (r'^\+\s*<w:t>Quarterly figures are down\.</w:t>$',
                     r'^\+== %d bytes, cannot be shown as text: ' % (len(whole) // 2),
                     r'^\+== 512 bytes, cannot be shown as text: is an encrypted Office document'):
            self.assertTrue(re.search(said, log, re.M), said)
        self.assertIn('Quarterly figures are up.', self.git(repo, 'show', 'HEAD~3').decode())
        self.assertIn('cannot be shown as text', self.git(repo, 'show', 'HEAD~1').decode())
        self.assertIn('\n-== 512 bytes', self.git(repo, 'diff', 'HEAD~1', 'HEAD').decode())
if __name__ == '__main__':
    tooltest.main()
