"""opcdir run as a user runs it: usage, the folder commands, unpack, pack and
the progress line. Usage: opcdir_test.py OPCDIR [TestClass...]"""
import json
import os
import pty
import random
import re
import select
import shutil
import signal
import stat
import subprocess
import time
import unittest
import warnings
import zipfile
import xml.etree.ElementTree as ET

import tooltest
from tooltest import CONTENT_TYPES, ToolTestCase, patch_bytes, run, tree, write_zip

COMMANDS = ['ls', 'cat', 'put', 'rm', 'new', 'unpack', 'pack', 'diff', 'check', 'textconv', 'recover']


class CommandLine(ToolTestCase):
    def test_help_for_the_tool_and_every_command(self):
        for args in [['--help'], ['-h']] + [[c, '--help'] for c in COMMANDS]:
            with self.subTest(args=args):
                out = self.ok(*args).decode()
                self.assertTrue(out.startswith('Usage: opcdir'), out)
                if len(args) == 2:
                    self.assertIn('opcdir ' + args[0], out)
                    self.assertIn('Example: opcdir ' + args[0], out)
        tool_help = self.ok('--help').decode()
        for command in COMMANDS:
            self.assertIn('  ' + command + ' ', tool_help)

    def test_version(self):
        self.assertRegex(self.ok('--version').decode(), r'^opcdir \d+\.\d+\.\d+\n$')

    def test_wrong_usage_exits_2_with_one_line(self):
        pkg = self.path('p')
        cases = [
            [],
            ['frobnicate'],
            ['--frobnicate'],
            ['ls'],
            ['ls', pkg, 'extra'],
            ['ls', '--yaml', pkg],
            ['cat', pkg],
            ['cat', pkg, 'word/document.xml'],
            ['put', pkg],
            ['put', pkg, '/a.xml', 'f', 'g'],
            ['put', pkg, '/a/../b.xml'],
            ['put', pkg, '/a//b.xml'],
            ['put', pkg, '/a\\b.xml'],
            ['put', pkg, '/[trash]/x.xml'],
            ['rm', pkg],
            ['rm', pkg, 'a.xml'],
            ['new'],
            ['unpack', 'f.zip'],
            ['pack', pkg],
            ['pack', pkg, ''],
            ['pack', '--strict', pkg],
            ['diff', pkg],
            ['diff', pkg, pkg, pkg],
            ['diff', '--dry-run', pkg, pkg],
            ['check'],
            ['check', '--strict', pkg],
            ['textconv', pkg, 'extra'],
            ['recover'],
            ['recover', '--dry-run'],
            ['recover', '--strict', pkg],
            ['put', '--content-type', 'no type', pkg, '/a.png'],
            ['put', '--content-type'],
            ['ls', '--content-type', 'image/png', pkg],
            ['--complete', 'frobnicate'],
            ['--complete', 'ls', 'cat'],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.fails(2, *args)
                self.assertEqual(os.listdir(self.dir), [])

    def test_each_option_is_taken_by_the_commands_that_declare_it_alone(self):
        # A good value for each option that takes one, by the name of the value.
        good = {'SECONDS': '0', 'N': '2', 'TYPE': 'image/png', 'PATTERN': '/docProps/*'}
        declared = {c: self.declared(c) for c in COMMANDS}
        every = set.intersection(*(set(o) for o in declared.values()))
        self.assertTrue({'--help', '--wait'} <= every, every)
        for option in sorted(set().union(*declared.values())):
            for command in COMMANDS:
                value = declared[command].get(option)
                with self.subTest(option=option, command=command):
                    if value is None:
                        self.fails(2, command, option, '--help', names=['unknown option "%s"' % option])
                        continue
                    given = [option] + ([good[value]] if value else [])
                    self.assertIn(b'Usage: opcdir ' + command.encode(), self.ok(command, *given, '--help'))
                    if value:
                        self.ok(command, option + '=' + good[value], '--help')
                        self.fails(2, command, option, names=[option + ' needs '])
                    if option in every and option != '--help':
                        self.assertIn(b'Usage: opcdir ' + command.encode(), self.ok(*given, command, '--help'))

    def declared(self, command):
        """opcdir --complete COMMAND as {option: its value's name or ""}."""
        options = {}
        for line in self.ok('--complete', command).decode().splitlines():
            words = line.split()
            options[words[0]] = words[1] if len(words) > 1 else ''
        return options

    def test_double_dash_ends_options(self):
        self.assertEqual(run('new', '--', '-pkg', cwd=self.dir).returncode, 0)
        listed = run('ls', '--', '-pkg', cwd=self.dir)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(b'/[Content_Types].xml', listed.stdout)
        self.assertEqual(os.listdir(self.dir), ['-pkg'])


class FolderCommands(ToolTestCase):
    def test_new_makes_a_minimal_valid_content_types_part(self):
        pkg = self.path('p')
        self.ok('new', pkg)
        self.assertEqual(list(tree(pkg)), ['[Content_Types].xml'])
        root = ET.fromstring(self.ok('cat', pkg, '/[Content_Types].xml'))
        ns = '{http://schemas.openxmlformats.org/package/2006/content-types}'
        self.assertEqual(root.tag, ns + 'Types')
        defaults = {d.get('Extension'): d.get('ContentType') for d in root.iter(ns + 'Default')}
        self.assertEqual(defaults, {
            'rels': 'application/vnd.openxmlformats-package.relationships+xml',
            'xml': 'application/xml',
        })

    def test_new_never_replaces_what_exists(self):
        folder = self.path('mine')
        os.mkdir(folder)
        with open(os.path.join(folder, 'notes.txt'), 'wb') as f:
            f.write(b'keep me')
        self.fails(1, 'new', folder, names=[folder])
        self.assertEqual(tree(folder), {'notes.txt': b'keep me'})

    def test_ls_lists_every_part_with_its_size(self):
        binary = bytes(range(256)) * 3
        pkg = self.make_package('p', {'/word/document.xml': b'<doc/>', '/b.bin': binary, '/a.xml': b''})
        ct_size = len(self.ok('cat', pkg, '/[Content_Types].xml'))
        expected = [('/[Content_Types].xml', ct_size, True), ('/a.xml', 0, False),
                    ('/b.bin', len(binary), False), ('/word/document.xml', 6, False)]
        listed = json.loads(self.ok('ls', '--json', pkg))
        self.assertEqual([(e['name'], e['size'], e['contentTypes']) for e in listed], expected)
        lines = self.ok('ls', pkg).decode().splitlines()
        self.assertEqual(len(lines), len(expected))
        for line, (name, size, marked) in zip(lines, expected):
            fields = line.split()
            self.assertEqual(fields[:2], [str(size), name], line)
            self.assertEqual(line.endswith('(content types)'), marked, line)

    def test_cat_writes_the_exact_bytes(self):
        data = bytes(range(256)) * 1000 + b'\r\n\x00end'
        pkg = self.make_package('p', {'/media/image1.bin': data})
        self.assertEqual(self.ok('cat', pkg, '/media/image1.bin'), data)

    def test_put_creates_and_rewrites_parts_from_file_or_standard_input(self):
        pkg = self.make_package('p', {'/keep.xml': b'<keep/>', '/x/old.xml': b'<old>long content</old>'})
        source = self.path('new.xml')
        with open(source, 'wb') as f:
            f.write(b'<short/>')
        self.ok('put', pkg, '/x/old.xml', source)
        self.ok('put', pkg, '/x/y/created.xml', '-', stdin=b'<created/>')
        self.ok('put', pkg, '/[Content_Types].xml', stdin=CONTENT_TYPES)
        files = tree(pkg)
        self.assertEqual(files, {
            '[Content_Types].xml': CONTENT_TYPES,
            'keep.xml': b'<keep/>',
            os.path.join('x', 'old.xml'): b'<short/>',
            os.path.join('x', 'y', 'created.xml'): b'<created/>',
        })
        self.assertEqual(self.leftovers(), [])

    def test_failed_put_changes_nothing(self):
        pkg = self.make_package('p', {'/a.xml': b'<a/>', '/dir/b.xml': b'<b/>'})
        before = tree(pkg)
        os.mkdir(self.path('folder'))
        cases = [
            (['put', pkg, '/a.xml', self.path('missing')], ['/a.xml', 'missing']),
            (['put', pkg, '/a.xml', self.path('folder')], ['/a.xml', 'folder']),
            (['put', pkg, '/a.xml/c.xml', '-'], ['/a.xml/c.xml']),
            (['put', pkg, '/dir', '-'], ['/dir']),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                self.fails(1, *args, stdin=b'<new/>', names=[pkg] + names)
                self.assertEqual(tree(pkg), before)
                self.assertEqual(self.leftovers(), [])

    def test_commands_on_a_folder_that_is_no_package_fail(self):
        empty = self.path('empty')
        os.mkdir(empty)
        for args in [['ls', empty], ['cat', empty, '/a.xml'], ['put', empty, '/a.xml'],
                     ['rm', empty, '/a.xml'], ['pack', empty, self.path('out.zip')],
                     ['ls', self.path('absent')]]:
            with self.subTest(args=args):
                self.fails(1, *args, stdin=b'x', names=[args[1]])
                self.assertEqual(tree(empty), {})
                self.assertEqual(sorted(os.listdir(self.dir)), ['empty'])

    def test_cat_of_an_unknown_part_names_package_and_part(self):
        pkg = self.make_package('p', {'/a.xml': b'<a/>'})
        self.fails(1, 'cat', pkg, '/A.xml', names=[pkg, '/A.xml'])

    def test_without_locks_every_command_does_the_same_where_locks_are_granted(self):
        session = [
            (['new', 'p'], None),
            (['put', 'p', '/a.xml'], b'<a/>'),
            (['put', '--content-type', 'image/x-test', 'p', '/b.bin'], b'\0\1'),
            (['ls', 'p'], None),
            (['cat', 'p', '/a.xml'], None),
            (['rm', 'p', '/b.bin'], None),
            (['pack', 'p', 'p.docx'], None),
            (['unpack', 'p.docx', 'q'], None),
            (['diff', 'p', 'q'], None),
            (['check', 'p'], None),
            (['textconv', 'p.docx'], None),
            (['recover', 'p'], None),
        ]
        results = {}
        for without in (False, True):
            folder = self.path('without' if without else 'with')
            os.mkdir(folder)
            results[without] = []
            for n, (args, stdin) in enumerate(session):
                if without:
                    # Before the command's name and after it, in turn.
                    args = ['--without-locks'] + args if n % 2 else args[:1] + ['--without-locks'] + args[1:]
                r = run(*args, stdin=stdin, cwd=folder)
                self.assertEqual((r.returncode, r.stderr), (0, b''), args)
                results[without].append(r.stdout)
            results[without].append(tree(folder))
        self.assertEqual(results[True], results[False])

    def test_rm_deletes_several_parts_in_one_commit(self):
        pkg = self.make_package('p', {'/a.xml': b'a', '/b/c.xml': b'c', '/d.xml': b'd'})
        self.ok('rm', pkg, '/a.xml', '/b/c.xml', '/a.xml')
        self.assertEqual(sorted(tree(pkg)), ['[Content_Types].xml', 'd.xml'])

    def test_rm_with_any_unknown_part_deletes_nothing(self):
        pkg = self.make_package('p', {'/a.xml': b'a', '/d.xml': b'd'})
        before = tree(pkg)
        for names in [['/a.xml', '/nope.xml'], ['/nope.xml', '/d.xml'], ['/[Content_Types].xml'],
                      ['/a.xml', '/[Content_Types].xml']]:
            with self.subTest(names=names):
                line = self.fails(1, 'rm', pkg, *names, names=[pkg])
                self.assertTrue('/nope.xml' in line or '/[Content_Types].xml' in line, line)
                self.assertEqual(tree(pkg), before)
                self.assertEqual(self.leftovers(), [])


class Unpack(ToolTestCase):
    def assert_nothing_written(self, archive):
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(['work', os.path.basename(archive)]))
        self.assertEqual(os.listdir(self.path('work')), [])

    def unpack_fails(self, entries, names=(), content_types=True, patch=None):
        os.makedirs(self.path('work'), exist_ok=True)
        archive = self.path('in.zip')
        write_zip(archive, entries, content_types)
        if patch:
            patch_bytes(archive, *patch)
        line = self.fails(1, 'unpack', archive, self.path('work', 'pkg'), names=[archive] + list(names))
        self.assert_nothing_written(archive)
        return line

    def test_hostile_names_are_refused_and_nothing_is_written(self):
        good = [('good.xml', b'<good/>')]
        cases = ['../evil.xml', '/abs.xml', 'a/../../evil.xml', 'a\\evil.xml', '..\\evil.xml',
                 'a/./b.xml', 'a//b.xml', './x.xml', '..', 'dir/../', '../dir/', '[trash]/../../evil.xml']
        for name in cases:
            with self.subTest(name=name):
                self.unpack_fails(good + [(name, b'evil')] + good[:0], names=[name])
                self.assertFalse(os.path.lexists(self.path('evil.xml')))
                self.assertFalse(os.path.lexists('/abs.xml'))

    def test_names_that_cannot_all_be_files_are_refused(self):
        warnings.simplefilter('ignore')  # zipfile warns of the name given twice
        for entries, name in [([('a.xml', b'1'), ('a.xml', b'2')], 'two entries of one name'),
                              ([('a', b'file'), ('a/b.xml', b'below')], 'a/b.xml'),
                              ([('[Content_Types].xml/x', b'')], '[Content_Types].xml/x')]:
            with self.subTest(entries=entries):
                self.unpack_fails(entries, names=[name])

    def test_damaged_archives_are_refused_and_nothing_is_written(self):
        os.makedirs(self.path('work'))
        archive = self.path('in.zip')
        # A small entry, and one large enough to be inflated whole in memory.
        rng = random.Random(5)
        words = [b'<c r="A1">', b'<v>', b'</v>', b'</c>', b'12', b'7.5', b'total', b'\n']
        large = b''.join(rng.choice(words) for _ in range(700000))
        self.assertGreater(len(large), 1 << 20)
        for content in [b'A' * 5000, large]:
            with self.subTest(size=len(content)):
                self.check_damage_is_refused(archive, content)
        os.remove(archive)
        self.fails(1, 'unpack', archive, self.path('work', 'pkg'), names=[archive])

    def check_damage_is_refused(self, archive, content):
        write_zip(archive, [('x.xml', content)])
        with open(archive, 'rb') as f:
            whole = f.read()
        with zipfile.ZipFile(archive) as z:
            info = z.getinfo('x.xml')
        stored = bytearray(whole)
        damaged = {
            'truncated': whole[:len(whole) // 2],
            'not a zip': b'PK\x03\x04' + b'no archive here' * 20,
            'empty': b'',
        }
        # A flipped byte in the compressed data of x.xml: found only on reading.
        flipped = bytearray(stored)
        offset = info.header_offset + 30 + len(info.filename) + len(info.extra) + info.compress_size // 2
        flipped[offset] ^= 0xFF
        damaged['flipped byte'] = bytes(flipped)
        # The CRC, or the uncompressed size of a deflated entry, changed alike in
        # the local and central headers: no consistency check sees it, reading must.
        with zipfile.ZipFile(archive, 'w', zipfile.ZIP_DEFLATED) as z:
            z.writestr('[Content_Types].xml', CONTENT_TYPES)
            z.writestr('x.xml', content)
        with open(archive, 'rb') as f:
            deflated = f.read()
        n = len(content)
        # What the message says beside the entry's name, where reading finds it.
        said = {}
        for what, old, new, says in [('CRC mismatch', info.CRC, info.CRC ^ 0x5A5A, 'CRC error'),
                                     ('size too small', n, n - 1, 'more bytes'),
                                     ('size too large', n, n + 1, 'fewer bytes')]:
            field = old.to_bytes(4, 'little')
            self.assertEqual(deflated.count(field), 2, what)
            damaged[what] = deflated.replace(field, new.to_bytes(4, 'little'))
            said[what] = ['x.xml', says]
        for what, data in damaged.items():
            with self.subTest(what=what):
                with open(archive, 'wb') as f:
                    f.write(data)
                self.fails(1, 'unpack', archive, self.path('work', 'pkg'), names=[archive] + said.get(what, []))
                self.assert_nothing_written(archive)

    def test_local_header_times_unlike_the_central_directory_are_read(self):
        # What many real files hold, and every common reader opens.
        original = self.path('in.docx')
        write_zip(original, [('word/document.xml', b'<doc>' + b'x' * 3000 + b'</doc>'), ('a.bin', bytes(range(256)))])
        with zipfile.ZipFile(original) as z:
            offsets = [i.header_offset for i in z.infolist()]
            contents = {'/' + i.filename: z.read(i) for i in z.infolist()}
        with open(original, 'rb') as f:
            data = bytearray(f.read())
        for offset in offsets:
            self.assertEqual(data[offset:offset + 4], b'PK\x03\x04')
            data[offset + 10] ^= 0x55  # modification time
            data[offset + 11] ^= 0x11
        archive = self.path('times.docx')
        with open(archive, 'wb') as f:
            f.write(data)
        pkg = self.path('pkg')
        self.ok('unpack', archive, pkg)
        self.assertEqual(tree(pkg), {n[1:]: d for n, d in contents.items()})
        self.assertEqual([e['name'] for e in json.loads(self.ok('ls', '--json', archive))], sorted(contents))
        for name, content in contents.items():
            self.assertEqual(self.ok('cat', archive, name), content, name)

    def test_an_archive_without_content_types_is_refused(self):
        self.unpack_fails([('word/document.xml', b'<doc/>')], names=['[Content_Types].xml'], content_types=False)

    def test_an_existing_folder_is_never_replaced(self):
        archive = self.path('in.zip')
        write_zip(archive, [('a.xml', b'<a/>')])
        target = self.path('mine')
        os.mkdir(target)
        with open(os.path.join(target, 'notes.txt'), 'wb') as f:
            f.write(b'keep me')
        self.fails(1, 'unpack', archive, target, names=[target])
        self.assertEqual(tree(target), {'notes.txt': b'keep me'})

    def test_names_are_kept_exactly_trash_and_folders_skipped(self):
        archive = self.path('in.zip')
        entries = [('word/', b''), ('word/document.xml', b'<doc/>'), ('a%20b/%41%2f.xml', b'pct'),
                   ('Case.xml', b'upper'), ('case.xml', b'lower'), ('\u00fcber/\u65e5\u672c.xml', b'utf8'),
                   ('sp ace [x].xml', b'space'), ('[trash]/0001.dat', b'trash'), ('[trash]x.xml', b'trash'),
                   ('deep/[trash]/kept.xml', b'kept')]
        write_zip(archive, entries)
        pkg = self.path('pkg')
        self.ok('unpack', archive, pkg)
        expected = {'[Content_Types].xml': CONTENT_TYPES}
        for name, data in entries:
            if not name.endswith('/') and not name.startswith('[trash]'):
                expected[name] = data
        self.assertEqual(tree(pkg), expected)
        self.assertEqual(self.leftovers(), [])

    def test_names_without_the_utf8_flag_are_read_as_cp437(self):
        archive = self.path('in.zip')
        write_zip(archive, [('caf?.xml', b'cafe'), ('x?y.xml', b'box')])
        patch_bytes(archive, b'caf?.xml', b'caf\x82.xml')
        patch_bytes(archive, b'x?y.xml', b'x\xdby.xml')
        with zipfile.ZipFile(archive) as z:
            self.assertTrue(all(i.flag_bits & 0x800 == 0 for i in z.infolist()))
        pkg = self.path('pkg')
        self.ok('unpack', archive, pkg)
        self.assertEqual(sorted(tree(pkg)), ['[Content_Types].xml', 'caf\u00e9.xml', 'x\u2588y.xml'])

    def test_a_nul_in_a_name_never_truncates_it_nor_escapes(self):
        # libzip shows such a name with the NUL turned into a space; refusing
        # it would be as good, cutting it short at the NUL would not.
        os.makedirs(self.path('work'))
        archive = self.path('in.zip')
        write_zip(archive, [('a_b.xml', b'data')])
        patch_bytes(archive, b'a_b.xml', b'a\x00b.xml')
        r = run('unpack', archive, self.path('work', 'pkg'))
        if r.returncode == 0:
            names = sorted(tree(self.path('work', 'pkg')))
            self.assertEqual(len(names), 2, names)
            self.assertNotIn('a', names)
            self.assertTrue(all('\x00' not in n for n in names), names)
        else:
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assert_nothing_written(archive)


class PackAndRoundTrip(ToolTestCase):
    PARTS = {
        '/_rels/.rels': b'<Relationships/>',
        '/word/document.xml': b'<doc>' + b'x' * 5000 + b'</doc>',
        '/a%20b/%41%2F.xml': b'percent',
        '/\u00fcber/\u65e5\u672c.xml': 'utf8 \u00fc'.encode(),
        '/Case.xml': b'upper',
        '/case.xml': b'lower',
        '/empty.bin': b'',
        '/media/bytes.bin': bytes(range(256)) * 64,
        '/d1/d2/d3/d4/deep.xml': b'<deep/>',
        '/sp ace [x].xml': b'space',
    }

    def test_pack_writes_content_types_first_deflated_with_utf8_flags(self):
        pkg = self.make_package('p', self.PARTS)
        archive = self.path('out.zip')
        self.ok_warned('pack', pkg, archive)
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            infos = z.infolist()
            self.assertEqual(infos[0].filename, '[Content_Types].xml')
            self.assertEqual(sorted(i.filename for i in infos[1:]), sorted(p[1:] for p in self.PARTS))
            for info in infos:
                self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED, info.filename)
                self.assertEqual(bool(info.flag_bits & 0x800), not info.filename.isascii(), info.filename)
            for part, data in self.PARTS.items():
                self.assertEqual(z.read(part[1:]), data, part)
        self.assertEqual(self.leftovers(), [])

    def test_every_name_and_byte_round_trips_through_pack_and_unpack(self):
        pkg = self.make_package('p', self.PARTS)
        self.ok_warned('pack', pkg, self.path('one.zip'))
        self.ok('unpack', self.path('one.zip'), self.path('q'))
        self.assertEqual(tree(self.path('q')), tree(pkg))
        self.assertEqual(self.ok('ls', '--json', self.path('q')), self.ok('ls', '--json', pkg))
        self.ok_warned('pack', self.path('q'), self.path('two.zip'))
        with zipfile.ZipFile(self.path('one.zip')) as one, zipfile.ZipFile(self.path('two.zip')) as two:
            self.assertEqual([i.filename for i in one.infolist()], [i.filename for i in two.infolist()])

    def test_pack_replaces_an_existing_file_keeping_its_mode(self):
        pkg = self.make_package('p', {'/a.xml': b'<a/>'})
        archive = self.path('out.zip')
        with open(archive, 'wb') as f:
            f.write(b'old')
        os.chmod(archive, 0o640)
        self.ok('pack', pkg, archive)
        self.assertEqual(stat.S_IMODE(os.stat(archive).st_mode), 0o640)
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.read('a.xml'), b'<a/>')

    def test_a_new_archive_gets_the_mode_the_umask_allows(self):
        pkg = self.make_package('p', {'/a.xml': b'<a/>'})
        archive = self.path('out.zip')
        old = os.umask(0o022)
        try:
            self.ok('pack', pkg, archive)
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.stat(archive).st_mode), 0o644)

    def test_a_failed_pack_leaves_the_existing_file_untouched(self):
        archive = self.path('out.zip')
        with open(archive, 'wb') as f:
            f.write(b'precious')
        not_a_package = self.path('np')
        os.makedirs(not_a_package)
        # A part name no archive should carry, made behind the tool's back.
        bad = self.make_package('bad', {'/a.xml': b'<a/>'})
        with open(os.path.join(bad, 'x\\y.xml'), 'wb') as f:
            f.write(b'backslash')
        for pkg, names in [(not_a_package, []), (bad, ['x\\y.xml']), (self.path('absent'), [])]:
            with self.subTest(pkg=pkg):
                self.fails(1, 'pack', pkg, archive, names=[pkg] + names)
                with open(archive, 'rb') as f:
                    self.assertEqual(f.read(), b'precious')
                self.assertEqual(self.leftovers(), [])

    def test_pack_into_the_package_itself_is_refused(self):
        pkg = self.make_package('p', {'/a.xml': b'<a/>', '/word/b.xml': b'<b/>'})
        os.symlink(pkg, self.path('link'))
        before = tree(pkg)
        for target in [os.path.join(pkg, 'self.docx'), os.path.join(pkg, 'word', 'self.docx'),
                       os.path.join(pkg, 'word', '..', 'self.docx'), self.path('link', 'self.docx')]:
            with self.subTest(target=target):
                self.fails(1, 'pack', pkg, target, names=[target, 'inside the package'])
                self.assertEqual(tree(pkg), before)
                self.assertEqual(self.leftovers(), [])

    def test_a_missing_parent_folder_is_refused_alike_by_every_command_that_makes(self):
        pkg = self.make_package('p', {'/a.xml': b'<a/>'})
        archive = self.path('in.docx')
        self.ok('pack', pkg, archive)
        before = sorted(os.listdir(self.dir))
        missing = self.path('missing', 'deeper')
        for args in [['unpack', archive, os.path.join(missing, 'q')], ['pack', pkg, os.path.join(missing, 'x.docx')],
                     ['new', os.path.join(missing, 'n')]]:
            with self.subTest(args=args):
                line = self.fails(1, *args, names=[args[-1], '"%s" does not exist' % missing])
                self.assertEqual(sorted(os.listdir(self.dir)), before, line)

    def test_pack_onto_a_folder_fails(self):
        pkg = self.make_package('p', {'/a.xml': b'<a/>'})
        os.mkdir(self.path('out'))
        self.fails(1, 'pack', pkg, self.path('out'), names=[self.path('out')])
        self.assertEqual(os.listdir(self.path('out')), [])


class ReadArchives(ToolTestCase):
    """ls and cat on a ZIP-based file, as on the folder unpack makes of it."""
    ENTRIES = [('word/', b''), ('word/document.xml', b'<doc>' + b'x' * 3000 + b'</doc>'),
               ('\u00fcber/\u65e5\u672c.xml', b'utf8'), ('media/b.bin', bytes(range(256)) * 40),
               ('empty.xml', b''), ('[trash]/0001.dat', b'trash')]

    def test_ls_and_cat_read_an_archive_as_its_unpacked_folder(self):
        archive = self.path('in.docx')
        write_zip(archive, self.ENTRIES)
        pkg = self.path('pkg')
        self.ok('unpack', archive, pkg)
        self.assertEqual(self.ok('ls', archive), self.ok('ls', pkg))
        listed = json.loads(self.ok('ls', '--json', archive))
        self.assertEqual(listed, json.loads(self.ok('ls', '--json', pkg)))
        expected = ['/[Content_Types].xml'] + sorted('/' + n for n, _ in self.ENTRIES
                                                     if not n.endswith('/') and not n.startswith('[trash]'))
        self.assertEqual([e['name'] for e in listed], expected)
        for name, data in self.ENTRIES:
            if name.endswith('/') or name.startswith('[trash]'):
                self.fails(1, 'cat', archive, '/' + name, names=[archive, '/' + name])
            else:
                self.assertEqual(self.ok('cat', archive, '/' + name), data, name)
        self.assertEqual(self.ok('cat', archive, '/[Content_Types].xml'), CONTENT_TYPES)

    def test_interleaved_pieces_are_one_part_when_the_run_is_complete(self):
        twelve = [('a.xml/[%d].piece' % i, b'<%d>' % i) for i in range(11)] + [('a.xml/[11].last.piece', b'<end>')]
        cases = [
            # Stored in name order, [10] before [2]: joined in number order all the same.
            ('twelve pieces', sorted(twelve), {'/a.xml': b''.join(d for _, d in twelve)}),
            ('one last piece', [('x/b.bin/[0].last.piece', b'only')], {'/x/b.bin': b'only'}),
            ('a missing piece', [('a.xml/[0].piece', b'0'), ('a.xml/[2].last.piece', b'2')],
             {'/a.xml/[0].piece': b'0', '/a.xml/[2].last.piece': b'2'}),
            ('no last piece', [('a.xml/[0].piece', b'0'), ('a.xml/[1].piece', b'1')],
             {'/a.xml/[0].piece': b'0', '/a.xml/[1].piece': b'1'}),
            ('a leading zero', [('a.xml/[0].piece', b'0'), ('a.xml/[01].last.piece', b'1')],
             {'/a.xml/[0].piece': b'0', '/a.xml/[01].last.piece': b'1'}),
            ('two last pieces', [('a.xml/[0].last.piece', b'0'), ('a.xml/[1].last.piece', b'1')],
             {'/a.xml/[0].last.piece': b'0', '/a.xml/[1].last.piece': b'1'}),
        ]
        for what, entries, parts in cases:
            with self.subTest(what):
                archive = self.path('in.zip')
                write_zip(archive, entries)
                pkg = self.path('pkg')
                shutil.rmtree(pkg, True)
                self.ok('unpack', archive, pkg)
                for source in (archive, pkg):
                    listed = json.loads(self.ok('ls', '--json', source))
                    self.assertEqual({e['name']: e['size'] for e in listed[1:]},
                                     {n: len(d) for n, d in parts.items()}, source)
                    for name, data in parts.items():
                        self.assertEqual(self.ok('cat', source, name), data, (source, name))

    def test_unreadable_archives_fail_naming_the_file(self):
        warnings.simplefilter('ignore')  # zipfile warns of the name given twice
        twice = self.path('twice.zip')
        write_zip(twice, [('a.xml', b'1'), ('a.xml', b'2')])
        self.fails(1, 'ls', twice, names=[twice, 'a.xml', 'two entries'])
        text = self.path('notes.txt')
        with open(text, 'wb') as f:
            f.write(b'just some text\n' * 10)
        for args in [['ls', text], ['cat', text, '/a.xml'], ['ls', self.path('absent.docx')]]:
            with self.subTest(args=args):
                self.fails(1, *args, names=[args[1]])

    def test_a_crc_mismatch_fails_cat(self):
        archive = self.path('in.zip')
        write_zip(archive, [('x.xml', b'A' * 5000)])
        with zipfile.ZipFile(archive) as z:
            info = z.getinfo('x.xml')
        # The CRC of x.xml in its local and central headers alike.
        with open(archive, 'rb') as f:
            data = bytearray(f.read())
        crc = info.CRC.to_bytes(4, 'little')
        self.assertEqual(data.count(crc), 2)
        data = data.replace(crc, (info.CRC ^ 1).to_bytes(4, 'little'))
        with open(archive, 'wb') as f:
            f.write(data)
        self.fails(1, 'cat', archive, '/x.xml', names=[archive, 'x.xml', 'CRC'])


def read_bytes(path):
    with open(path, 'rb') as f:
        return f.read()


class ReproduciblePack(ToolTestCase):
    """pack gives the same bytes for the same parts, whatever the files' times,
    the time zone or the number of threads."""
    def setUp(self):
        super().setUp()
        rng = random.Random(7)
        text = ' '.join(rng.choice(['alpha', 'beta', '<x/>', 'gamma', '12.5']) for _ in range(400000)).encode()
        self.parts = {
            '/_rels/.rels': b'<Relationships/>',
            '/xl/worksheets/sheet1.xml': text,  # several blocks of compression
            '/xl/media/noise.bin': rng.randbytes(700000),
            '/\u00fcber.xml': b'<u/>',
            '/B.xml': b'<B/>',
            '/a.xml': b'',
        }
        self.pkg = self.make_package('p', self.parts)

    def pack(self, name, *options, env=None):
        archive = self.path(name)
        r = run('pack', *options, self.pkg, archive, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return archive

    def test_the_same_parts_give_the_same_bytes(self):
        first = read_bytes(self.pack('one.zip'))
        # New times on every file, another time zone, one thread or several.
        for folder, _, names in os.walk(self.pkg):
            for n in names:
                os.utime(os.path.join(folder, n), (1234567890, 1234567890))
        variants = [
            ('touched', [], None),
            ('one thread', ['--jobs', '1'], None),
            ('three threads', ['--jobs=3'], None),
            ('another time zone', [], dict(os.environ, TZ='America/New_York')),
        ]
        for what, options, env in variants:
            with self.subTest(what):
                self.assertEqual(read_bytes(self.pack('again.zip', *options, env=env)), first)
        # One thread deflates a part as one stream at some levels and block by
        # block at others; several threads always block by block.
        for level in ['1', '3', '4', '9']:
            with self.subTest(level=level):
                self.assertEqual(read_bytes(self.pack('j1.zip', '--level', level, '--jobs', '1')),
                                 read_bytes(self.pack('j3.zip', '--level', level, '--jobs', '3')))
        with zipfile.ZipFile(self.path('one.zip')) as z:
            for part, data in self.parts.items():
                self.assertEqual(z.read(part[1:]), data, part)

    def test_pack_of_unpack_of_pack_is_pack(self):
        first = self.pack('one.zip')
        self.ok('unpack', first, self.path('q'))
        self.pkg = self.path('q')
        self.assertEqual(read_bytes(self.pack('two.zip')), read_bytes(first))

    def test_entries_in_name_order_at_a_fixed_time_without_extra_fields(self):
        cases = [(None, (1980, 1, 1, 0, 0, 0)), ('1700000001', (2023, 11, 14, 22, 13, 20)),
                 ('0', (1980, 1, 1, 0, 0, 0))]
        for epoch, stamp in cases:
            with self.subTest(epoch=epoch):
                env = dict(os.environ)
                env.pop('SOURCE_DATE_EPOCH', None)
                if epoch is not None:
                    env['SOURCE_DATE_EPOCH'] = epoch
                with zipfile.ZipFile(self.pack('out.zip', env=env)) as z:
                    infos = z.infolist()
                    names = [i.filename for i in infos]
                    self.assertEqual(names, ['[Content_Types].xml'] + sorted(
                        (p[1:] for p in self.parts), key=lambda n: n.encode()))
                    for info in infos:
                        self.assertEqual(info.date_time, stamp, info.filename)
                        self.assertEqual(info.extra, b'', info.filename)
                        self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED, info.filename)
                # The local headers too carry no extra field.
                data = read_bytes(self.path('out.zip'))
                for info in infos:
                    self.assertEqual(int.from_bytes(data[info.header_offset + 28:info.header_offset + 30], 'little'), 0)
        r = run('pack', self.pkg, self.path('bad.zip'), env=dict(os.environ, SOURCE_DATE_EPOCH='yesterday'))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b'SOURCE_DATE_EPOCH', r.stderr)
        self.assertFalse(os.path.exists(self.path('bad.zip')))

    def test_level_chooses_the_compression(self):
        sizes = {}
        for level in ['0', '1', '6', '9']:
            with self.subTest(level=level):
                archive = self.pack('l%s.zip' % level, '--level', level)
                sizes[level] = os.path.getsize(archive)
                with zipfile.ZipFile(archive) as z:
                    self.assertIsNone(z.testzip())
                    expected = zipfile.ZIP_STORED if level == '0' else zipfile.ZIP_DEFLATED
                    self.assertEqual({i.compress_type for i in z.infolist()}, {expected})
                    for part, data in self.parts.items():
                        self.assertEqual(z.read(part[1:]), data, part)
        self.assertGreater(sizes['0'], sizes['1'])
        self.assertGreater(sizes['1'], sizes['6'])
        self.assertGreaterEqual(sizes['6'], sizes['9'])
        self.assertEqual(read_bytes(self.pack('default.zip')), read_bytes(self.path('l6.zip')))
        for bad in [['--level', '10'], ['--level=-1'], ['--level', 'x'], ['--level'], ['--jobs', '0']]:
            with self.subTest(bad=bad):
                self.fails(2, 'pack', *bad, self.pkg, self.path('never.zip'))
                self.assertFalse(os.path.exists(self.path('never.zip')))


STRACE = shutil.which('strace')


def traced(test, syscalls, *args, stdin=None):
    """The lines strace logged of the system calls syscalls (its -e trace=
    list) that a successful opcdir command made."""
    log = test.path('strace.log')
    # LeakSanitizer cannot run under ptrace; a sanitized build leaves it out here.
    options = ':'.join(filter(None, [os.environ.get('ASAN_OPTIONS'), 'detect_leaks=0']))
    r = subprocess.run([STRACE, '-f', '-qq', '-o', log, '-e', 'trace=' + syscalls, tooltest.OPCDIR, *args],
                       input=stdin, capture_output=True, timeout=60, env=dict(os.environ, ASAN_OPTIONS=options))
    test.assertEqual(r.returncode, 0, (args, r.stderr))
    with open(log) as f:
        lines = f.read().splitlines()
    os.remove(log)
    return lines


@unittest.skipUnless(STRACE, 'strace is not installed (scripts/setup.sh installs it): '
                             'the flushes of --no-sync cannot be counted')
class NoSync(ToolTestCase):
    FLUSHES = 'fsync,fdatasync,syncfs,sync,sync_file_range,msync'

    def flushes(self, *args, stdin=None):
        """The flushing system calls a successful command made."""
        return [line for line in traced(self, self.FLUSHES, *args, stdin=stdin)
                if re.search(r'\b(%s)\(' % self.FLUSHES.replace(',', '|'), line)]

    def test_every_writing_command_flushes_unless_told_not_to(self):
        pkg = self.make_package('p', {'/a.xml': b'<a/>', '/b.xml': b'<b/>'})
        archive = self.path('p.docx')
        self.ok('pack', pkg, archive)
        steps = [
            (['new', self.path('n%d')], None),
            (['put', pkg, '/c%d.xml'], b'<c/>'),
            (['rm', pkg, '/c%d.xml'], None),
            (['unpack', archive, self.path('u%d')], None),
            (['pack', pkg, self.path('o%d.docx')], None),
        ]
        for args, stdin in steps:
            with self.subTest(command=args[0]):
                command = [args[0]] + [a % 1 if '%d' in a else a for a in args[1:]]
                self.assertNotEqual(self.flushes(*command, stdin=stdin), [], 'the default flushes')
                command = [args[0], '--no-sync'] + [a % 2 if '%d' in a else a for a in args[1:]]
                self.assertEqual(self.flushes(*command, stdin=stdin), [])
        self.assertEqual(tree(self.path('u2')), tree(pkg))
        self.assertEqual(read_bytes(self.path('o2.docx')), read_bytes(self.path('o1.docx')))
        self.assertEqual(sorted(tree(self.path('n2'))), ['[Content_Types].xml'])
        self.assertEqual(self.leftovers(), [])

    def test_reading_commands_take_no_no_sync(self):
        pkg = self.make_package('p', {'/a.xml': b'<a/>'})
        for args in [['ls', '--no-sync', pkg], ['cat', '--no-sync', pkg, '/a.xml']]:
            with self.subTest(args=args):
                self.fails(2, *args, names=['--no-sync'])


@unittest.skipUnless(STRACE, 'strace is not installed (scripts/setup.sh installs it): '
                             'the openings of each part cannot be counted')
class OpenedOnce(ToolTestCase):
    """pack opens each part once and reads it once; unpack writes each file
    through the descriptor that made it, never truncating one."""
    PARTS = {
        '/media/one.bin': b'one',
        '/media/empty.bin': b'',
        # More than a block of pack's, whose size must be known before it is read.
        '/media/blocks.bin': bytes(range(256)) * 1300,
        '/d/e/deep.bin': b'deep',
    }

    def openings(self, *args):
        """Per part basename, the openat/openat2 calls of a successful command."""
        lines = traced(self, 'openat,openat2', *args)
        found = {}
        for name in self.PARTS:
            base = name.rsplit('/', 1)[1]
            found[name] = [line for line in lines
                           if re.search(r'openat2?\(.*"(?:[^"]*/)?%s"' % re.escape(base), line)]
        return found

    def test_pack_opens_each_part_once(self):
        pkg = self.make_package('p', self.PARTS)
        for jobs in ['1', '3']:
            with self.subTest(jobs=jobs):
                archive = self.path('p%s.zip' % jobs)
                for name, calls in self.openings('pack', '--no-sync', '--jobs', jobs, pkg, archive).items():
                    self.assertEqual(len(calls), 1, (name, calls))
                self.ok('unpack', archive, self.path('u' + jobs))
                self.assertEqual(tree(self.path('u' + jobs)), tree(pkg))
        self.assertEqual(read_bytes(self.path('p1.zip')), read_bytes(self.path('p3.zip')))

    def test_unpack_writes_each_file_through_the_descriptor_that_made_it(self):
        pkg = self.make_package('p', self.PARTS)
        archive = self.path('p.zip')
        self.ok_warned('pack', pkg, archive)
        out = self.path('u')
        for name, calls in self.openings('unpack', '--no-sync', archive, out).items():
            self.assertEqual(len(calls), 1, (name, calls))
            self.assertIn('O_EXCL', calls[0])
            self.assertNotIn('O_TRUNC', calls[0])
        self.assertEqual(tree(out), tree(pkg))


def default_signals():
    """In the child before exec: SIGINT as a terminal would deliver it, even
    when the test runs where SIGINT is ignored (a background job)."""
    for signo in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signo, signal.SIG_DFL)


class Interrupt(ToolTestCase):
    """A real child process signalled mid-way: the package as it was, nothing
    left beside it, and the end by the signal (status 128 + n in a shell)."""
    def start(self, *args, stdin=None, stdout=subprocess.DEVNULL):
        return subprocess.Popen([tooltest.OPCDIR, *args], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                preexec_fn=default_signals)

    def staged(self):
        return [n for n in os.listdir(self.dir) if n.startswith('.opc-tmp-')]

    def assert_killed_by(self, proc, signo):
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signo, err)
        self.assertEqual(err, b'')

    def test_put_waiting_for_standard_input(self):
        pkg = self.make_package('p', {'/a.xml': b'<old/>', '/b.xml': b'<b/>'})
        before = tree(pkg)
        for signo in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signo.name):
                proc = self.start('put', pkg, '/a.xml', stdin=subprocess.PIPE)
                proc.stdin.write(b'<new>' * 30000)  # some read, more to come
                proc.stdin.flush()
                self.wait_until(lambda: self.staged() and self.waits_for_input(proc),
                                'put waiting for more input in its staged folder', proc)
                proc.send_signal(signo)
                self.assert_killed_by(proc, signo)
                proc.stdin.close()
                self.assertEqual(tree(pkg), before)
                self.assertEqual(self.leftovers(), [])

    def test_status_in_a_shell_is_128_plus_the_signal(self):
        pkg = self.make_package('p', {'/a.xml': b'<old/>'})
        shell = subprocess.Popen(['/bin/sh', '-c', '"$@"; echo "status $?"', 'sh', tooltest.OPCDIR, 'put', pkg, '/a.xml'],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 preexec_fn=default_signals)
        children = '/proc/%d/task/%d/children' % (shell.pid, shell.pid)
        child = []

        def started():
            with open(children) as f:
                child[:] = f.read().split()
            return child and self.staged()
        self.wait_until(started, 'opcdir staging under the shell', shell)
        os.kill(int(child[0]), signal.SIGTERM)
        out, err = shell.communicate(timeout=60)
        shell.stdin.close()
        self.assertEqual(out, b'status %d\n' % (128 + signal.SIGTERM), err)
        self.assertEqual(self.leftovers(), [])

    def big_archive(self):
        """About 96 MB in twelve entries that deflate well: small to make, slow
        enough to unpack to be caught mid-way."""
        archive = self.path('big.zip')
        chunk = (bytes(range(256)) * 4096)[:1 << 20]
        with zipfile.ZipFile(archive, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            z.writestr('[Content_Types].xml', CONTENT_TYPES)
            for i in range(12):
                with z.open('media/part%02d.bin' % i, 'w') as f:
                    for _ in range(8):
                        f.write(chunk)
        return archive

    def test_unpack_of_a_large_archive(self):
        archive = self.big_archive()
        pkg = self.path('pkg')

        def writing():
            for name in self.staged():
                for folder, _, names in os.walk(self.path(name)):
                    if any(os.path.getsize(os.path.join(folder, n)) > 0 for n in names if n.endswith('.bin')):
                        return True
            return False
        proc = self.start('unpack', archive, pkg)
        self.wait_until(writing, 'the first part written', proc)
        proc.send_signal(signal.SIGTERM)
        self.assert_killed_by(proc, signal.SIGTERM)
        self.assertFalse(os.path.lexists(pkg))
        self.assertEqual(self.leftovers(), [])

    def test_pack_of_a_large_folder(self):
        pkg = self.make_package('p', {'/a.xml': b'<a/>'})
        noise = os.urandom(24 << 20)  # deflates slowly
        # Covered by a content type, so that pack has nothing to warn of.
        self.ok('put', '--no-sync', '--content-type', 'application/octet-stream', pkg, '/media/noise.bin', stdin=noise)
        archive = self.path('out.docx')
        with open(archive, 'wb') as f:
            f.write(b'precious')

        def writing():
            return any(n.startswith('.out.docx.opcdir-') and os.path.getsize(self.path(n)) > 0
                       for n in os.listdir(self.dir))
        proc = self.start('pack', '--jobs', '1', '--level', '9', pkg, archive)
        self.wait_until(writing, 'the archive being written', proc)
        proc.send_signal(signal.SIGINT)
        self.assert_killed_by(proc, signal.SIGINT)
        self.assertEqual(read_bytes(archive), b'precious')
        self.assertEqual(self.leftovers(), [])


class ClosedOutput(ToolTestCase):
    """cat and ls into a pipe whose reader has gone, as with `| head -c1`."""
    def test_cat_and_ls_end_quietly(self):
        big = os.urandom(4 << 20)  # more than a pipe holds
        pkg = self.make_package('p', {'/big.bin': big})
        archive = self.path('many.zip')
        write_zip(archive, [('big.bin', big)] + [('d%02d/part%04d.xml' % (i // 100, i), b'<x/>') for i in range(4000)])
        for args in [['cat', pkg, '/big.bin'], ['cat', archive, '/big.bin'], ['ls', archive], ['ls', '--json', archive]]:
            with self.subTest(args=args):
                status, err = tooltest.read_one_byte_and_close(args)
                self.assertEqual(err, b'', args)
                self.assertEqual(status, -signal.SIGPIPE, args)
        self.assertEqual(self.leftovers(), [])

    def test_through_a_shell_pipeline(self):
        pkg = self.make_package('p', {'/big.bin': os.urandom(4 << 20)})
        r = subprocess.run(['/bin/sh', '-c', '"$0" cat "$1" /big.bin | head -c1', tooltest.OPCDIR, pkg],
                           capture_output=True, timeout=60)
        self.assertEqual((r.returncode, len(r.stdout), r.stderr), (0, 1, b''))


class Messages(ToolTestCase):
    """Errors name the action, the path or part, and the reason once."""
    def test_a_commit_failing_on_another_part_does_not_blame_the_part_given(self):
        pkg = self.make_package('p', {'/keep.xml': b'<keep/>', '/a.xml': b'<a/>'})
        proc = subprocess.Popen([tooltest.OPCDIR, 'put', pkg, '/a.xml'], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.wait_until(lambda: any(n.startswith('.opc-tmp-') for n in os.listdir(self.dir)) and
                        self.waits_for_input(proc), 'put waiting for its input in its staged folder', proc)
        # The part the commit must carry over goes while put waits for its input.
        os.remove(os.path.join(pkg, 'keep.xml'))
        before = tree(pkg)
        _, err = proc.communicate(b'<new/>', timeout=60)
        self.assertEqual(proc.returncode, 1, err)
        line = err.decode()
        self.assertNotIn('/a.xml', line)
        self.assertIn(pkg, line)
        self.assertIn('No such file or directory', line)
        self.assertEqual(tree(pkg), before)
        self.assertEqual(self.leftovers(), [])

    def small_file_system(self):
        """A tmpfs of 1 MiB, or a skip saying why there is none."""
        folder = self.path('small')
        os.mkdir(folder)
        if os.geteuid() != 0:
            self.skipTest('needs root to mount a small tmpfs')
        r = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', folder], capture_output=True)
        if r.returncode != 0:
            self.skipTest('cannot mount a tmpfs: ' + r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ['umount', folder])
        return folder

    def test_a_full_file_system_is_named_as_the_reason(self):
        small = self.small_file_system()
        big = os.urandom(2 << 20)
        source = self.make_package('source', {'/media/big.bin': big})
        # Covered by a content type, so that pack has nothing to warn of.
        self.ok('put', '--no-sync', '--content-type', 'application/octet-stream', source, '/media/big.bin', stdin=big)
        archive = self.path('big.docx')
        self.ok('pack', '--level', '0', source, archive)
        pkg = os.path.join(small, 'p')
        self.ok('new', pkg)
        before = tree(pkg)
        cases = [
            (['put', pkg, '/media/big.bin'], [pkg, '/media/big.bin']),
            (['unpack', archive, os.path.join(small, 'q')], [os.path.join(small, 'q'), '/media/big.bin']),
            (['pack', source, os.path.join(small, 'out.docx')], [os.path.join(small, 'out.docx')]),
        ]
        for args, names in cases:
            with self.subTest(command=args[0]):
                line = self.fails(1, *args, stdin=big, names=names)
                self.assertEqual(line.count('No space left on device'), 1, line)
                self.assertEqual(sorted(os.listdir(small)), ['p'])
                self.assertEqual(tree(pkg), before)


class Progress(ToolTestCase):
    def run_on_terminal(self, *args):
        """Exit status and what the tool wrote to its standard error, a terminal."""
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen([tooltest.OPCDIR, *args], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=slave)
            os.close(slave)
            output = b''
            deadline = time.monotonic() + 60
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([master], [], [], left)[0]:
                    self.stop(proc)
                    self.fail('%r did not end within 60 s; it wrote %r' % (args, output))
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal is gone once the tool has exited
                    break
                if not chunk:
                    break
                output += chunk
            return proc.wait(timeout=60), output.decode()
        finally:
            os.close(master)

    def test_large_pack_and_unpack_show_progress_only_on_a_terminal(self):
        big = os.urandom(9 << 20)
        pkg = self.make_package('p', {'/media/big.bin': big})
        archive = self.path('out.zip')
        status, err = self.run_on_terminal('pack', pkg, archive)
        self.assertEqual(status, 0, err)
        self.assertRegex(err, r'packing .*100%')
        status, err = self.run_on_terminal('unpack', archive, self.path('q'))
        self.assertEqual(status, 0, err)
        self.assertRegex(err, r'unpacking .*100%')
        self.assertEqual(self.ok('cat', self.path('q'), '/media/big.bin'), big)
        # Not a terminal: nothing but warnings on standard error.
        self.ok_warned('pack', pkg, self.path('again.zip'))
        self.ok('unpack', archive, self.path('r'))

    def test_a_diff_of_large_parts_shows_progress_only_on_a_terminal(self):
        rows = ''.join('<row r="%d"><c><v>%d</v></c></row>' % (i, i) for i in range(300000))
        a = self.make_package('a', {'/sheet.xml': ('<sheetData>%s</sheetData>' % rows).encode()})
        b = self.make_package('b', {'/sheet.xml': ('<sheetData>%s<row/></sheetData>' % rows).encode()})
        self.assertGreater(os.path.getsize(os.path.join(a, 'sheet.xml')), 8 << 20)
        status, err = self.run_on_terminal('diff', a, b)
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r'^(\rdiff /sheet\.xml: +\d+%)+\r\n$')
        self.assertIn('100%', err)
        # Not a terminal: the diff alone.
        r = tooltest.run('diff', a, b)
        self.assertEqual((r.returncode, r.stderr), (1, b''))
        self.assertIn(b'+  <row/>\n', r.stdout)

    def test_small_packages_show_no_progress(self):
        pkg = self.make_package('p', {'/a.xml': b'<a/>'})
        status, err = self.run_on_terminal('pack', pkg, self.path('out.zip'))
        self.assertEqual((status, err), (0, ''))


if __name__ == '__main__':
    tooltest.main()
