#!/usr/bin/env python3
"""Writes the PDF test fixtures of text_parser into the folder given as argument.

Every PDF is drawn with ReportLab. broken_page_tree.pdf is ReportLab output with
page-tree entries pointed at missing objects, and broken_middle_page.pdf with
one page's content reference replaced by a number, edited in place so that the
cross-reference offsets stay valid. two_fonts.expected.txt holds the words of
two_fonts.pdf in reading order, one page per line.
"""
import os
import sys

from reportlab.lib.pdfencrypt import StandardEncryption
from reportlab.pdfgen import canvas

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
LEFT, TOP, LINE = 50, 800, 11


def new_canvas(name, **kwargs):
    return canvas.Canvas(os.path.join(OUT, name), invariant=1, **kwargs)


def draw_words(c, words, font="Helvetica", size=8, per_line=12, x=LEFT, top=TOP):
    c.setFont(font, size)
    for i in range(0, len(words), per_line):
        c.drawString(x, top - (i // per_line) * LINE, " ".join(words[i:i + per_line]))


def numbered(prefix, n):
    return [f"{prefix}{i:03d}" for i in range(n)]


def pages(name, page_words, **kwargs):
    c = new_canvas(name, **kwargs)
    for words in page_words:
        draw_words(c, words)
        c.showPage()
    c.save()


pages("three_pages_empty_middle.pdf", [numbered("p1w", 100), [], numbered("p3w", 100)])
pages("two_pages_600_words.pdf", [numbered("p1w", 600), numbered("p2w", 600)])
pages("identical_pages.pdf", [numbered("same", 150), numbered("same", 150)])
pages("encrypted.pdf", [numbered("secret", 20)],
      encrypt=StandardEncryption("user-password", "owner-password"))



def broken_page_tree(name, page_count, broken):
    """Pages whose /Kids entries at the 1-based positions `broken` point at
    generation 9 of their object, which does not exist. Poppler skips such an
    entry, numbers the following pages one lower, and fails the last pages."""
    pages(name, [numbered(f"p{p}w", 30) for p in range(1, page_count + 1)], pageCompression=0)
    path = os.path.join(OUT, name)
    data = open(path, "rb").read()
    refs = [f"{3 + i} 0 R".encode() for i in range(page_count)]
    kids = b"/Kids [ " + b" ".join(refs) + b" ]"
    assert data.count(kids) == 1, "unexpected page tree layout"
    for position in broken:
        refs[position - 1] = refs[position - 1].replace(b" 0 R", b" 9 R")
    open(path, "wb").write(data.replace(kids, b"/Kids [ " + b" ".join(refs) + b" ]"))


broken_page_tree("broken_page_tree.pdf", 3, [2])
broken_page_tree("two_broken_kids.pdf", 6, [2, 4])

# Page 2's /Contents is an integer instead of a stream: the reader refuses to
# create that page but keeps its place in the numbering.
pages("broken_middle_page.pdf", [numbered(f"p{p}w", 30) for p in (1, 2, 3)], pageCompression=0)
path = os.path.join(OUT, "broken_middle_page.pdf")
data = open(path, "rb").read()
assert data.count(b"/Contents 10 0 R") == 1, "unexpected page layout"
open(path, "wb").write(data.replace(b"/Contents 10 0 R", b"/Contents 1000000"))

# Three pages mixing two fonts within lines; the last page is set in two columns.
SENTENCES = [
    "Quarterly revenue grew because the northern warehouse shipped every pending order",
    "The committee approved the budget after a long discussion about staffing levels",
    "Customers in the coastal region asked for weekend delivery and shorter invoices",
    "Engineers replaced the aging pumps before the winter storms reached the valley",
    "Nobody expected the archive to hold letters written by the original founders",
    "Every tenant received a copy of the revised agreement with the new clause",
]
FONTS = ["Helvetica", "Times-Bold"]
expected = []
c = new_canvas("two_fonts.pdf")
for page in range(2):
    words_on_page = []
    y = TOP
    for s, sentence in enumerate(SENTENCES):
        words = sentence.split()
        t = c.beginText(LEFT, y)
        for w, word in enumerate(words):
            t.setFont(FONTS[(w + s + page) % 2], 12)
            t.textOut(word + ("" if w == len(words) - 1 else " "))
        c.drawText(t)
        words_on_page += words
        y -= 18
    expected.append(words_on_page)
    c.showPage()
columns = [SENTENCES[:3], SENTENCES[3:]]
words_on_page = []
for col, column in enumerate(columns):
    y = TOP
    for s, sentence in enumerate(column):
        words = sentence.split()
        # Each sentence wraps over three short lines of its column.
        for part in range(0, len(words), 4):
            t = c.beginText(LEFT + col * 270, y)
            for w, word in enumerate(words[part:part + 4]):
                t.setFont(FONTS[(w + s) % 2], 11)
                t.textOut(word + " ")
            c.drawText(t)
            y -= 14
        words_on_page += words
expected.append(words_on_page)
c.showPage()
c.save()
with open(os.path.join(OUT, "two_fonts.expected.txt"), "w") as f:
    for words in expected:
        f.write(" ".join(words) + "\n")
