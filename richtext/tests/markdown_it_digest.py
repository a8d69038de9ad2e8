#!/usr/bin/env python3
"""Structural digest of markdown files as a second independent reader sees them.

Usage: markdown_it_digest.py DIR

Reads every DIR/*.md (in name order) with markdown-it (CommonMark, with the
table and strikethrough rules and the task-list plugin) and prints the same
digest as cmark_digest.py: a line "=== NAME" and then one line per block.
"""

import os
import sys

from markdown_it import MarkdownIt
from markdown_it.common.utils import unescapeAll
from mdit_py_plugins.tasklists import tasklists_plugin


def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def inline_text(children, hard_break="\n"):
    out = []
    after_box = False
    for child in children or []:
        if child.type in ("text", "code_inline"):
            content = child.content
            if after_box and child.type == "text" and content.startswith(" "):
                content = content[1:]
            out.append(content)
        elif child.type == "html_inline":
            # The task-list plugin puts its check box here, before the space
            # that followed the marker.
            if 'class="task-list-item-checkbox"' in child.content:
                after_box = True
                continue
            out.append(child.content)
        elif child.type == "softbreak":
            out.append(" ")
        elif child.type == "hardbreak":
            out.append(hard_break)
        elif child.type == "image":
            out.append(inline_text(child.children, hard_break))
        after_box = False
    return "".join(out)


class Digest:
    def __init__(self, tokens):
        self.tokens = tokens
        self.at = 0
        self.lines = []

    def next(self):
        token = self.tokens[self.at]
        self.at += 1
        return token

    def blocks(self, depth, until):
        while self.at < len(self.tokens) and self.tokens[self.at].type != until:
            self.block(depth)
        self.at += 1  # the closing token

    def block(self, depth):
        pad = "  " * depth
        token = self.next()
        kind = token.type
        if kind == "paragraph_open":
            inline = self.next()
            self.next()
            self.lines.append(pad + "paragraph: " + escape(inline_text(inline.children)))
        elif kind == "heading_open":
            inline = self.next()
            self.next()
            self.lines.append(pad + "heading " + token.tag[1:] + ": " + escape(inline_text(inline.children, " ")))
        elif kind == "hr":
            self.lines.append(pad + "rule")
        elif kind in ("fence", "code_block"):
            # The info string comes as written; escapes and references are
            # resolved only when it is rendered.
            words = unescapeAll(token.info).split() if kind == "fence" else []
            text = token.content
            if text.endswith("\n"):
                text = text[:-1]
            self.lines.append(pad + "code " + (words[0] if words else "-") + ": " + escape(text))
        elif kind == "html_block":
            self.lines.append(pad + "paragraph: " + escape(token.content.rstrip("\n")))
        elif kind == "blockquote_open":
            self.lines.append(pad + "quote")
            self.blocks(depth + 1, "blockquote_close")
        elif kind in ("bullet_list_open", "ordered_list_open"):
            self.list(token, depth)
        elif kind == "table_open":
            self.table(depth)
        else:
            self.lines.append(pad + "unknown " + kind)

    def list(self, opening, depth):
        pad = "  " * depth
        ordered = opening.type == "ordered_list_open"
        start = opening.attrGet("start")
        number = (1 if start is None else int(start)) if ordered else 0
        closing = "ordered_list_close" if ordered else "bullet_list_close"
        run = None
        index = 0
        while self.tokens[self.at].type != closing:
            item = self.next()  # list_item_open
            task = "task-list-item" in (item.attrGet("class") or "")
            kind = "task" if task else ("ordered" if ordered else "bullet")
            if kind != run:
                run = kind
                self.lines.append(pad + "list " + kind + (" " + str(number + index) if kind == "ordered" else ""))
            if task:
                checked = False
                for token in self.tokens[self.at:]:
                    if token.type == "inline":
                        checked = any('checked="checked"' in (c.content or "") for c in token.children or [])
                        break
                self.lines.append(pad + "  item [" + ("x" if checked else " ") + "]")
            else:
                self.lines.append(pad + "  item")
            self.blocks(depth + 2, "list_item_close")
            index += 1
        self.at += 1

    def table(self, depth):
        pad = "  " * depth
        self.lines.append(pad + "table")
        while True:
            token = self.next()
            if token.type == "table_close":
                return
            if token.type == "tr_open":
                self.lines.append(pad + "  row")
            elif token.type in ("th_open", "td_open"):
                inline = self.next()
                text = inline_text(inline.children, " ") if inline.type == "inline" else ""
                self.lines.append(pad + "    cell: " + escape(text))


def main():
    folder = sys.argv[1]
    reader = MarkdownIt("commonmark").enable(["table", "strikethrough"]).use(tasklists_plugin)
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".md"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as source:
            text = source.read()
        digest = Digest(reader.parse(text))
        while digest.at < len(digest.tokens):
            digest.block(0)
        print("=== " + name)
        for line in digest.lines:
            print(line)


if __name__ == "__main__":
    main()
