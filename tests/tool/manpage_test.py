"""The manual page and the bash completion kept in step with what the built
opcdir says about itself in --help and declares in its option table (opcdir
--complete [COMMAND]). Usage: manpage_test.py OPCDIR"""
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


def declared(command=None):
    """opcdir --complete [COMMAND] as (options, commands): {option: its value's
    name, "" for a flag} and the commands in order."""
    r = run('--complete', *([command] if command else []))
    assert r.returncode == 0, (command, r.stderr)
    options, commands = {}, []
    for line in r.stdout.decode().splitlines():
        words = line.split()
        if words[0].startswith('-'):
            options[words[0]] = words[1] if len(words) > 1 else ''
        else:
            commands.append(words[0])
    return options, commands


def entries(text):
    """The options a page text describes in ".TP" entries: {option: the value
    its entry names, "" for none}."""
    found = {}
    for m in re.finditer(r'^\.TP\n\.B[IR]? (--[a-z][a-z0-9-]*)(?: "? *([A-Z]+)"?)?', text, re.M):
        found[m.group(1)] = m.group(2) or ''
    return found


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

    def test_entries_and_headings_hold_exactly_the_declared_options(self):
        tool_options, commands = declared()
        every = {o: v for o, v in tool_options.items() if o not in ('--help', '--version')}
        self.assertIn('--wait', every)
        self.assertEqual(sorted(self.commands), sorted(commands), 'the page\'s commands')
        documented = entries(self.sections.get('OPTIONS', ''))
        for option, value in tool_options.items():
            with self.subTest(option=option):
                self.assertIn(option, documented, 'no entry under OPTIONS')
                self.assertEqual(documented[option], value, 'the value an entry names')
        shared = dict(documented)
        for command in commands:
            with self.subTest(command=command):
                options, _ = declared(command)
                own = {o: v for o, v in options.items() if o not in every and o != '--help'}
                heading, text = self.commands[command]
                self.assertEqual(set(OPTION.findall(heading)), set(own), 'the options in the heading')
                described = entries(text)
                for option, value in own.items():
                    self.assertIn(option, described, 'no entry for the option')
                    self.assertEqual(described[option], value, 'the value an entry names')
                    shared.pop(option, None)
        # What OPTIONS describes beyond the tool's own options is shared by commands.
        self.assertEqual(set(shared) - set(tool_options), set(), 'options under OPTIONS no command takes')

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
        self.path = os.pathsep.join([os.path.dirname(os.path.abspath(tooltest.OPCDIR)),
                                     os.environ.get('PATH', '')])

    def complete(self, *words, tool='opcdir'):
        """What the completion offers for the command line words, the last
        being the word under the cursor, called as bash calls it, with the
        built opcdir first on PATH; tool is the command word typed."""
        script = r'''
            source "$1"; shift
            spec=$(complete -p opcdir) || exit 3
            fn=${spec#*-F }; fn=${fn%% *}
            COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
            COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
            "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
            printf '%s\n' "${COMPREPLY[@]}"
        '''
        env = dict(os.environ, PATH=self.path)
        r = subprocess.run([shutil.which('bash'), '--norc', '--noprofile', '-c', script, 'bash', COMPLETION,
                            tool, *words],
                           capture_output=True, cwd=self.dir, timeout=60, env=env)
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

    def test_options_and_values_are_the_declared_ones(self):
        tool_options, commands = declared()
        self.assertEqual(self.complete(''), set(commands))
        self.assertEqual(self.complete('-'), set(tool_options))
        for command in commands:
            with self.subTest(command=command):
                options, _ = declared(command)
                self.assertEqual(self.complete(command, '-'), set(options))
                for option, value in options.items():
                    if value:
                        self.assertEqual(self.complete(command, option, ''), self.offers(command, option))

    def test_the_part_of_cat_put_and_rm_is_one_of_the_package(self):
        pkg = os.path.join(self.dir, 'p')
        run('new', pkg).check_returncode()
        for name in ('/word/document.xml', '/word/styles.xml', '/docProps/core.xml'):
            tooltest.run('put', pkg, name, stdin=b'<x/>').check_returncode()
        archive = os.path.join(self.dir, 'p.docx')
        run('pack', pkg, archive).check_returncode()
        for source in (pkg, archive):
            for command in ('cat', 'put', 'rm'):
                with self.subTest(source=os.path.basename(source), command=command):
                    self.assertEqual(self.complete(command, source, '/w'), {'/word/document.xml', '/word/styles.xml'})
                    self.assertEqual(self.complete(command, '--no-sync', source, '/d') if command != 'cat'
                                     else self.complete(command, source, '/d'), {'/docProps/core.xml'})
        # The first argument is still a file or folder.
        self.assertIn('p.docx', self.complete('cat', 'p.'))

    def offers(self, command, option):
        """The values opcdir --complete COMMAND offers for option."""
        for line in run('--complete', command).stdout.decode().splitlines():
            words = line.split()
            if words[0] == option:
                return set(words[2:])
        self.fail(option)

    def test_an_opcdir_typed_as_a_path_is_the_one_asked(self):
        self.path = '/nonexistent'
        typed = os.path.abspath(tooltest.OPCDIR)
        self.assertEqual(self.complete('p', tool=typed), {'pack', 'put'})
        self.assertEqual(self.complete('p'), set(), 'no opcdir on PATH: nothing to offer')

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
