#!/usr/bin/env python3
"""Every cell of the shared state has a writer and a reader in the program itself.

A cell that only tests write, or that one side spells differently from the other, compiles and
looks wired, yet carries nothing: the reader sees its start value for ever. This check reads the
field names of `struct SharedState` from the header, then looks through the program's sources
(tests, test support, fuzz harnesses and the header itself left out) for member accesses to each
name and sorts them into writes and reads by what follows the name.

Usage: state_cells.py HEADER SOURCE_ROOT [ALLOWED]
ALLOWED lists "name: reason" lines for cells that are knowingly read or written elsewhere
(say, only through a reference handed on); the reason is required.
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


def shared_state_fields(header):
    text = strip_comments_and_strings(open(header, encoding='utf-8').read())
    m = re.search(r'\bstruct\s+SharedState\s*\{', text)
    if not m:
        sys.exit(f'{header}: no struct SharedState')
    depth, i = 1, m.end()
    start = i
    while depth and i < len(text):
        depth += {'{': 1, '}': -1}.get(text[i], 0)
        i += 1
    body = text[start:i - 1]
    fields, unknown = [], []
    # Declarations end with ';' outside braces (initialisers such as {CanvasSize{0, 0}} included).
    decl, depth = [], 0
    for ch in body:
        if ch in '{(':
            depth += 1
        elif ch in '})':
            depth -= 1
        if ch == ';' and depth == 0:
            d = ' '.join(''.join(decl).split())
            decl = []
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
                fields.append(f.group(2))
            else:
                unknown.append(d)
        else:
            decl.append(ch)
    if unknown:
        sys.exit(f'{header}: declarations in SharedState this check cannot read: {unknown}')
    if not fields:
        sys.exit(f'{header}: SharedState has no fields')
    return fields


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


def sources(root, header):
    header = os.path.realpath(header)
    for d, dirs, files in os.walk(root):
        dirs[:] = sorted(x for x in dirs if x not in ('testing', 'fuzz_corpus', 'testdata'))
        for f in sorted(files):
            if not f.endswith(('.cpp', '.hpp', '.h', '.cc')) or SKIP_NAME.search(f):
                continue
            p = os.path.join(d, f)
            if os.path.realpath(p) != header:
                yield p


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    header, root = sys.argv[1], sys.argv[2]
    allowed = {}
    if len(sys.argv) == 4:
        for ln, line in enumerate(open(sys.argv[3], encoding='utf-8'), 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            name, _, reason = line.partition(':')
            if not reason.strip():
                sys.exit(f'{sys.argv[3]}:{ln}: "{name.strip()}" needs a reason')
            allowed[name.strip()] = reason.strip()
    fields = shared_state_fields(header)
    stale = sorted(set(allowed) - set(fields))
    seen = {f: set() for f in fields}
    access = re.compile(r'(?:\.|->)\s*(' + '|'.join(sorted(fields, key=len, reverse=True)) + r')\b(?!\s*\()')
    for path in sources(root, header):
        text = strip_comments_and_strings(open(path, encoding='utf-8', errors='replace').read())
        for m in access.finditer(text):
            k = receiver_start(text, m.start())
            seen[m.group(1)] |= set(classify(text, m.end(), k))
    status = 0
    for f in fields:
        if f in allowed:
            continue
        missing = [what for what, key in (('writer', 'w'), ('reader', 'r')) if key not in seen[f]]
        if missing:
            print(f'shared-state cell without {" or ".join(missing)} outside tests: {f}')
            status = 1
    for name in stale:
        print(f'allowed cell that SharedState no longer has: {name}')
        status = 1
    if status == 0:
        print(f'{len(fields)} shared-state cells, each written and read')
    return status


if __name__ == '__main__':
    sys.exit(main())
