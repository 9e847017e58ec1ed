"""opcdir under a low limit of open files: a command succeeds or fails with
one line, and leaves nothing beside the package either way.
Usage: limits_test.py OPCDIR [TestClass...]"""
import os
import resource
import subprocess

import tooltest
from tooltest import CONTENT_TYPES, SANITIZED, ToolTestCase, tree

PARTS = 3000
# Under the sanitizers the tool's runtime needs descriptors of its own (it
# checks memory through a pipe) and reports false faults without them.
LIMITS = (64,) if SANITIZED else (8, 10, 12, 16, 24)


def limited(limit, *args, stdin=None):
    """opcdir run with at most limit open files."""
    def lower():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return subprocess.run([tooltest.OPCDIR, *args], input=stdin, capture_output=True, timeout=120,
                          preexec_fn=lower)


class FewOpenFiles(ToolTestCase):
    def setUp(self):
        super().setUp()
        if SANITIZED:
            print('limits below 64 open files are tested in the plain build only: '
                  'the sanitizers need files of their own')
        # Folders several deep, so that a walk holding one file per level
        # needs more than the lowest limits allow.
        self.source = self.path('src')
        files = {'[Content_Types].xml': CONTENT_TYPES}
        for i in range(PARTS):
            files['w%d/x%d/y%d/p%d.xml' % (i % 7, i % 11, i % 5, i)] = b'<p>%d</p>' % i
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.source, name)), exist_ok=True)
            with open(os.path.join(self.source, name), 'wb') as f:
                f.write(data)
        self.files = files
        self.archive = self.path('src.docx')
        self.ok('pack', self.source, self.archive)

    def outcome(self, r):
        """0 or 1, with one line on standard error when 1."""
        self.assertIn(r.returncode, (0, 1), r.stderr)
        if r.returncode:
            lines = r.stderr.decode('utf-8', 'replace').splitlines()
            self.assertEqual(len(lines), 1, r.stderr)
            self.assertTrue(lines[0].startswith('opcdir: '), lines)
        return r.returncode

    def test_unpack_makes_the_package_or_nothing(self):
        for limit in LIMITS:
            with self.subTest(limit=limit):
                target = self.path('out%d' % limit)
                if self.outcome(limited(limit, 'unpack', self.archive, target)) == 0:
                    self.assertEqual(tree(target), {k.replace('/', os.sep): v for k, v in self.files.items()})
                else:
                    self.assertFalse(os.path.lexists(target))
                self.assertEqual(self.leftovers(), [])

    def test_put_changes_the_package_or_nothing(self):
        for limit in LIMITS:
            with self.subTest(limit=limit):
                before = tree(self.source)
                status = self.outcome(limited(limit, 'put', self.source, '/new%d.xml' % limit, stdin=b'<n/>'))
                after = tree(self.source)
                if status == 0:
                    self.assertEqual(after.pop('new%d.xml' % limit), b'<n/>')
                self.assertEqual(after, before)
                self.assertEqual(self.leftovers(), [])


if __name__ == '__main__':
    tooltest.main()
