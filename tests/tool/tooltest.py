"""What the opcdir tests share: running the tool, temporary folders, and
snapshots of folder trees to show that a failed command changed nothing."""
import array
import fcntl
import os
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import zipfile

OPCDIR = None

# The tool was built with the sanitizers, whose runtime needs memory and
# files of its own: limits of address space and low limits of open files
# are tested in the plain build only.
SANITIZED = os.environ.get('OPCDIR_SANITIZED') == '1'

CONTENT_TYPES = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                 b'<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                 b'<Default Extension="xml" ContentType="application/xml"/></Types>\n')


def run(*args, stdin=None, **kwargs):
    return subprocess.run([OPCDIR, *args], input=stdin, capture_output=True, timeout=60, **kwargs)


# Left in a package by a commit that flushed nothing (--no-sync); not a part.
UNFLUSHED_MARK = '[trash].opc-unflushed'


def tree(root):
    """Every file below root but the unflushed mark, as relative path -> bytes;
    None when absent."""
    if not os.path.lexists(root):
        return None
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.relpath(path, root) == UNFLUSHED_MARK:
                continue
            with open(path, 'rb') as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def write_zip(path, entries, content_types=True):
    """entries: (name, bytes) in archive order; name may be str or bytes."""
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        if content_types:
            z.writestr('[Content_Types].xml', CONTENT_TYPES)
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name), data)


def patch_bytes(path, old, new):
    """Replaces a placeholder in an archive's local and central headers alike,
    to make names zipfile will not write (raw CP437, NUL)."""
    with open(path, 'rb') as f:
        data = f.read()
    assert data.count(old) == 2, (old, data.count(old))
    with open(path, 'wb') as f:
        f.write(data.replace(old, new))


def runnable_by_anyone(test):
    """A copy of the tool and the project's libraries it loads in a folder any
    user may enter, for running it as another account: the build folder may
    lie where only its owner can reach (a private temporary folder). Returns
    the tool's path and the environment that finds the libraries."""
    folder = tempfile.mkdtemp(prefix='opcdir-anyone-')
    test.addCleanup(shutil.rmtree, folder, True)
    os.chmod(folder, 0o755)
    tool = os.path.join(folder, 'opcdir')
    shutil.copy2(OPCDIR, tool)
    listed = subprocess.run(['ldd', OPCDIR], capture_output=True, text=True, check=True).stdout
    for line in listed.splitlines():
        name, _, rest = line.strip().partition(' => ')
        if name.startswith('libopc_') and rest:
            shutil.copy2(rest.split()[0], os.path.join(folder, name))
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o755)
    return tool, dict(os.environ, LD_LIBRARY_PATH=folder)


class ToolTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='opcdir-test-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def ok(self, *args, stdin=None):
        r = run(*args, stdin=stdin)
        self.assertEqual(r.returncode, 0, (args, r.stderr))
        self.assertEqual(r.stderr, b'', args)
        return r.stdout

    def ok_warned(self, *args, stdin=None):
        """Runs a command that must succeed, writing nothing to standard error
        but its warnings (pack warns of what check would report); returns the
        warning lines."""
        r = run(*args, stdin=stdin)
        self.assertEqual(r.returncode, 0, (args, r.stderr))
        lines = r.stderr.decode('utf-8', 'replace').splitlines()
        for line in lines:
            self.assertTrue(line.startswith('opcdir: %s: warning: ' % args[0]), (args, line))
        return lines

    def fails(self, status, *args, stdin=None, names=()):
        """Runs a command that must fail with status and one line on standard
        error naming each of names."""
        r = run(*args, stdin=stdin)
        self.assertEqual(r.returncode, status, (args, r.stdout, r.stderr))
        lines = r.stderr.decode('utf-8', 'replace').splitlines()
        self.assertEqual(len(lines), 1, (args, r.stderr))
        self.assertTrue(lines[0].startswith('opcdir: '), lines)
        for name in names:
            self.assertIn(name, lines[0], args)
        # Each reason once: no piece repeats the one before it.
        pieces = lines[0].split(': ')
        self.assertFalse(any(a == b for a, b in zip(pieces, pieces[1:])), lines[0])
        self.assertNotIn('does not exist: No such file or directory', lines[0])
        return lines[0]

    def make_package(self, name, parts):
        """A package made with the tool: new, then one put per part."""
        pkg = self.path(name)
        self.ok('new', pkg)
        for part, data in parts.items():
            self.put_uncovered(pkg, part, data)
        return pkg

    def put_uncovered(self, pkg, part, data, *options):
        """put, which may warn that no content type covers the part (a .bin,
        say) but of nothing else."""
        r = run('put', *options, pkg, part, stdin=data)
        self.assertEqual(r.returncode, 0, (pkg, part, r.stderr))
        for line in r.stderr.decode('utf-8', 'replace').splitlines():
            self.assertTrue(line.startswith('opcdir: put: warning: %s: no content type covers ' % pkg), line)
        return r.stdout

    def leftovers(self):
        """Names beside the test's files that only a temporary file or folder has."""
        return [n for n in os.listdir(self.dir) if n.startswith('.')]

    def stop(self, proc):
        """Ends proc, if it still runs, so that a failed wait leaves nothing running."""
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=60)

    def wait_until(self, condition, what, proc=None, timeout=30):
        """Polls condition until it holds; fails saying that what did not
        happen when timeout seconds pass first, or when proc ends first."""
        deadline = time.monotonic() + timeout
        while not condition():
            if proc is not None and proc.poll() is not None:
                err = proc.stderr.read() if proc.stderr else b''
                self.fail('the command ended (status %d) before %s: %r' % (proc.returncode, what, err))
            if time.monotonic() > deadline:
                if proc is not None:
                    self.stop(proc)
                self.fail('%s did not happen within %g s' % (what, timeout))
            time.sleep(0.002)

    def read_line(self, proc, what, timeout=60):
        """The next line proc writes to its standard error, read without
        buffering so that what follows is still there for a later read; fails
        saying that what did not come when no line comes within timeout
        seconds or proc closes its standard error first."""
        fd = proc.stderr.fileno()
        deadline = time.monotonic() + timeout
        line = b''
        while not line.endswith(b'\n'):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                self.stop(proc)
                self.fail('%s did not come within %g s; the command wrote %r' % (what, timeout, line))
            byte = os.read(fd, 1)
            if not byte:
                self.stop(proc)
                self.fail('the command closed its standard error (status %r) before %s; it wrote %r'
                          % (proc.poll(), what, line))
            line += byte
        return line.decode('utf-8', 'replace')

    def waits_for_input(self, proc):
        """Whether proc has read everything written to its standard input
        (a pipe of ours) and sleeps, where the kernel says so in a read or a
        poll."""
        unread = array.array('i', [0])
        fcntl.ioctl(proc.stdin.fileno(), termios.FIONREAD, unread)
        if unread[0] != 0:
            return False
        try:
            with open('/proc/%d/stat' % proc.pid) as f:
                state = f.read().rsplit(')', 1)[1].split()[0]
            with open('/proc/%d/wchan' % proc.pid) as f:
                where = f.read().strip()
        except OSError:
            return False
        waits = ('pipe_read', 'pipe_wait', 'poll', 'select')
        return state == 'S' and (where in ('', '0') or any(w in where for w in waits))


def main():
    global OPCDIR
    OPCDIR = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)


def read_one_byte_and_close(args):
    """Runs opcdir with args, reads one byte of its output and closes the
    pipe, as `| head -c1` does. Returns (exit status, standard error)."""
    proc = subprocess.Popen([OPCDIR, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = proc.stdout.read(1)
    proc.stdout.close()
    try:
        _, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError('%r did not end within 60 s of its reader going' % (args,))
    if len(first) != 1:
        raise AssertionError('no output from %r' % (args,))
    return proc.returncode, err
