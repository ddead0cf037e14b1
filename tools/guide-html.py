#!/usr/bin/env python3
"""Turns the user guide (Markdown) into one HTML page that a browser or the desktop's
help viewer opens: guide-html.py GUIDE.md OUT.html"""
import html
import sys

import markdown

source, target = sys.argv[1], sys.argv[2]
with open(source, encoding="utf-8") as f:
    text = f.read()
title = next((line.lstrip("# ").strip() for line in text.splitlines() if line.startswith("# ")), "Le Morcelor")
body = markdown.markdown(text, extensions=["extra", "toc", "sane_lists"], output_format="html5")
page = f"""<!DOCTYPE html>
<html lang="fr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(title)}</title>
<style>
body {{ font-family: sans-serif; line-height: 1.5; max-width: 46em; margin: 2em auto; padding: 0 1em; }}
code, pre {{ font-family: monospace; }}
pre {{ background: #f4f4f4; padding: 0.6em; overflow-x: auto; }}
</style>
</head>
<body>
<main>
{body}
</main>
</body>
</html>
"""
with open(target, "w", encoding="utf-8") as f:
    f.write(page)
