#!/usr/bin/env python3
"""Checks that src/'s folders include one another only as README.md's table of
directions allows ("Directions in `src/`", in the Layout section): every quoted
include of a file of src/ from a file of src/, by file and line. A folder's
subfolders belong to it unless the table gives them a row of their own; the files
directly in src/ are the row `src/`. Also fails when a folder of src/ has no row, a
row names no folder, or a row lets its folder include one whose row comes after it
(the rows go from the bottom up, so they never go round in a circle). Reads the tree
only: no build needed, a second or less.
  scripts/check-directions.py [project folder (default: this script's project)]
"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
src = os.path.join(root, "src")
readme = os.path.join(root, "README.md")
HEADING = "### Directions in `src/`"
TOP = "src/"  # the row of the files directly in src/
EVERY = "every folder"
SOURCE = re.compile(r"\.(h|cpp)(\.in)?$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def fail(text):
    print(f"check-directions: {text}")
    sys.exit(1)


def read_table():
    """{folder: set of folders it may include, or None for every folder} in the order given."""
    with open(readme) as f:
        lines = f.read().split("\n")
    if HEADING not in lines:
        fail(f'README.md has no heading "{HEADING}" with the table of directions')
    rows, at = {}, lines.index(HEADING) + 1
    while at < len(lines) and not lines[at].startswith("|"):
        at += 1
    for number, line in enumerate(lines[at:], at + 1):
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2 or set(cells[0]) <= set("-: "):
            continue
        names = re.findall(r"`([^`]+)`", cells[0])
        if not names:
            continue  # the header row
        if len(names) != 1:
            fail(f"README.md:{number}: a row names one folder, not {', '.join(names)}")
        folder = names[0].rstrip("/") if names[0] != TOP else TOP
        if folder in rows:
            fail(f"README.md:{number}: `{folder}` has two rows")
        allowed = cells[-1]
        rows[folder] = None if allowed == EVERY else set(re.findall(r"`([^`]+)`", allowed))
    if not rows:
        fail(f'README.md: no table below "{HEADING}"')
    return rows


def circle(rows):
    """A list of folders that go round, or None."""
    state = {}

    def visit(folder, path):
        state[folder] = "open"
        for target in sorted(rows.get(folder) or ()):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state:
                found = visit(target, path + [target])
                if found:
                    return found
        state[folder] = "done"
        return None

    for folder in rows:
        if rows[folder] is not None and folder not in state:
            found = visit(folder, [folder])
            if found:
                return found
    return None


def folder_of(relative_dir, rows):
    """The row a file of this folder (relative to src/, "" for src/ itself) answers to."""
    if not relative_dir:
        return TOP
    parts = relative_dir.split("/")
    for n in range(len(parts), 0, -1):
        if "/".join(parts[:n]) in rows:
            return "/".join(parts[:n])
    return parts[0]


def resolve(including_dir, name):
    """The included file's path relative to src/ when it is a file of src/, else None."""
    for base in (including_dir, src):
        for candidate in (name, name + ".in"):
            path = os.path.normpath(os.path.join(base, candidate))
            if os.path.isfile(path) and path.startswith(src + os.sep):
                return os.path.relpath(path, src)
    return None


def described(allowed):
    if not allowed:
        return "nothing of src/"
    return ", ".join(f"`{a}`" for a in sorted(allowed))


def main():
    rows = read_table()
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    problems = []
    for folder in folders:
        if folder not in rows:
            problems.append(f"README.md: src/{folder} has no row in the table of directions")
    named = set(rows).union(*(allowed or () for allowed in rows.values())) - {TOP}
    for name in sorted(named):
        if not os.path.isdir(os.path.join(src, name)):
            problems.append(f"README.md: the table of directions names `{name}`, which is no folder of src/")
    found = circle(rows)
    if found:
        problems.append("README.md: the table of directions goes round in a circle: " + " -> ".join(found))
    order = list(rows)
    for folder, allowed in rows.items():
        for name in sorted(allowed or ()):
            if name in rows and order.index(name) > order.index(folder):
                problems.append(f"README.md: `{folder}` may include `{name}`, whose row comes after its own "
                                "(the rows go from the bottom up)")
    checked = 0
    for directory, subfolders, files in os.walk(src):
        subfolders.sort()
        for file in sorted(files):
            if not SOURCE.search(file):
                continue
            path = os.path.join(directory, file)
            relative = os.path.relpath(path, root)
            here = os.path.relpath(directory, src).replace(os.sep, "/")
            own = folder_of("" if here == "." else here, rows)
            allowed = rows.get(own, set())
            with open(path, errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = resolve(directory, match.group(1))
                    if target is None:
                        continue
                    checked += 1
                    other = folder_of(os.path.dirname(target).replace(os.sep, "/"), rows)
                    if other == own or allowed is None or other in allowed:
                        continue
                    problems.append(f'{relative}:{number}: #include "{match.group(1)}" goes from `{own}` to `{other}`; '
                                    f"README.md's table of directions lets `{own}` include {described(allowed)}")
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-directions: {len(problems)} against the directions of README.md (\"{HEADING[4:]}\")")
        return 1
    print(f"check-directions: {checked} includes within src/ follow the directions of README.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
