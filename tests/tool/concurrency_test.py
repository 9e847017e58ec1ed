"""opcdir commands run by several processes at once on one package, and
commands that wait for another program's commit lock.
Usage: concurrency_test.py OPCDIR [TestClass...]"""
import fcntl
import os
import re
import signal
import shutil
import subprocess
import tempfile
import unittest

import tooltest
from tooltest import CONTENT_TYPES, ToolTestCase, tree, write_zip

ROUNDS = 20


def start(*args, stdin=None):
    """opcdir running in the background; stdin: bytes for its standard input."""
    proc = subprocess.Popen([tooltest.OPCDIR, *args], stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    proc.given = stdin
    return proc


def finish(proc):
    """(exit status, standard error) of a process start made, less put's
    warning that no content type covers a part (these tests put .bin parts)."""
    _, err = proc.communicate(proc.given, timeout=120)
    lines = err.decode('utf-8', 'replace').splitlines(True)
    return proc.returncode, ''.join(line for line in lines
                                    if not re.match(r'opcdir: put: warning: .*: no content type covers /', line))


def tree_of_new_package():
    """The files opcdir new makes."""
    folder = tempfile.mkdtemp(prefix='opcdir-new-')
    try:
        tooltest.run('new', os.path.join(folder, 'p')).check_returncode()
        return tree(os.path.join(folder, 'p'))
    finally:
        shutil.rmtree(folder)


def hold_commit_lock(folder, mode=fcntl.LOCK_EX):
    """Takes the lock every commit in folder takes; close the result to free it.
    Shared, it keeps commits out but lets a package be opened."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, mode)
    return fd


class Makers(ToolTestCase):
    """unpack and new make a package only where nothing is, up to their commit:
    what another program puts there meanwhile is kept, and they fail."""
    def test_what_appears_while_a_maker_waits_to_commit_is_kept(self):
        archive = self.path('in.docx')
        write_zip(archive, [('a.xml', b'<a/>')])
        appearing = [
            ('a folder of files', {'thesis.txt': b'my thesis'}),
            ('a package', {'[Content_Types].xml': CONTENT_TYPES, 'mine.xml': b'<mine/>'}),
        ]
        for maker in (['new'], ['unpack', archive]):
            for what, files in appearing:
                target = self.path('%s of %s' % (maker[0], what))
                command = maker + [target]
                with self.subTest(command=command[0], appearing=what):
                    fd = hold_commit_lock(self.dir, fcntl.LOCK_SH)
                    try:
                        proc = start(command[0], '--wait', '60', *command[1:])
                        # Past its checks and its writing, at the commit.
                        line = self.read_line(proc, 'the line saying it waits for the lock')
                        self.assertIn('waiting for another commit', line)
                        os.mkdir(target)
                        for name, data in files.items():
                            with open(os.path.join(target, name), 'wb') as f:
                                f.write(data)
                    finally:
                        os.close(fd)
                    status, err = finish(proc)
                    self.assertEqual(status, 1, err)
                    self.assertEqual(err.count('\n'), 1, err)
                    self.assertIn('%s: appeared while opcdir was writing it; nothing was changed' % target, err)
                    self.assertEqual(tree(target), files)
                    self.assertEqual(self.leftovers(), [])

    def test_makers_and_changers_of_one_target(self):
        """Every command that exits 0 has its effect in the final package,
        every other one has none, and a folder that is no package is kept."""
        one, two = self.path('one.docx'), self.path('two.docx')
        write_zip(one, [('one.xml', b'<one/>'), ('r.xml', b'<r/>')])
        write_zip(two, [('two.xml', b'<two/>'), ('r.xml', b'<r/>'), ('media/x.bin', os.urandom(1 << 16))])
        # What each maker makes, made alone.
        made = {}
        for what, args in [('unpack one', ['unpack', one]), ('unpack two', ['unpack', two]), ('new', ['new'])]:
            self.ok(*args, self.path('alone'))
            made[what] = tree(self.path('alone'))
            shutil.rmtree(self.path('alone'))
        for round in range(ROUNDS):
            target = self.path('t%d' % round)
            theirs = round % 2 == 1  # another program makes a folder of its own there
            with self.subTest(round=round):
                procs = {
                    'unpack one': start('unpack', '--no-sync', one, target),
                    'unpack two': start('unpack', '--no-sync', two, target),
                    'new': start('new', '--no-sync', target),
                    'put': start('put', '--no-sync', target, '/p.xml', stdin=b'<p/>'),
                    'rm': start('rm', '--no-sync', target, '/r.xml'),
                }
                made_theirs = False
                if theirs:
                    # Once a maker has begun, as it writes, or, in a round it already
                    # committed, too late.
                    staged = '-' + os.path.basename(target)
                    self.wait_until(lambda: os.path.lexists(target) or
                                    any(n.startswith('.opc-tmp-') and n.endswith(staged) for n in os.listdir(self.dir))
                                    or all(proc.poll() is not None for proc in procs.values()),
                                    'a maker staging or committing %s' % target)
                    try:
                        os.mkdir(target)
                        made_theirs = True
                        with open(os.path.join(target, 'thesis.txt'), 'wb') as f:
                            f.write(b'my thesis')
                    except FileExistsError:
                        pass
                results = {what: finish(proc) for what, proc in procs.items()}
                makers = [w for w in made if results[w][0] == 0]
                for what, (status, err) in results.items():
                    if status != 0:
                        self.assertEqual((status, err.count('\n')), (1, 1), (what, err))
                if made_theirs:
                    self.assertEqual(tree(target), {'thesis.txt': b'my thesis'}, results)
                    self.assertEqual(makers, [], results)
                    continue
                self.assertEqual(len(makers), 1, results)
                expected = dict(made[makers[0]])
                if results['put'][0] == 0:
                    expected['p.xml'] = b'<p/>'
                if results['rm'][0] == 0:
                    self.assertIn('r.xml', expected, results)
                    del expected['r.xml']
                self.assertEqual(tree(target), expected, results)
        self.assertEqual(self.leftovers(), [])

class Changers(ToolTestCase):
    """put and rm redo their change on the version another writer committed
    while they ran."""
    def commit_behind(self, pkg, args, stdin, newer):
        """Runs opcdir with args, and while it waits to commit, commits the
        files newer (name -> bytes, None to delete) by hand, as another writer
        would. Returns the package's files once opcdir ended."""
        fd = hold_commit_lock(self.dir)
        try:
            proc = start('--wait', '60', *args, stdin=stdin)
            if stdin is not None:
                proc.stdin.write(stdin)
                proc.stdin.close()
                proc.stdin = proc.given = None
            line = self.read_line(proc, 'the line saying it waits for the lock')
            version = self.path('newer')
            shutil.copytree(pkg, version)
            for name, data in newer.items():
                if data is None:
                    os.remove(os.path.join(version, name))
                else:
                    with open(os.path.join(version, name), 'wb') as f:
                        f.write(data)
            os.rename(pkg, self.path('older'))
            os.rename(version, pkg)
        finally:
            os.close(fd)
        status, err = finish(proc)
        self.assertIn('waiting for another commit', line)
        self.assertEqual((status, err), (0, ''), args)
        shutil.rmtree(self.path('older'))
        self.assertEqual(self.leftovers(), [])
        return tree(pkg)

    def test_put_writes_the_same_content_into_the_newer_version(self):
        source = self.path('source.bin')
        with open(source, 'wb') as f:
            f.write(os.urandom(1 << 20))
        with open(source, 'rb') as f:
            from_file = f.read()
        cases = [
            ('a file', [source], None),
            ('a small pipe', [], b'<new/>'),
            ('a pipe more than memory keeps', [], os.urandom(9 << 20)),
        ]
        for i, (what, extra, stdin) in enumerate(cases):
            with self.subTest(input=what):
                pkg = self.make_package('p%d' % i, {'/a.xml': b'<a/>'})
                files = self.commit_behind(pkg, ['put', pkg, '/new.bin'] + extra, stdin, {'b.xml': b'<b/>'})
                self.assertEqual(files, dict(tree_of_new_package(), **{
                    'a.xml': b'<a/>', 'b.xml': b'<b/>', 'new.bin': from_file if stdin is None else stdin}))

    def test_rm_deletes_again_in_the_newer_version(self):
        cases = [
            ('kept there', {'b.xml': b'<b/>'}, {'b.xml': b'<b/>'}),
            ('deleted there already', {'a.xml': None}, {}),
        ]
        for i, (what, newer, left) in enumerate(cases):
            with self.subTest(part=what):
                pkg = self.make_package('p%d' % i, {'/a.xml': b'<a/>'})
                files = self.commit_behind(pkg, ['rm', pkg, '/a.xml'], None, newer)
                self.assertEqual(files, dict(tree_of_new_package(), **left))

    def test_puts_and_rms_at_once_all_take_effect(self):
        pkg = self.make_package('p', {'/r%d.xml' % i: b'<r/>' for i in range(2)})
        big = self.path('big.bin')
        with open(big, 'wb') as f:
            f.write(os.urandom(1 << 20))
        with open(big, 'rb') as f:
            big_data = f.read()
        for round in range(ROUNDS):
            with self.subTest(round=round):
                self.ok('put', '--no-sync', pkg, '/r0.xml', stdin=b'<r/>')
                self.ok('put', '--no-sync', pkg, '/r1.xml', stdin=b'<r/>')
                before = tree(pkg)
                procs = [
                    start('put', '--no-sync', pkg, '/a.xml', stdin=b'<a%d/>' % round),
                    start('put', '--no-sync', pkg, '/b/b.xml', stdin=b'<b%d/>' % round),
                    start('put', '--no-sync', pkg, '/big.bin', big),
                    start('put', '--no-sync', pkg, '/c.bin', stdin=os.urandom(1 << 16)),
                    start('rm', '--no-sync', pkg, '/r0.xml'),
                    start('rm', '--no-sync', pkg, '/r1.xml'),
                ]
                results = [(proc.args[1:], finish(proc)) for proc in procs]
                for args, result in results:
                    self.assertEqual(result, (0, ''), args)
                expected = {n: d for n, d in before.items() if n not in ('r0.xml', 'r1.xml')}
                expected.update({'a.xml': b'<a%d/>' % round, os.path.join('b', 'b.xml'): b'<b%d/>' % round,
                                 'big.bin': big_data, 'c.bin': procs[3].given})
                self.assertEqual(tree(pkg), expected)
        self.assertEqual(self.leftovers(), [])


class LockWait(ToolTestCase):
    """A command that finds the commit lock of its package's folder taken."""

    def test_no_wait_or_a_short_one_fails_changing_nothing(self):
        pkg = self.make_package('p', {'/a.xml': b'<old/>'})
        before = tree(pkg)
        waiting = 'opcdir: waiting for another commit in %s...' % self.dir
        fd = hold_commit_lock(self.dir)
        try:
            busy = 'another commit in "%s" did not finish in time; nothing was changed' % self.dir
            cases = [
                (['--wait', '0', 'put', pkg, '/a.xml'], False),
                (['rm', '--wait=0', pkg, '/a.xml'], False),
                (['recover', '--wait', '0', pkg], False),
                (['--wait', '2', 'put', pkg, '/a.xml'], True),
                # Where locks are granted they are taken all the same.
                (['--without-locks', '--wait', '0', 'put', pkg, '/a.xml'], False),
                (['rm', '--wait=0', '--without-locks', pkg, '/a.xml'], False),
            ]
            for args, waits in cases:
                with self.subTest(args=args):
                    r = tooltest.run(*args, stdin=b'<new/>')
                    lines = r.stderr.decode().splitlines()
                    self.assertEqual(r.returncode, 1, lines)
                    self.assertEqual(lines[:-1], [waiting] if waits else [], lines)
                    self.assertIn(busy, lines[-1])
                    self.assertEqual(tree(pkg), before)
                    self.assertEqual(self.leftovers(), [])
        finally:
            os.close(fd)

    def test_a_waiting_command_says_so_and_goes_on_once_the_lock_is_free(self):
        pkg = self.make_package('p', {'/a.xml': b'<old/>'})
        fd = hold_commit_lock(self.dir)
        try:
            proc = subprocess.Popen([tooltest.OPCDIR, 'put', '--wait', '30', pkg, '/a.xml'], stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            proc.stdin.write(b'<new/>')
            proc.stdin.close()
            line = self.read_line(proc, 'the line saying it waits for the lock')
            self.assertEqual(line, 'opcdir: waiting for another commit in %s...\n' % self.dir)
            self.assertEqual(tree(pkg)['a.xml'], b'<old/>')
        finally:
            os.close(fd)
        self.assertEqual(proc.wait(timeout=120), 0, proc.stderr.read())
        self.assertEqual(proc.stderr.read(), b'')
        proc.stderr.close()
        self.assertEqual(tree(pkg)['a.xml'], b'<new/>')
        self.assertEqual(self.leftovers(), [])

    def test_readers_wait_for_a_commit_that_has_the_package_away(self):
        # What a commit by two renames (where folders cannot be exchanged)
        # does: the package is missing for a moment while the lock is held.
        pkg = self.make_package('p', {'/a.xml': b'<a/>'})
        expected = {'cat': b'<a/>', 'ls': self.ok('ls', pkg), 'check': self.ok('check', pkg)}
        for command in expected:
            with self.subTest(command=command):
                fd = hold_commit_lock(self.dir)
                try:
                    os.rename(pkg, self.path('aside'))
                    args = [command, pkg] + (['/a.xml'] if command == 'cat' else [])
                    proc = subprocess.Popen([tooltest.OPCDIR, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    line = self.read_line(proc, 'the line saying it waits for the commit that has the package away')
                    os.rename(self.path('aside'), pkg)
                finally:
                    os.close(fd)
                out, err = proc.communicate(timeout=120)
                self.assertEqual(line, 'opcdir: waiting for another commit in %s...\n' % self.dir)
                self.assertEqual((proc.returncode, out, err), (0, expected[command], b''))

    def test_a_signal_ends_the_wait_changing_nothing(self):
        pkg = self.make_package('p', {'/a.xml': b'<old/>'})
        before = tree(pkg)
        fd = hold_commit_lock(self.dir)
        try:
            proc = subprocess.Popen([tooltest.OPCDIR, 'put', '--wait', '60', pkg, '/a.xml'], stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_DFL))
            proc.stdin.write(b'<new/>')
            proc.stdin.close()
            self.assertIn('waiting for another commit', self.read_line(proc, 'the line saying it waits for the lock'))
            proc.send_signal(signal.SIGTERM)
            # Ended by the signal, not by the end of the wait (status 1).
            self.assertEqual(proc.wait(timeout=120), -signal.SIGTERM, proc.stderr.read())
            proc.stderr.close()
        finally:
            os.close(fd)
        self.assertEqual(tree(pkg), before)
        self.assertEqual(self.leftovers(), [])


if __name__ == '__main__':
    tooltest.main()
