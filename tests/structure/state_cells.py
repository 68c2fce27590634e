#!/usr/bin/env python3
"""Every cell of the shared state has a writer and a reader in the program itself, and a cell of a
subsystem's record is written only by that subsystem unless its comment says who else and why.

A cell that only tests write, or that one side spells differently from the other, compiles and
looks wired, yet carries nothing: the reader sees its start value for ever. This check reads the
fields of `struct SharedState` from the header, and the fields of each record it holds (a member
whose type is a struct declared in a header the state includes, found from SOURCE_ROOT) as
`record.cell`. It then looks through the program's sources (tests, test support, fuzz harnesses and
the headers that declare the cells left out) for member accesses to each cell (`.layers`,
`->compose.hit_mask`) and sorts them into writes and reads by what follows the name.

Usage: state_cells.py HEADER SOURCE_ROOT [ALLOWED [OWNERS]]
ALLOWED lists "name: reason" lines for cells that are knowingly read or written elsewhere
(say, only through a reference handed on); the reason is required.
OWNERS lists "record: folder..." lines: the folders under SOURCE_ROOT (with their sub-folders) whose
code writes that record; "any: folder..." names folders (without sub-folders) that write for every
record. A plain write of a record's cell from any other folder needs the comment on the cell's
declaration to say "written" and name that folder (its path below app/, or a leading part of it).
"""
import os
import re
import sys

# What follows `.name` decides the kind of access. Ambiguous forms (a guard taken, the cell handed
# to a function, exchange and its kin) count as both, so the check never flags a cell that may be used.
READ_METHODS = r'load|snapshot'
WRITE_METHODS = r'store|set|fetch_add|fetch_sub|fetch_or|fetch_and|fetch_xor|notify_one|notify_all'
GUARD_READS = r'has_value|size|empty|contains|count|value_or|find'
GUARD_WRITES = (r'push_back|emplace|emplace_back|emplace_front|insert|insert_or_assign|try_emplace|erase|clear|'
                r'reset|push_front|pop_front|pop_back|assign|swap|resize')

ASSIGN = r'(?:=(?!=)|\+=|-=|\*=|/=|\|=|&=|\^=|<<=|>>=)'
RE_METHOD = re.compile(r'\s*\.\s*(\w+)\s*\(')
RE_LOCK = re.compile(r'\s*\.\s*lock\s*\(\s*\)')
RE_PLAIN_ASSIGN = re.compile(r'\s*' + ASSIGN)
RE_INCDEC = re.compile(r'\s*(\+\+|--)')
RE_GUARD_METHOD = re.compile(r'\s*->\s*(\w+)\s*\(')
RE_GUARD_MEMBER_WRITE = re.compile(r'\s*->\s*\w+(?:\s*\.\s*\w+|\s*\[[^\]]*\])*\s*(' + ASSIGN + r'|\+\+|--)')
RE_GUARD_MEMBER_MUTATE = re.compile(r'\s*->\s*\w+\s*\.\s*(' + GUARD_WRITES + r')\s*\(')
RE_GUARD_MEMBER = re.compile(r'\s*->\s*\w+')
RE_COPY_END = re.compile(r'\s*[;,)]')
SKIP_NAME = re.compile(r'(_test\.cpp|_test_support\.hpp|_fuzz\.cpp|^test_support\.hpp|^test_.*\.hpp)$')


def strip_comments_and_strings(text):
    """Blanks comments, string and character literals (keeping line breaks), so neither a
    comment nor a log text counts as an access."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append('\n' * text.count('\n', i, j))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(')' + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + '\n' * text.count('\n', i, j))
            i = j
        elif c in '"\'':
            if c == "'" and i > 0 and (text[i - 1].isalnum()):  # a digit separator: 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def strip_nested(text, pattern):
    """Removes what `pattern` (one innermost bracket pair) matches, from the inside out."""
    while True:
        nxt = re.sub(pattern, '', text)
        if nxt == text:
            return text
        text = nxt


def struct_fields(path, text, name):
    """[(field, type, comment)] of `struct name` in text (comments and strings already blanked in
    text; the comments are read from the raw file at path)."""
    raw_lines = open(path, encoding='utf-8').read().split('\n')
    m = re.search(r'\bstruct\s+' + name + r'\s*\{', text)
    if not m:
        return None
    depth, i = 1, m.end()
    start = i
    while depth and i < len(text):
        depth += {'{': 1, '}': -1}.get(text[i], 0)
        i += 1
    body = text[start:i - 1]
    fields, unknown = [], []
    # Declarations end with ';' outside braces (initialisers such as {CanvasSize{0, 0}} included).
    decl, depth, decl_start = [], 0, start
    for k, ch in enumerate(body):
        if ch in '{(':
            depth += 1
        elif ch in '})':
            depth -= 1
        if ch == ';' and depth == 0:
            d = ' '.join(''.join(decl).split())
            decl = []
            at = decl_start
            decl_start = start + k + 1
            if not d or d.endswith(':'):
                continue
            if re.match(r'(public|private|protected)\s*:', d):
                d = d.split(':', 1)[1].strip()
            plain = strip_nested(d, r'<[^<>]*>')  # template arguments may hold calls' parentheses
            if '(' in plain.split('{')[0] or d.startswith(('static ', 'using ', 'friend ')):
                continue  # functions, constructors, deleted copies
            # Initialisers and template arguments may hold commas; a list of names may not.
            bare = strip_nested(plain, r'\{[^{}]*\}|\([^()]*\)')
            f = re.match(r'(?:mutable\s+)?([\w:]+\s*<.*>|[\w:]+)\s+(\w+)\s*(?:\{.*\}|=.*)?$', d)
            if f and ',' not in bare:
                first = text.count('\n', 0, at + len(text[at:]) - len(text[at:].lstrip()))
                last = text.count('\n', 0, start + k)
                fields.append((f.group(2), f.group(1), declaration_comment(raw_lines, first, last)))
            else:
                unknown.append(d)
        else:
            decl.append(ch)
    if unknown:
        sys.exit(f'{path}: declarations in {name} this check cannot read: {unknown}')
    return fields


def declaration_comment(lines, first, last):
    """The // lines right above a declaration (lines[first]..lines[last]) and any on it."""
    out = []
    i = first - 1
    while i >= 0 and lines[i].strip().startswith('//'):
        out.insert(0, lines[i].strip()[2:].strip())
        i -= 1
    for line in lines[first:last + 1]:
        if '//' in line:
            out.append(line.split('//', 1)[1].strip())
    return ' '.join(out)


def shared_state_fields(header, root):
    """{cell: (declaring header, comment, record or None)}, a record's cells named record.cell."""
    text = strip_comments_and_strings(open(header, encoding='utf-8').read())
    top = struct_fields(header, text, 'SharedState')
    if top is None:
        sys.exit(f'{header}: no struct SharedState')
    includes = [os.path.join(root, inc) for inc in
                re.findall(r'^\s*#\s*include\s+"([^"]+)"', open(header, encoding='utf-8').read(), re.M)]
    cells = {}
    for name, typ, comment in top:
        record = None
        if re.fullmatch(r'\w+', typ):
            for inc in includes:
                if os.path.isfile(inc):
                    inc_text = strip_comments_and_strings(open(inc, encoding='utf-8').read())
                    record = struct_fields(inc, inc_text, typ)
                    if record is not None:
                        break
        if record is None:
            cells[name] = (header, comment, None)
            continue
        if not record:
            sys.exit(f'{header}: record {typ} of SharedState has no fields')
        for field, _, field_comment in record:
            cells[f'{name}.{field}'] = (os.path.realpath(inc), field_comment, name)
    if not cells:
        sys.exit(f'{header}: SharedState has no fields')
    return cells


def classify(text, name_end, receiver_start):
    """'r', 'w' or 'rw' for the access whose name ends at name_end."""
    rest = text[name_end:name_end + 200]
    m = RE_METHOD.match(rest)
    if m and m.group(1) != 'lock':
        meth = m.group(1)
        if re.fullmatch(READ_METHODS, meth):
            return 'r'
        if re.fullmatch(WRITE_METHODS, meth):
            # fetch_add and its kin also read when their result is used.
            discarded = re.search(r'(^|[;{}])\s*$', text[max(0, receiver_start - 200):receiver_start])
            return 'w' if discarded or not meth.startswith('fetch_') else 'rw'
        return 'rw'
    lk = RE_LOCK.match(rest)
    if lk:
        after = rest[lk.end():]
        before = text[max(0, receiver_start - 40):receiver_start].rstrip()
        deref = before.endswith('*') and not before.endswith('**')
        if deref and RE_PLAIN_ASSIGN.match(after):
            return 'w'
        if deref and RE_COPY_END.match(after) and re.search(r'(=|\breturn)\s*\*$', before):
            return 'r'
        g = RE_GUARD_METHOD.match(after)
        if g:
            if re.fullmatch(GUARD_READS, g.group(1)):
                return 'r'
            if re.fullmatch(GUARD_WRITES, g.group(1)):
                return 'w'
            return 'rw'
        if RE_GUARD_MEMBER_WRITE.match(after) or RE_GUARD_MEMBER_MUTATE.match(after):
            return 'w'
        if RE_GUARD_MEMBER.match(after):
            return 'rw'
        return 'rw'
    if RE_PLAIN_ASSIGN.match(rest):
        return 'rw' if not re.match(r'\s*=(?!=)', rest) else 'w'
    if RE_INCDEC.match(rest) or re.search(r'(\+\+|--)\s*$', text[max(0, receiver_start - 4):receiver_start]):
        return 'rw'
    before = text[max(0, receiver_start - 2):receiver_start]
    if before.endswith('&') and not before.endswith('&&'):
        return 'rw'  # its address handed on
    return 'r'  # an implicit load, or the cell handed on by reference (rare; then allow it)


def receiver_start(text, k):
    """Where the object expression ending at k begins: identifiers joined by '.', '->' and calls."""
    while True:
        while k > 0 and (text[k - 1].isalnum() or text[k - 1] == '_'):
            k -= 1
        j = k
        while j > 0 and text[j - 1] in ' \t':
            j -= 1
        if j > 0 and text[j - 1] == '.':
            k = j - 1
        elif j > 1 and text[j - 2:j] == '->':
            k = j - 2
        elif j > 0 and text[j - 1] == ')':
            depth, j = 0, j - 1
            while j >= 0:
                depth += {')': 1, '(': -1}.get(text[j], 0)
                if depth == 0:
                    break
                j -= 1
            k = max(j, 0)
        else:
            return k


def sources(root, skip):
    skip = {os.path.realpath(p) for p in skip}
    for d, dirs, files in os.walk(root):
        dirs[:] = sorted(x for x in dirs if x not in ('testing', 'fuzz_corpus', 'testdata'))
        for f in sorted(files):
            if not f.endswith(('.cpp', '.hpp', '.h', '.cc')) or SKIP_NAME.search(f):
                continue
            p = os.path.join(d, f)
            if os.path.realpath(p) not in skip:
                yield p


def read_list(path, what):
    """{name: text} of the "name: text" lines of a file; the text is required."""
    out = {}
    for ln, line in enumerate(open(path, encoding='utf-8'), 1):
        line = line.strip()
        if not line or line.startswith('#'):
            continue
        name, _, text = line.partition(':')
        if not text.strip():
            sys.exit(f'{path}:{ln}: "{name.strip()}" needs {what}')
        out[name.strip()] = text.strip()
    return out


def under(folder, owners):
    return any(folder == o or folder.startswith(o + '/') for o in owners)


def explains(comment, folder):
    """The comment says the cell is written from `folder` (or a leading part of it below app/)."""
    if 'written' not in comment.lower():
        return False
    parts = folder.split('/')
    if parts and parts[0] == 'app':
        parts = parts[1:]
    names = ['/'.join(parts[:k]) for k in range(1, len(parts) + 1)]
    return any(re.search(r'(?<![\w/])' + re.escape(n) + r'(?![\w])', comment) for n in names)


def main():
    if len(sys.argv) not in (3, 4, 5):
        sys.exit(__doc__)
    header, root = sys.argv[1], sys.argv[2]
    allowed = read_list(sys.argv[3], 'a reason') if len(sys.argv) >= 4 else {}
    owners = {k: v.split() for k, v in read_list(sys.argv[4], 'folders').items()} if len(sys.argv) == 5 else {}
    anyone = set(owners.pop('any', []))
    cells = shared_state_fields(header, root)
    records = {rec for _, _, rec in cells.values() if rec}
    unowned = sorted(records - set(owners)) if len(sys.argv) == 5 else []
    stale = sorted(set(allowed) - set(cells)) + [f'{r} (owners)' for r in sorted(set(owners) - records)]
    seen = {c: set() for c in cells}
    foreign = {c: {} for c in cells}  # cell -> folder -> first "file:line"
    top = sorted((c for c in cells if '.' not in c), key=len, reverse=True)
    fields = sorted({c.split('.', 1)[1] for c in cells if '.' in c}, key=len, reverse=True)
    access = re.compile(r'(?:\.|->)\s*(?:(' + '|'.join(sorted(records)) + r')\s*\.\s*(' + '|'.join(fields) +
                        r')|(' + '|'.join(top) + r'))\b(?!\s*\()') if records else \
        re.compile(r'(?:\.|->)\s*()()(' + '|'.join(top) + r')\b(?!\s*\()')
    declaring = {header} | {path for path, _, _ in cells.values()}
    for path in sources(root, declaring):
        text = strip_comments_and_strings(open(path, encoding='utf-8', errors='replace').read())
        folder = os.path.relpath(os.path.dirname(path), root).replace(os.sep, '/')
        for m in access.finditer(text):
            cell = f'{m.group(1)}.{m.group(2)}' if m.group(1) else m.group(3)
            if cell not in cells:
                continue
            kind = classify(text, m.end(), receiver_start(text, m.start()))
            seen[cell] |= set(kind)
            record = cells[cell][2]
            if kind == 'w' and record in owners and folder not in anyone and not under(folder, owners[record]):
                line = text.count('\n', 0, m.start()) + 1
                foreign[cell].setdefault(folder, f'{os.path.relpath(path, root)}:{line}')
    status = 0
    for c in cells:
        if c in allowed:
            continue
        missing = [what for what, key in (('writer', 'w'), ('reader', 'r')) if key not in seen[c]]
        if missing:
            print(f'shared-state cell without {" or ".join(missing)} outside tests: {c}')
            status = 1
    for c in cells:
        for folder, where in sorted(foreign[c].items()):
            if not explains(cells[c][1], folder):
                print(f'shared-state cell {c} written by {folder} without its comment saying why: {where}')
                status = 1
    for name in stale:
        print(f'allowed cell that SharedState no longer has: {name}')
        status = 1
    for rec in unowned:
        print(f'record of SharedState without owners: {rec}')
        status = 1
    if status == 0:
        print(f'{len(cells)} shared-state cells, each written and read, in {len(records)} records '
              'written by their own subsystems')
    return status


if __name__ == '__main__':
    sys.exit(main())
