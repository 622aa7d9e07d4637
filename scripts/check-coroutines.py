#!/usr/bin/env python3
"""Finds the coroutine forms that g++ 12 miscompiles, which libs/core/expected.h rules out:
  1. an await inside a statement expression (`({ ... })`, TAMRI_TRY around co_await);
  2. a braced initialiser (`T{...}`, `{...}`) in a statement that awaits, lambda bodies apart;
  3. an await in the condition of an if, while, switch or for, in a coroutine (a function
     or lambda body) that declares no variable.
The test builds compile with clang only, which gets all three right, so nothing else there
would notice them. The check reads the text, not the syntax tree: it is quick, and it knows
the shapes this code base writes, not every C++ program. Macros are read as written: one
that puts its argument into a condition without declaring a variable hides the third form
(tests/support/co_assert.h declares one for that reason); TAMRI_CO_TRY, TAMRI_CO_TRY_VOID and
CO_ASSERT count as declarations. A file that carries the marker below holds deliberate
faults: there the check must report exactly the lines marked `// g++ 12: ...`.
  scripts/check-coroutines.py [file or folder ...]   (default: libs src tests bench tools)
"""
import os
import re
import sys

ROOTS = ("libs", "src", "tests", "bench", "tools")
MARKER = "coroutine-check: the marked lines are the faults"
TOKEN = re.compile(r"""
    (?P<skip>//[^\n]*|/\*.*?\*/|R"(?P<delim>[^(]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'|\s+)
  | (?P<word>[A-Za-z_]\w*)
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<punct>::|->|\+\+|--|&&|\|\||<<=|>>=|[-+*/%&|^!=<>]=|.)
""", re.S | re.X)
KEYWORDS = {"if", "else", "for", "while", "do", "switch", "case", "default", "return", "co_return", "co_await",
            "co_yield", "break", "continue", "goto", "throw", "try", "catch", "delete", "new", "using", "typedef",
            "namespace", "template", "typename", "class", "struct", "union", "enum", "public", "private",
            "protected", "friend", "operator", "sizeof", "alignof", "decltype", "static_assert", "requires",
            "concept", "this", "true", "false", "nullptr"}
QUALIFIERS = {"const", "constexpr", "static", "thread_local", "volatile", "mutable", "inline", "unsigned", "signed",
              "long", "short", "extern", "consteval", "constinit"}
AFTER_PARAMETERS = {"const", "noexcept", "override", "final", "mutable", "volatile", "&", "&&"}
CONDITIONS = {"if", "while", "switch", "for"}
DECLARING_MACROS = {"TAMRI_CO_TRY", "TAMRI_CO_TRY_VOID", "CO_ASSERT"}
AWAITING_MACROS = {"TAMRI_CO_TRY", "TAMRI_CO_TRY_VOID"}
NAME = re.compile(r"[A-Za-z_]\w*$")


class Tok:
    __slots__ = ("text", "line", "word")

    def __init__(self, text, line, word):
        self.text, self.line, self.word = text, line, word


def tokens(source):
    """The tokens of a source without its comments, texts and preprocessor lines."""
    kept, continued = [], False
    for line in source.split("\n"):  # preprocessor lines blanked, line numbers kept
        directive = continued or line.lstrip().startswith("#")
        continued = directive and line.endswith("\\")
        kept.append("" if directive else line)
    out, line = [], 1
    for m in TOKEN.finditer("\n".join(kept)):
        text = m.group(0)
        if m.lastgroup != "skip":
            out.append(Tok(text, line, m.lastgroup == "word"))
        line += text.count("\n")
    return out


class Source:
    def __init__(self, path):
        with open(path, errors="replace") as f:
            self.toks = tokens(f.read())
        self.pair, stack = {}, []
        for i, t in enumerate(self.toks):
            if t.text in "([{":
                stack.append(i)
            elif t.text in ")]}" and stack and self.toks[stack[-1]].text == {")": "(", "]": "[", "}": "{"}[t.text]:
                j = stack.pop()
                self.pair[i], self.pair[j] = j, i
        # Each `{`: "function" (a body), "init" (a braced initialiser) or "block" (a
        # statement block, a class or a namespace).
        self.kinds, stack = {}, []
        for i, t in enumerate(self.toks):
            if t.text == "{":
                self.kinds[i] = self.brace_kind(i, self.kinds[stack[-1]] if stack else "block")
                stack.append(i)
            elif t.text == "}" and stack:
                stack.pop()

    def text(self, i):
        return self.toks[i].text if 0 <= i < len(self.toks) else ""

    def before_template(self, i):
        """From the index of a `>`, the index before its `<`, or -1."""
        depth = 0
        while i >= 0:
            depth += {">": 1, ">>": 2, "<": -1}.get(self.text(i), 0)
            if self.text(i) == "<" and depth == 0:
                return i - 1
            if self.text(i) in (";", "{", "}"):
                return -1
            i -= 1
        return -1

    def parameters_before(self, i):
        """The index of the `(` of the parameter list that the tokens before index i end
        (qualifiers, noexcept(...) and a trailing return type allowed), or None."""
        j = i - 1
        k = j  # a trailing return type: -> Type
        while k >= 0 and self.text(k) not in ("->", ";", "{", "}", "(", ")"):
            k = self.before_template(k) if self.text(k) == ">" else k - 1
        if self.text(k) == "->":
            j = k - 1
        while True:
            while self.text(j) in AFTER_PARAMETERS:
                j -= 1
            if self.text(j) != ")" or j not in self.pair:
                return None
            if self.text(self.pair[j] - 1) == "noexcept":
                j = self.pair[j] - 2
                continue
            return self.pair[j]

    def brace_kind(self, i, enclosing):
        prev = self.text(i - 1)
        if prev == "{":  # a block in a block, or a list in a list
            return "init" if enclosing == "init" else "block"
        paren = self.parameters_before(i)
        if paren is not None:
            before = self.toks[paren - 1] if paren > 0 else None
            if before and (before.text == "]" or before.text in (">", "operator") or
                           (before.word and before.text not in KEYWORDS)):
                return "function"  # a function's or a lambda's body
            return "block"  # if (...) {, for (...) {, catch (...) {
        if prev == "]":
            return "function"  # [captures] { ... }
        if prev in ("=", "(", ",", "[", "{", "?", "return", "co_return", "co_yield"):
            return "init"
        if prev == ">":
            k = self.before_template(i - 1)
            return "block" if k >= 0 and self.text(k) == "template" else "init"
        if self.toks[i - 1].word and prev not in KEYWORDS:
            k = i - 1  # `struct X {`, `namespace n {`, `enum class E : int {`: no initialiser
            while k >= 0 and self.text(k) not in (";", "{", "}", "(", ")"):
                if self.text(k) in ("struct", "class", "union", "enum", "namespace", "extern", "concept"):
                    return "block"
                k -= 1
            return "init"
        return "block"

    def own(self, body):
        """A body's own token indices, bodies of functions and lambdas inside it left out."""
        i, end = body + 1, self.pair.get(body, len(self.toks))
        while i < end:
            if self.text(i) == "{" and self.kinds.get(i) == "function" and i in self.pair:
                i = self.pair[i] + 1
                continue
            yield i
            i += 1

    def statement(self, i, body):
        """The first and the past-the-end index of the statement (or condition) around i."""
        start = i - 1
        while start > body:
            t = self.text(start)
            if t == ")" and start in self.pair and self.text(self.pair[start] - 1) in CONDITIONS:
                break  # the statement under an if, for, while or switch
            if t in (")", "]") and start in self.pair:
                start = self.pair[start] - 1
            elif t == "}" and start in self.pair and self.kinds.get(self.pair[start]) in ("init", "function"):
                start = self.pair[start] - 1
            elif t in (";", "}", "else", "do") or (t == "{" and self.kinds.get(start) != "init"):
                break
            elif t == "(" and self.text(start - 1) in CONDITIONS:
                break  # inside a condition
            else:
                start -= 1
        end, upper = i, self.pair.get(body, len(self.toks))
        while end < upper:
            t = self.text(end)
            if t in ("(", "[") and end in self.pair:
                end = self.pair[end] + 1
            elif t == "{" and end in self.pair and self.kinds.get(end) in ("init", "function"):
                end = self.pair[end] + 1
            elif t in (";", "{", "}") or (t == ")" and end in self.pair and self.text(self.pair[end] - 1) in CONDITIONS):
                break
            else:
                end += 1
        return start + 1, end

    def declares(self, start, end):
        """Whether tokens start..end open with a declaration: [qualifiers] Type[<...>][*&] name
        followed by = { ( ; [ : or ,; `auto [...]`; or a declaring macro."""
        toks = [self.text(k) for k in range(start, end)]
        if not toks:
            return False
        if toks[0] in DECLARING_MACROS:
            return True
        k = 0
        while k < len(toks) and toks[k] in QUALIFIERS:
            k += 1
        if k >= len(toks) or not NAME.match(toks[k]) or toks[k] in KEYWORDS:
            return False
        if toks[k] == "auto":
            return k + 1 < len(toks) and (toks[k + 1] in ("[", "&", "&&", "*") or bool(NAME.match(toks[k + 1])))
        k += 1
        while k < len(toks):  # the rest of the type: ::name and template arguments
            if toks[k] == "::":
                k += 2
            elif toks[k] == "<":
                depth = 0
                while k < len(toks):
                    depth += {"<": 1, ">": -1, ">>": -2}.get(toks[k], 0)
                    k += 1
                    if depth <= 0:
                        break
            else:
                break
        while k < len(toks) and toks[k] in ("*", "&", "&&", "const"):
            k += 1
        return (k < len(toks) and bool(NAME.match(toks[k])) and toks[k] not in KEYWORDS and
                (k + 1 >= len(toks) or toks[k + 1] in ("=", "{", "(", ";", "[", ":", ",")))

    def declares_a_variable(self, body):
        """Whether a body declares a variable anywhere of its own (nested blocks, conditions
        and for statements included)."""
        own = list(self.own(body))
        starts = {body + 1}
        for k in own:
            if self.text(k) in (";", "{", "}") or (self.text(k) == "(" and self.text(k - 1) in CONDITIONS):
                starts.add(k + 1)
        for start in starts:
            end = start
            while end < len(self.toks) and self.text(end) not in (";", "{", "}", ")", "("):
                end += 1
            if self.text(end) == "(" and end in self.pair:  # `Type name(args)`: keep the name
                end += 1
            if self.declares(start, end):
                return True
        return False


def check(path):
    src = Source(path)
    toks, problems = src.toks, []
    if not any(t.text == "co_await" or t.text in AWAITING_MACROS for t in toks):
        return problems
    # 1. statement expressions
    for i, t in enumerate(toks):
        if t.text == "(" and src.text(i + 1) == "{" and i in src.pair and not (i and toks[i - 1].word):
            if any(src.text(k) == "co_await" for k in range(i, src.pair[i])):
                problems.append((t.line, "an await inside a statement expression"))
        if t.text == "TAMRI_TRY" and src.text(i + 1) == "(" and (i + 1) in src.pair:
            if any(src.text(k) == "co_await" for k in range(i + 1, src.pair[i + 1])):
                problems.append((t.line, "TAMRI_TRY (a statement expression) around an await: use TAMRI_CO_TRY"))
    bodies = [i for i, kind in src.kinds.items() if kind == "function"]
    for body in bodies:
        own = list(src.own(body))
        # 2. braced initialisers in a statement that awaits
        statements = set()
        for k in own:
            if src.text(k) == "co_await" or (src.text(k) in AWAITING_MACROS and src.text(k + 1) == "("):
                statements.add(src.statement(k, body))
        for start, end in statements:
            k = start
            while k < end:
                if src.text(k) == "{" and k in src.pair and src.kinds.get(k) in ("init", "function"):
                    if src.kinds[k] == "init":
                        problems.append((toks[k].line, "a braced initialiser in a statement that awaits"))
                    k = src.pair[k] + 1
                    continue
                k += 1
        # 3. an await in a condition of a coroutine that declares no variable
        conditions = [toks[k].line for k in own
                      if src.text(k) in CONDITIONS and src.text(k + 1) == "(" and (k + 1) in src.pair and
                      any(src.text(m) == "co_await" for m in range(k + 1, src.pair[k + 1]))]
        if conditions and not src.declares_a_variable(body):
            problems += [(line, "an await in a condition, in a coroutine that declares no variable")
                         for line in conditions]
    return sorted(set(problems))


def expect(path):
    """The check on a file of deliberate faults: it must report exactly the marked lines."""
    with open(path) as f:
        marked = {n for n, line in enumerate(f, 1) if "// g++ 12:" in line}
    found = {line for line, _ in check(path)}
    for line in sorted(marked - found):
        print(f"{path}:{line}: a marked fault that the check does not find")
    for line in sorted(found - marked):
        print(f"{path}:{line}: found, but not marked as a fault")
    return 0 if marked == found else 1


def main(args):
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    paths = []
    for top in args or ROOTS:
        if os.path.isfile(top):
            paths.append(top)
            continue
        for root, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if d != "node_modules" and not d.startswith("build"))
            paths += [os.path.join(root, n) for n in sorted(files) if n.endswith((".cpp", ".h"))]
    found = 0
    for path in paths:
        with open(path, errors="replace") as f:
            if MARKER in f.read():
                found += expect(path)
                continue
        for line, what in check(path):
            print(f"{path}:{line}: {what}")
            found += 1
    print(f"{found} finding(s) in {len(paths)} files" if found else
          f"no coroutine form that g++ 12 miscompiles in {len(paths)} files")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
