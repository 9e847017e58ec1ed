"""What opcdir says when it is given something that is not what a command
works on. Usage: messages_test.py OPCDIR [TestClass...]"""
import errno
import os
import pty
import resource
import signal
import subprocess

import tooltest
from tooltest import ToolTestCase, tree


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


class NoContentTypes(ToolTestCase):
    def test_a_folder_without_content_types_is_not_a_package_folder_to_every_command(self):
        folder = self.path('notes')
        os.mkdir(folder)
        with open(os.path.join(folder, 'a.xml'), 'wb') as f:
            f.write(b'<a/>')
        other = self.make_package('p', {})
        before = tree(folder)
        said = 'not a package folder (it has no [Content_Types].xml)'
        cases = [
            (['ls', folder], 1),
            (['cat', folder, '/a.xml'], 1),
            (['put', folder, '/b.xml'], 1),
            (['rm', folder, '/a.xml'], 1),
            (['pack', folder, self.path('out.docx')], 1),
            (['textconv', folder], 1),
            (['diff', other, folder], 2),
        ]
        for args, status in cases:
            with self.subTest(command=args[0]):
                line = self.fails(status, *args, stdin=b'<b/>', names=[folder])
                self.assertTrue(line.endswith(': ' + said), line)
                self.assertEqual(tree(folder), before)
        # check: a problem it found, as for an archive without the entry.
        r = tooltest.run('check', folder)
        self.assertEqual((r.returncode, r.stdout.decode(), r.stderr), (1, '/[Content_Types].xml: missing: ' + said + '\n', b''))
        self.assertFalse(os.path.lexists(self.path('out.docx')))
        self.assertEqual(self.leftovers(), [])


class UnwritableParent(ToolTestCase):
    """A change is staged beside the package: the message names the folder
    that must be writable, not the staging folder nobody asked for."""

    def read_only_mount(self):
        folder = self.path('ro')
        os.mkdir(folder)
        if os.geteuid() != 0:
            self.skipTest('needs root to mount a tmpfs read-only')
        r = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', folder], capture_output=True)
        if r.returncode != 0:
            self.skipTest('cannot mount a tmpfs: ' + r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ['umount', folder])
        self.ok('new', os.path.join(folder, 'pkg'))
        subprocess.run(['mount', '-o', 'remount,ro', folder], check=True)
        return folder, None

    def denied_folder(self):
        # Root writes anywhere; an ordinary account meets the permission bits.
        if os.geteuid() != 0:
            self.skipTest('needs root to run opcdir as another user')
        folder = self.path('denied')
        os.mkdir(folder)
        self.ok('new', os.path.join(folder, 'pkg'))
        os.chmod(self.dir, 0o755)
        os.chmod(folder, 0o555)

        def as_nobody():
            os.setgid(65534)
            os.setuid(65534)
        return folder, as_nobody

    def tool_for(self, user):
        """The tool and its environment for the user of preexec_fn user (None: this one)."""
        return (tooltest.OPCDIR, None) if user is None else tooltest.runnable_by_anyone(self)

    def test_the_parent_that_must_be_writable_is_named(self):
        # What pack reads, readable by everyone.
        source = self.make_package('source', {'/a.xml': b'<a/>'})
        for root, folders, files in os.walk(source):
            os.chmod(root, 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)
        for make in (self.read_only_mount, self.denied_folder):
            with self.subTest(make.__name__):
                folder, user = make()
                tool, env = self.tool_for(user)
                pkg = os.path.join(folder, 'pkg')
                before = tree(pkg)
                for args in (['put', pkg, '/a.xml'], ['rm', pkg, '/x.xml'], ['new', os.path.join(folder, 'q')],
                             ['unpack', '-', os.path.join(folder, 'q')], ['pack', source, os.path.join(folder, 'q')]):
                    r = subprocess.run([tool, *args], input=b'<a/>', capture_output=True, timeout=60,
                                       preexec_fn=user, env=env)
                    lines = r.stderr.decode().splitlines()
                    self.assertEqual((r.returncode, len(lines)), (1, 1), (args, r.stderr))
                    self.assertIn('its folder "%s" must be writable' % folder, lines[0], args)
                    self.assertNotIn('temporary directory', lines[0], args)
                    self.assertEqual(tree(pkg), before)
                    self.assertEqual(sorted(os.listdir(folder)), ['pkg'])


class PackToTerminal(ToolTestCase):
    def test_pack_refuses_to_write_an_archive_to_a_terminal(self):
        pkg = self.make_package('p', {'/a.xml': b'<a/>'})
        master, slave = pty.openpty()
        try:
            r = subprocess.run([tooltest.OPCDIR, 'pack', pkg, '-'], stdout=slave, stderr=subprocess.PIPE, timeout=60)
            os.close(slave)
            slave = None
            os.set_blocking(master, False)
            try:
                written = os.read(master, 4096)
            except (BlockingIOError, OSError):
                written = b''
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(written, b'')
        self.assertEqual(r.stderr.decode(), 'opcdir: pack: standard output: is a terminal, and an archive is binary; '
                                            'redirect it to a file or a pipe\n')
        # A pipe is fine.
        out = tooltest.run('pack', pkg, '-')
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith(b'PK\x03\x04'))


class TruncatedArchive(ToolTestCase):
    def test_an_archive_cut_short_is_said_to_be_truncated(self):
        pkg = self.make_package('p', {'/a.xml': b'<a>' + b'x' * 5000 + b'</a>'})
        whole = tooltest.run('pack', pkg, '-').stdout
        cut = self.path('cut.docx')
        for size in (len(whole) - 1, len(whole) // 2, 30):
            with open(cut, 'wb') as f:
                f.write(whole[:size])
            for args, status in ((['ls', cut], 1), (['check', cut], 2), (['unpack', cut, self.path('q')], 1)):
                with self.subTest(size=size, command=args[0]):
                    line = self.fails(status, *args, names=[cut])
                    self.assertTrue(line.endswith(': truncated, or not a ZIP archive'), line)
        self.assertFalse(os.path.lexists(self.path('q')))


class NotAnArchive(ToolTestCase):
    def test_what_is_given_for_an_archive_is_named_for_what_it_is(self):
        encrypted = self.path('secret.docx')
        with open(encrypted, 'wb') as f:
            f.write(b'\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1' + bytes(504))
        folder = self.path('folder')
        os.mkdir(folder)
        said = 'is an encrypted Office document (or an old binary Office file), which opcdir cannot read; save it'
        cases = [
            (['ls', encrypted], 1, said),
            (['cat', encrypted, '/word/document.xml'], 1, said),
            (['diff', encrypted, encrypted], 2, said),
            (['check', encrypted], 2, said),
            (['unpack', encrypted, self.path('out')], 1, said),
            (['unpack', folder, self.path('out')], 1, 'is a folder, not an archive; give a ZIP-based file'),
        ]
        for args, status, words in cases:
            with self.subTest(args=args[0], given=os.path.basename(args[1])):
                line = self.fails(status, *args, names=[args[1]])
                self.assertIn(words, line)
                self.assertFalse(os.path.lexists(self.path('out')))
        line = self.fails(1, 'unpack', '-', self.path('out'), stdin=b'\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1' + bytes(504))
        self.assertIn(said, line)
        self.assertEqual(self.leftovers(), [])


class WriteFailures(ToolTestCase):
    def test_a_failed_write_gives_the_reason_the_write_got(self):
        # Past the limit of file size the kernel refuses a write with EFBIG
        # (SIGXFSZ ignored), with plenty of free space: no guess of a full disk.
        pkg = self.make_package('p', {'/a.xml': b'<a/>'})
        before = tree(pkg)

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))
        r = subprocess.run([tooltest.OPCDIR, 'put', pkg, '/big.bin'], input=bytes(1 << 20), capture_output=True,
                           timeout=60, preexec_fn=limit)
        self.assertEqual(r.returncode, 1, r.stderr)
        line = r.stderr.decode('utf-8', 'replace').strip()
        self.assertEqual(len(line.splitlines()), 1, line)
        self.assertIn('/big.bin', line)
        self.assertIn(os.strerror(27), line)  # EFBIG: "File too large"
        self.assertNotIn(os.strerror(28), line)  # ENOSPC
        self.assertEqual(tree(pkg), before)
        self.assertEqual(self.leftovers(), [])


class OutOfMemory(ToolTestCase):
    def test_running_out_of_memory_says_so_naming_the_part(self):
        if tooltest.SANITIZED:
            self.skipTest('not under the sanitizers, whose shadow memory a limit of address space cuts off')
        pkg = self.make_package('p', {})
        other = self.make_package('q', {})
        # A part whose tree takes far more than its 32 MB of text, and one
        # whose every line differs from it.
        with open(os.path.join(pkg, 'huge.xml'), 'w') as f:
            f.write('<r>' + '<b/>' * 8000000 + '</r>')
        with open(os.path.join(other, 'huge.xml'), 'w') as f:
            f.write('<r>' + '<c/>' * 8000000 + '</r>')

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (150 << 20, 150 << 20))
        # textconv streams it: well within the limit.
        r = subprocess.run([tooltest.OPCDIR, 'textconv', pkg], capture_output=True, timeout=120, preexec_fn=limit)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count(b'\n  <b/>'), 8000000)
        # diff holds both texts and compares every line.
        r = subprocess.run([tooltest.OPCDIR, 'diff', pkg, other], capture_output=True, timeout=120,
                           preexec_fn=limit)
        self.assertEqual(r.returncode, 2, r.stderr)
        lines = r.stderr.decode('utf-8', 'replace').splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn('not enough memory', lines[0])
        self.assertIn('"/huge.xml"', lines[0])
        self.assertNotIn('bad_alloc', lines[0])

    def test_a_filter_out_of_memory_says_so_naming_standard_input(self):
        if tooltest.SANITIZED:
            self.skipTest('not under the sanitizers, whose shadow memory a limit of address space cuts off')

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (150 << 20, 150 << 20))
        # More than the limit of address space, less than the limit of what is held: kept in a
        # scratch file it passes whole; where no scratch file can be made, it is held in memory.
        data = b'PK' + b'\0' * (200 << 20)
        env = dict(os.environ, OPCDIR_STDIN_LIMIT=str(1 << 30))
        r = subprocess.run([tooltest.OPCDIR, 'clean'], input=data, capture_output=True, timeout=120,
                           preexec_fn=limit, env=env)
        self.assertEqual((r.returncode, r.stderr), (0, b''))
        self.assertTrue(r.stdout == data)
        r = subprocess.run([tooltest.OPCDIR, 'clean'], input=data, capture_output=True, timeout=120,
                           preexec_fn=limit, env=dict(env, TMPDIR=self.path('no such folder')))
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stderr.decode('utf-8', 'replace').splitlines()
        self.assertEqual(lines, ['opcdir: clean: standard input: not enough memory to go on'])

class ReadErrors(ToolTestCase):
    """A part whose file fails to read partway (a failing disk, a network or
    FUSE file system), through a read(2) preloaded into the tool."""

    def run_failing(self, name, after, *args):
        env = dict(os.environ, LD_PRELOAD=os.environ['OPCDIR_FAILING_READ'], OPCDIR_FAIL_READ_OF=name,
                   OPCDIR_FAIL_READ_AFTER=str(after))
        return subprocess.run([tooltest.OPCDIR, *args], capture_output=True, timeout=60, env=env)

    def test_every_command_fails_naming_the_part_and_the_error(self):
        if tooltest.SANITIZED:
            self.skipTest('not under the sanitizers, whose runtime must be the first library loaded')
        if not os.environ.get('OPCDIR_FAILING_READ'):
            self.skipTest('the preloaded read(2) is not built (run through ctest)')
        big = b'<r>' + b'<b>some text</b>' * 65536 + b'</r>'  # 1 MB
        pkg = self.make_package('p', {'/word/big.xml': big})
        other = self.make_package('q', {'/word/big.xml': b'<r/>'})
        src = self.path('new.xml')
        with open(src, 'wb') as f:
            f.write(b'<n/>')
        before = tree(pkg)
        eio = os.strerror(errno.EIO)
        cases = [
            # (args, the file that fails, after how many bytes, status)
            (['cat', pkg, '/word/big.xml'], 'word/big.xml', 128 << 10, 1),
            (['textconv', pkg], 'word/big.xml', 128 << 10, 1),
            (['diff', pkg, other], 'word/big.xml', 128 << 10, 2),
            (['check', '--deep', pkg], 'word/big.xml', 128 << 10, 2),
            (['pack', '--no-sync', pkg, self.path('out.docx')], 'word/big.xml', 128 << 10, 1),
            (['put', '--no-sync', pkg, '/word/new.xml', src], '[Content_Types].xml', 0, 1),
        ]
        for args, name, after, status in cases:
            with self.subTest(command=args[0], args=args[1:2]):
                r = self.run_failing(name, after, *args)
                lines = r.stderr.decode('utf-8', 'replace').splitlines()
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn('part "/' + name + '"', lines[0])
                self.assertIn(eio, lines[0])
                if args[0] == 'cat':
                    # What was read, then the failure: never taken for the whole.
                    self.assertEqual(r.stdout, big[:len(r.stdout)])
                    self.assertLess(len(r.stdout), len(big))
                self.assertFalse(os.path.lexists(self.path('out.docx')))
                self.assertEqual(tree(pkg), before)
        self.assertEqual(self.leftovers(), [])


if __name__ == '__main__':
    tooltest.main()
