"""The merge driver over a corpus it makes itself: random edits of a
workbook on two sides, workbooks and documents saved by LibreOffice on both
sides, presentations. Each result is read back with openpyxl, python-docx or
ElementTree and classed against base and both edits:
  clean and right, clean and wrong, a needed conflict (both sides changed one
  cell, paragraph or slide), a needless one (their edits do not overlap), and
  a conflict whose leftover means something else than ours (or ours with
  theirs' edits that merge).
Goal: none clean and wrong, no wrong leftover, at most 1 needless conflict in
10 cases whose edits do not overlap.
Usage: merge_corpus.py OPCDIR"""
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'tool'))
import docx  # noqa: E402
import openpyxl  # noqa: E402

import meaning_test as m  # noqa: E402
import merge_test as mt  # noqa: E402

OPCDIR = os.path.abspath(sys.argv[1])
work = tempfile.mkdtemp(prefix='opcdir-corpus-')
counts = {'clean and right': 0, 'clean and wrong': 0, 'needed conflict': 0, 'needless conflict': 0,
          'wrong leftover': 0}


def merge(base, ours, theirs):
    paths = []
    for name, data in (('base', base), ('ours', ours), ('theirs', theirs)):
        path = os.path.join(work, name)
        with open(path, 'wb') as f:
            f.write(data)
        paths.append(path)
    r = subprocess.run([OPCDIR, 'merge', '--no-sync', *paths], capture_output=True, timeout=120)
    with open(paths[1], 'rb') as f:
        return r.returncode, f.read()


def leftover_means_ours(got, b, o, t, want):
    """Ours, or (cell by cell) ours with theirs' edits of cells ours left as they were."""
    if got == o or (want is not None and got == want):
        return True
    if not isinstance(got, dict):
        return False
    return all(got.get(k) == o.get(k) or (o.get(k) == b.get(k) and got.get(k) == t.get(k))
               for k in set(got) | set(o) | set(t) | set(b))


def classify(status, merged, base, ours, theirs, read, expected):
    """read: what a reader sees; expected(b, o, t): the merge's meaning, None on a clash."""
    b, o, t = read(base), read(ours), read(theirs)
    want = expected(b, o, t)
    try:
        got = read(merged)
    except Exception:  # a result its reader cannot open means nothing of what it should
        got = object()
    if status == 0:
        counts['clean and right' if got == want else 'clean and wrong'] += 1
    elif not leftover_means_ours(got, b, o, t, want):
        counts['wrong leftover'] += 1
    else:
        counts['needed conflict' if want is None else 'needless conflict'] += 1


def cells_expected(b, o, t):
    return m.expected_cells(b, o, t)


def lines_expected(b, o, t):
    """Element by element where the lengths agree; None where one changed on both sides."""
    if not (len(b) == len(o) == len(t)):
        return o if t == b else t if o == b else None
    out = []
    for x, y, z in zip(b, o, t):
        if y != z and y != x and z != x:
            return None
        out.append(z if y == x else y)
    return out


rng = random.Random(31)
words = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'fox', 'golf', 'hotel']
for _ in range(100):
    sheets = [('Sales', {}), ('Notes', {})]
    for _, cells in sheets:
        for _ in range(rng.randint(3, 12)):
            cells['%s%d' % (rng.choice('ABCD'), rng.randint(1, 12))] = rng.choice(words)

    def edit(sheets):
        sheets = [(name, dict(cells)) for name, cells in sheets]
        for _ in range(rng.randint(1, 4)):
            cells = rng.choice(sheets)[1]
            cells['%s%d' % (rng.choice('ABCDE'), rng.randint(1, 14))] = rng.choice(words) + str(rng.randint(0, 30))
        return sheets

    def written(sheets):
        order = []
        for _, cells in sheets:
            for ref in sorted(cells, key=lambda r: (int(r[1:]), r[0])):
                if cells[ref] not in order:
                    order.append(cells[ref])
        return m.zipped(m.workbook(sheets, order))
    base, ours, theirs = written(sheets), written(edit(sheets)), written(edit(sheets))
    classify(*merge(base, ours, theirs), base, ours, theirs, m.cells, cells_expected)

# (base, ours, theirs, what the merge means; None where both changed one slide)
for base, ours, theirs, want in (
        ([['Title'], ['Agenda']], [['Title'], ['Agenda'], ['Ours added']], [['Title changed'], ['Agenda'], ['Theirs']],
         [['Title changed'], ['Agenda'], ['Ours added'], ['Theirs']]),
        ([['Title'], ['Agenda']], [['Title'], ['Ours agenda']], [['Title'], ['Theirs agenda']], None)):
    b, o, t = (m.zipped(m.presentation(x)) for x in (base, ours, theirs))
    classify(*merge(b, o, t), b, o, t, m.slides_of, lambda *_, want=want: want)

# Styles both sides added in openpyxl: conditional formats (differential
# formats by index), named styles; cells and what openpyxl reads of them.
book = m.saved(m.sales_book())
for ours_edit, theirs_edit in (
        (m.conditional('Sales', 'B1:B20', 100, 'FFFF0000'), m.conditional('Notes', 'A1:A5', 5, 'FF00FF00')),
        (m.conditional('Sales', 'B1:B20', 100, 'FFFF0000'), m.conditional('Sales', 'A1:A5', 5, 'FF00FF00')),
        (m.named_style('Ours style', 'FFFF0000', 'Sales!A1'), m.named_style('Theirs style', 'FF0000FF', 'Notes!A2')),
        (m.conditional('Notes', 'A1:A5', 5, 'FF00FF00'), m.named_style('Theirs style', 'FF0000FF', 'Sales!A3')),
        (m.named_style('Total', 'FFFF0000', 'Sales!A1'), m.named_style('Total', 'FF0000FF', 'Sales!A2')),
        (m.named_style('Ours style', 'FFFF0000', 'Sales!A1'), m.named_style('Theirs style', 'FF0000FF', 'Sales!A1'))):
    ours, theirs = m.edited(book, ours_edit), m.edited(book, theirs_edit)
    classify(*merge(book, ours, theirs), book, ours, theirs, lambda d: dict(m.cells(d), **m.styling(d)), cells_expected)


# Lists both sides added to a python-docx document, which take the same next
# ids on each side: each paragraph with its list's format and which list.
def listed(data):
    return mt.lists(io.BytesIO(data))


def with_lists(data, edit):
    d = docx.Document(io.BytesIO(data))
    edit(d)
    return mt.saved(d)


def new_last_list(b, o, t):
    """Ours, then theirs' one new paragraph at the end in a list of its own."""
    if len(t) != len(b) + 1 or t[:-1] != b or len(t[-1]) < 2:
        return None
    return o + [t[-1][:2] + (1 + max([x[2] for x in o if len(x) > 1] + [-1]),)]


listing = mt.list_document()


def redefined(level_text):
    def edit(d):
        numbering = d.part.numbering_part.element
        abstract = numbering.num_having_numId(d.styles['List Number'].element.pPr.numPr.numId.val).abstractNumId.val
        for a in numbering.iterchildren('{%s}abstractNum' % mt.W):
            if a.get('{%s}abstractNumId' % mt.W) == str(abstract):
                a.find('{%s}lvl/{%s}lvlText' % (mt.W, mt.W)).set('{%s}val' % mt.W, level_text)
    return edit


list_pairs = [
    (lambda d: mt.add_list(d, ['Ours one', 'Ours two'], before=4), lambda d: mt.add_list(d, ['Theirs one'])),
    (lambda d: mt.add_list(d, ['Ours a'], 'lowerLetter', '%1)', before=4),
     lambda d: mt.add_list(d, ['Theirs I'], 'upperRoman', '%1.')),
    (redefined('%1)'), redefined('(%1)')),
]
for ours_edit, theirs_edit in list_pairs:
    ours, theirs = with_lists(listing, ours_edit), with_lists(listing, theirs_edit)
    classify(*merge(listing, ours, theirs), listing, ours, theirs, listed,
             lambda b, o, t: None if t[:len(b)] != b else new_last_list(b, o, t))

if shutil.which('soffice'):
    def resave(datas, kind):
        return m.libreoffice_saved(datas, kind, work)

    base, = resave([m.saved(m.sales_book())], 'xlsx')

    def put(sheet, ref, value):
        return lambda b: b[sheet].__setitem__(ref, value)
    pairs = [(put('Sales', 'B2', 999), put('Sales', 'C3', 'Inserted')),
             (put('Sales', 'C1', 'First new'), put('Sales', 'D20', 'Last new')),
             (put('Sales', 'A5', 'Changed row'), put('Notes', 'A3', 'Note gamma')),
             (lambda b: b.create_sheet('Extra').__setitem__('A1', 'x'), put('Notes', 'A2', 'Note beta 2')),
             (put('Sales', 'A5', 'Ours row'), put('Sales', 'A5', 'Theirs row'))]
    saved = resave([m.edited(base, e) for pair in pairs for e in pair], 'xlsx')
    for i in range(len(pairs)):
        ours, theirs = saved[2 * i], saved[2 * i + 1]
        classify(*merge(base, ours, theirs), base, ours, theirs, m.cells, cells_expected)

    document = docx.Document()
    for i in range(8):
        document.add_paragraph('Paragraph %d of the report.' % i)
    data = io.BytesIO()
    document.save(data)
    base, = resave([data.getvalue()], 'docx')

    def text(index, words):
        def edit(data):
            d = docx.Document(io.BytesIO(data))
            d.paragraphs[index].text = words
            out = io.BytesIO()
            d.save(out)
            return out.getvalue()
        return edit
    pairs = [(text(1, 'Ours first.'), text(6, 'Theirs sixth.')), (text(3, 'Ours third.'), text(4, 'Theirs fourth.')),
             (text(3, 'Ours third.'), text(3, 'Theirs third.'))]
    saved = resave([e(base) for pair in pairs for e in pair], 'docx')

    def paragraphs(data):
        return [p.text for p in docx.Document(io.BytesIO(data)).paragraphs]
    for i in range(len(pairs)):
        ours, theirs = saved[2 * i], saved[2 * i + 1]
        classify(*merge(base, ours, theirs), base, ours, theirs, paragraphs, lines_expected)

    # A presentation saved by LibreOffice on both sides, a slide edited on each.
    base, = resave([m.zipped(m.presentation([['Title'], ['Agenda'], ['Third']]))], 'pptx')

    for (o_old, o_new), (t_old, t_new), want in (
            (('Agenda', 'Ours agenda'), ('Third', 'Theirs third'), [['Title'], ['Ours agenda'], ['Theirs third']]),
            (('Agenda', 'Ours agenda'), ('Agenda', 'Theirs agenda'), None)):
        ours, theirs = resave([m.retexted(base, o_old, o_new), m.retexted(base, t_old, t_new)], 'pptx')
        classify(*merge(base, ours, theirs), base, ours, theirs, m.slides_of, lambda *_, want=want: want)

    # The same lists, each side saved by LibreOffice, which numbers them anew.
    base, = resave([listing], 'docx')
    saved = resave([with_lists(base, e) for pair in list_pairs for e in pair], 'docx')
    for i in range(len(list_pairs)):
        ours, theirs = saved[2 * i], saved[2 * i + 1]
        classify(*merge(base, ours, theirs), base, ours, theirs, listed,
                 lambda b, o, t: None if t[:len(b)] != b else new_last_list(b, o, t))

    # Notes, which LibreOffice writes again on every save, its shapes numbered
    # across the whole presentation.
    slides, notes = [['Title'], ['Agenda'], ['Third']], ['Note one', 'Note two', 'Note three']
    base = m.zipped(m.presentation(slides, notes))
    for ours, theirs, want in (
            (m.presentation(slides + [['Ours four']], notes + ['Ours note four']),
             m.presentation(slides, notes[:2] + ['Theirs note']),
             (slides + [['Ours four']], [['Note one'], ['Note two'], ['Theirs note'], ['Ours note four']])),
            (m.presentation(slides, ['Note one', 'Ours note', 'Note three']),
             m.presentation([['Title'], ['Agenda'], ['Theirs third']], notes),
             ([['Title'], ['Agenda'], ['Theirs third']], [['Note one'], ['Ours note'], ['Note three']])),
            (m.presentation(slides, notes[:2] + ['Ours note']), m.presentation(slides, notes[:2] + ['Theirs note']),
             None)):
        ours, theirs = resave([m.zipped(ours), m.zipped(theirs)], 'pptx')
        classify(*merge(base, ours, theirs), base, ours, theirs, lambda d: (m.slides_of(d), m.notes_of(d)),
                 lambda *_, want=want: want)
else:
    print('merge corpus: LibreOffice (soffice) is not installed: its cases are left out')

shutil.rmtree(work, ignore_errors=True)
cases = sum(counts.values())
apart = counts['clean and right'] + counts['clean and wrong'] + counts['needless conflict']
print('merge corpus: %d cases' % cases)
for name, n in counts.items():
    print('  %-18s %4d' % (name, n))
needless = counts['needless conflict'] / apart if apart else 0.0
ok = counts['clean and wrong'] == 0 and counts['wrong leftover'] == 0 and needless <= 0.1
print('  needless conflicts per case whose edits do not overlap: %.3f (goal <= 0.1); %s'
      % (needless, 'goal met' if ok else 'GOAL MISSED'))
sys.exit(0 if ok else 1)
