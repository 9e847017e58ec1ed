"""The manual page and the bash completion kept in step with what the built
opcdir says about itself in --help. Usage: manpage_test.py OPCDIR"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import tooltest
from tooltest import run

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, '..', '..', 'tools', 'opcdir', 'opcdir.1')
COMPLETION = os.path.join(HERE, '..', '..', 'tools', 'opcdir', 'opcdir.bash-completion')

OPTION = re.compile(r'(?<![\w-])--[a-z][a-z0-9-]*')


def help_text(*args):
    r = run(*args, '--help')
    assert r.returncode == 0, (args, r.stderr)
    return r.stdout.decode()


def tool_options():
    """The options of opcdir itself: those of the usage lines of --help."""
    return set(OPTION.findall(help_text().split('\n\n', 1)[0]))


def listed_commands():
    """The commands in the "Commands:" block of opcdir --help."""
    block = help_text().split('\nCommands:\n', 1)[1].split('\n\n', 1)[0]
    return [m.group(1) for m in re.finditer(r'^  ([a-z][a-z0-9-]*)\b', block, re.M)]


def plain(roff):
    """Roff source as the words a reader sees: no font changes, no escapes
    around hyphens and dots."""
    roff = re.sub(r'\\f[BIRP]', '', roff)
    return roff.replace('\\-', '-').replace('\\&', '').replace('\\%', '')


def page_sections():
    """The page as {".SH" heading: text} and {command: (".SS" heading, text)}
    for the subsections of COMMANDS, text in plain form."""
    with open(PAGE, encoding='utf-8') as f:
        lines = plain(f.read()).splitlines()
    sections, commands = {}, {}
    section = subsection = None
    for line in lines:
        heading = re.match(r'^\.(SH|SS)\s+"?(.*?)"?\s*$', line)
        if heading and heading.group(1) == 'SH':
            section, subsection = heading.group(2), None
            sections[section] = ''
            continue
        if heading and section == 'COMMANDS':
            subsection = heading.group(2)
            name = re.sub(r'^opcdir\s+', '', subsection).split()[0]
            commands[name] = (subsection, '')
            continue
        if section is not None:
            sections[section] += line + '\n'
        if subsection is not None:
            commands[name] = (subsection, commands[name][1] + line + '\n')
    return sections, commands


class ManualPage(unittest.TestCase):
    def setUp(self):
        self.sections, self.commands = page_sections()

    def test_every_command_has_an_entry_with_each_of_its_options(self):
        listed = listed_commands()
        self.assertGreater(len(listed), 0, help_text())
        for command in listed:
            with self.subTest(command=command):
                self.assertIn(command, self.commands, 'no ".SS" entry under COMMANDS')
                heading, text = self.commands[command]
                usage = help_text(command)
                # Options every command shares may be described once, under OPTIONS.
                described = text + self.sections.get('OPTIONS', '')
                for option in sorted(set(OPTION.findall(usage))):
                    self.assertIn(option, described, 'option missing from the page')
                synopsis = usage.split('\n', 1)[0]
                for option in OPTION.findall(synopsis):
                    self.assertIn(option, heading, 'option of the usage line missing from the heading')

    def test_the_tools_own_options_and_exit_statuses(self):
        tool_help = help_text()
        page = ''.join(self.sections.values())
        self.assertIn('--version', tool_options())
        for option in sorted(tool_options()):
            self.assertIn(option, self.sections.get('SYNOPSIS', ''), option)
            self.assertIn(option, self.sections.get('OPTIONS', ''), option)
        statuses = re.search(r'^Exit status:(.*?)(?:\n\n|\Z)', tool_help, re.M | re.S)
        self.assertIsNotNone(statuses, tool_help)
        entries = re.findall(r'^\.TP\n\.B (\S+)', self.sections.get('EXIT STATUS', ''), re.M)
        listed = re.findall(r'\b(\d+) (?:on|when)\b', statuses.group(1))
        self.assertGreater(len(listed), 0, statuses.group(1))
        for status in listed:
            self.assertIn(status, entries, 'exit status missing under EXIT STATUS')
        self.assertIn('CRASH RECOVERY', self.sections)
        self.assertIn('.opc-tmp-', page)

    def test_renders_without_warnings(self):
        checkers = []
        if shutil.which('man'):
            checkers.append(['man', '--warnings', '-l', PAGE])
        if shutil.which('groff'):
            checkers.append(['groff', '-man', '-ww', '-z', PAGE])
        if not checkers:
            self.skipTest('neither man nor groff is installed (scripts/setup.sh installs them)')
        env = dict(os.environ, MANWIDTH='80')
        env.pop('MANOPT', None)
        for command in checkers:
            with self.subTest(command=command[0]):
                r = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   env=env, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr.decode(), '')


class Completion(unittest.TestCase):
    def setUp(self):
        if not shutil.which('bash'):
            self.skipTest('bash is not installed')
        self.dir = tempfile.mkdtemp(prefix='opcdir-completion-')
        self.addCleanup(shutil.rmtree, self.dir, True)

    def complete(self, *words):
        """What the completion offers for the command line words, the last
        being the word under the cursor, called as bash calls it."""
        script = r'''
            source "$1"; shift
            spec=$(complete -p opcdir) || exit 3
            fn=${spec#*-F }; fn=${fn%% *}
            COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
            COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
            "$fn" opcdir "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
            printf '%s\n' "${COMPREPLY[@]}"
        '''
        r = subprocess.run(['bash', '--norc', '--noprofile', '-c', script, 'bash', COMPLETION,
                            'opcdir', *words],
                           capture_output=True, cwd=self.dir, timeout=60)
        self.assertEqual(r.returncode, 0, (words, r.stderr))
        self.assertEqual(r.stderr, b'', words)
        return {w for w in r.stdout.decode().split('\n') if w}

    def test_commands_and_their_options(self):
        listed = listed_commands()
        self.assertEqual(self.complete('p'), {c for c in listed if c.startswith('p')})
        self.assertTrue({'pack', 'put'} <= self.complete('p'))
        self.assertTrue(set(listed) <= self.complete(''))
        self.assertTrue(tool_options() <= self.complete('--'))
        for command in listed:
            with self.subTest(command=command):
                offered = self.complete(command, '--')
                self.assertIn('--help', offered)
                self.assertTrue(set(OPTION.findall(help_text(command))) <= offered, offered)

    def test_files_and_folders_for_the_arguments(self):
        os.mkdir(os.path.join(self.dir, 'report'))
        for name in ['report.docx', '-odd.xml', 'other.xlsx']:
            open(os.path.join(self.dir, name), 'wb').close()
        cases = [
            (['ls', 'rep'], {'report', 'report.docx'}),
            (['unpack', 'report.docx', 'o'], {'other.xlsx'}),
            (['pack', '--level', '6', 'report', 'rep'], {'report', 'report.docx'}),
            (['cat', '--', '-'], {'-odd.xml'}),
            (['pack', '--level', ''], {str(n) for n in range(10)}),
            (['rm', 'report', '-'], self.complete('rm', '--')),
            (['--wait', '5', 'p'], {'pack', 'put'}),
            (['ls', '--wait', ''], set()),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)


if __name__ == '__main__':
    tooltest.main()
