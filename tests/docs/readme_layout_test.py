#!/usr/bin/env python3
"""Checks that README.md's Layout names every folder under src/.

The Layout is the first fenced block after the "## Layout" heading. Each
top-level folder of src/ must have an entry of its own, a line starting with
`src/<name>/`; each folder below it must be named, by its own name, in the
text of its top-level folder's entry (the line and the indented lines after
it). Prints each folder that is missing and exits 1; exits 0 otherwise.

Usage: readme_layout_test.py SOURCE_DIR
"""

import os
import re
import sys


def layout_entries(readme):
    """The Layout block's entries: {'src/base': 'text of the entry', ...}."""
    after = readme.split('\n## Layout\n', 1)
    if len(after) != 2:
        sys.exit('README.md has no "## Layout" section')
    block = re.search(r'^```\n(.*?)^```', after[1], re.MULTILINE | re.DOTALL)
    if block is None:
        sys.exit('the Layout section of README.md has no fenced block')
    entries = {}
    current = None
    for line in block.group(1).splitlines():
        m = re.match(r'^(\S+)/\s', line + ' ')
        if m:
            current = m.group(1)
            entries[current] = line[len(m.group(0)):]
        elif current is not None:
            entries[current] += ' ' + line.strip()
    return entries


def missing_folders(src, entries):
    """The folders under `src` the entries do not name."""
    missing = []
    for top in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, top)):
            continue
        key = 'src/' + top
        if key not in entries:
            missing.append(key)
            continue
        words = set(re.findall(r'[\w.-]+', entries[key]))
        for root, dirs, _files in os.walk(os.path.join(src, top)):
            for d in sorted(dirs):
                if d not in words:
                    missing.append(os.path.relpath(os.path.join(root, d), os.path.dirname(src)))
    return missing


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    source = sys.argv[1]
    with open(os.path.join(source, 'README.md'), encoding='utf-8') as f:
        entries = layout_entries(f.read())
    missing = missing_folders(os.path.join(source, 'src'), entries)
    for folder in missing:
        print(f'README.md Layout does not name {folder}')
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main())
