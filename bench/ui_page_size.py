#!/usr/bin/env python3
"""Size of the page as the program embeds it (every file Brotli-compressed, the licence list
and the pictures included), against the 1.5 MB budget.

  python3 bench/ui_page_size.py build
"""

import os
import sys

BUDGET = 1_500_000


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    packed = os.path.join(build, "src", "shell", "embedded_assets.bin")
    page = os.path.join(build, "src", "shell", "ui", "build")
    stored = os.path.getsize(packed)
    files = []
    for root, _, names in os.walk(page):
        for name in names:
            path = os.path.join(root, name)
            files.append((os.path.getsize(path), os.path.relpath(path, page)))
    files.sort(reverse=True)
    print(f"{len(files)} files, {sum(s for s, _ in files):,} bytes uncompressed; largest:")
    for size, name in files[:8]:
        print(f"  {size:>9,}  /{name}")
    print(f"embedded, compressed: {stored:,} bytes of {BUDGET:,}: {'within' if stored <= BUDGET else 'OVER'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
