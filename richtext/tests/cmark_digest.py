#!/usr/bin/env python3
"""Structural digest of markdown files as an independent reader sees them.

Usage: cmark_digest.py DIR

Reads every DIR/*.md (in name order) with the cmark-gfm program (tables,
strikethrough and task lists on, XML output) and prints, for each file, a line
"=== NAME" followed by one line per block:

    paragraph: TEXT          heading N: TEXT         rule
    code LANG: TEXT          quote                   table / row / cell: TEXT
    list bullet | list ordered N | list task
    item | item [ ] | item [x]

Nested blocks are indented by two spaces per level. TEXT is the text of the
inlines without markup (soft breaks as spaces, hard breaks as "\\n"); LANG is
the first word of the info string, or "-". The items of one list are split
into runs of plain items and runs of task items, each run a list of its own;
the number of an ordered run is the number of its first item.
"""

import os
import subprocess
import sys
import xml.etree.ElementTree as ET

CMARK = "cmark-gfm"
ARGS = ["-e", "table", "-e", "strikethrough", "-e", "tasklist", "-t", "xml"]


def local(tag):
    return tag.split("}", 1)[1] if "}" in tag else tag


def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def inline_text(node, hard_break="\n"):
    out = []
    for child in node:
        kind = local(child.tag)
        if kind in ("text", "code", "html_inline"):
            out.append(child.text or "")
        elif kind == "softbreak":
            out.append(" ")
        elif kind == "linebreak":
            out.append(hard_break)
        else:  # emph, strong, strikethrough, link, image
            out.append(inline_text(child, hard_break))
    return "".join(out)


def digest_blocks(nodes, depth, lines):
    for node in nodes:
        digest_block(node, depth, lines)


def digest_block(node, depth, lines):
    pad = "  " * depth
    kind = local(node.tag)
    if kind == "paragraph":
        lines.append(pad + "paragraph: " + escape(inline_text(node)))
    elif kind == "heading":
        lines.append(pad + "heading " + node.get("level") + ": " + escape(inline_text(node, " ")))
    elif kind == "thematic_break":
        lines.append(pad + "rule")
    elif kind == "code_block":
        words = (node.get("info") or "").split()
        text = node.text or ""
        if text.endswith("\n"):
            text = text[:-1]
        lines.append(pad + "code " + (words[0] if words else "-") + ": " + escape(text))
    elif kind == "html_block":
        lines.append(pad + "paragraph: " + escape((node.text or "").rstrip("\n")))
    elif kind == "block_quote":
        lines.append(pad + "quote")
        digest_blocks(node, depth + 1, lines)
    elif kind == "list":
        digest_list(node, depth, lines)
    elif kind == "table":
        lines.append(pad + "table")
        for row in node:
            lines.append(pad + "  row")
            for cell in row:
                lines.append(pad + "    cell: " + escape(inline_text(cell, " ")))
    else:
        lines.append(pad + "unknown " + kind)


def digest_list(node, depth, lines):
    pad = "  " * depth
    ordered = node.get("type") == "ordered"
    number = int(node.get("start") or "1")
    run = None
    for index, item in enumerate(node):
        task = local(item.tag) == "tasklist"
        kind = "task" if task else ("ordered" if ordered else "bullet")
        if kind != run:
            run = kind
            lines.append(pad + "list " + kind + (" " + str(number + index) if kind == "ordered" else ""))
        if task:
            lines.append(pad + "  item [" + ("x" if item.get("completed") == "true" else " ") + "]")
        else:
            lines.append(pad + "  item")
        digest_blocks(item, depth + 2, lines)


def main():
    folder = sys.argv[1]
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".md"):
            continue
        with open(os.path.join(folder, name), "rb") as source:
            xml = subprocess.run([CMARK] + ARGS, stdin=source, capture_output=True, check=True).stdout
        root = ET.fromstring(xml)
        lines = []
        digest_blocks(root, 0, lines)
        print("=== " + name)
        for line in lines:
            print(line)


if __name__ == "__main__":
    main()
