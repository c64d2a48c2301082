#!/usr/bin/env python3
"""Runs the console examples of Markdown files and manual pages and checks
that they print what the files show.

  .ci/recipes.py FILE.md... PAGE.1... BINDIR

Each ```console block of a Markdown file runs in one bash, in a scratch
folder holding a copy of the project's tests/ folder, with BINDIR first on
PATH: every line that starts with "$ " is a command (standard error joins
standard output), and each line right after it that starts with "> " goes on
with it, as the shell's own prompts show a command of several lines; the
lines after that until the next command are what it must print. Other blocks
are not run.

In a manual page, each .EX/.EE block whose first line is a command is run
the same way, its roff escapes read as the page shows them; a line right
after a command that starts with four spaces goes on with it. Comment lines
".\" $ COMMAND" in the block are commands the reader does not see (making
the files the example names), which must print nothing; a block holding
".\" not run: REASON" is left out.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARK = "@@flvkeys-recipe@@"
# The roff escapes the pages' examples use, and what a reader sees of each.
ROFF_ESCAPES = {"\\-": "-", "\\e": "\\", "\\&": "", "\\(aq": "'", "\\(dq": '"',
                "\\(ti": "~", "\\(ha": "^", "\\(rs": "\\"}


def commands_of(lines, more):
    """The commands of an example's lines, each with the lines it must print;
    more is how a line that goes on with the command before it begins."""
    commands = []
    for line in lines:
        if line.startswith("$ "):
            commands.append([line[2:], []])
        elif line.startswith(more) and commands and not commands[-1][1]:
            commands[-1][0] += "\n" + line[len(more):]
        elif commands:
            commands[-1][1].append(line)
    return commands


def markdown_blocks(text):
    for match in re.finditer(r"^```console\n(.*?)^```$", text, re.M | re.S):
        yield commands_of(match.group(1).splitlines(), "> ")


def manual_blocks(text):
    escape = re.compile("|".join(re.escape(e) for e in ROFF_ESCAPES))
    for match in re.finditer(r"^\.EX\n(.*?)^\.EE$", text, re.M | re.S):
        lines = []
        for line in match.group(1).splitlines():
            if line.startswith('.\\" not run:'):
                lines = None
                break
            if line.startswith('.\\" $ '):
                lines.append(line[4:])
            elif not line.startswith("."):
                lines.append(escape.sub(lambda m: ROFF_ESCAPES[m.group(0)], line))
        if lines and lines[0].startswith("$ "):
            yield commands_of(lines, "    ")


def blocks(path, text):
    return markdown_blocks(text) if path.endswith(".md") else manual_blocks(text)


def project_top(path):
    """The folder above path that holds the project's tests/ folder."""
    top = os.path.dirname(os.path.abspath(path))
    while not os.path.isdir(os.path.join(top, "tests")) and os.path.dirname(top) != top:
        top = os.path.dirname(top)
    return top


def check(path, env):
    """Runs the console blocks of path; returns (commands checked, failed)."""
    top = project_top(path)
    failed = checked = 0
    for commands in blocks(path, open(path, encoding="utf-8").read()):
        with tempfile.TemporaryDirectory() as scratch:
            shutil.copytree(os.path.join(top, "tests"), os.path.join(scratch, "tests"))
            script = "".join(f"printf '%s\\n' '{MARK}'\n{{ {cmd}\n}} 2>&1\n" for cmd, _ in commands)
            out = subprocess.run(["bash", "-c", script], cwd=scratch, env=env,
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                 text=True, timeout=120).stdout
            outputs = out.split(MARK + "\n")[1:]
            # A command that never ran (the shell ended before it) printed
            # nothing, not even its mark: it fails.
            outputs += [None] * (len(commands) - len(outputs))
            for (cmd, want), got in zip(commands, outputs):
                checked += 1
                want_text = "".join(line + "\n" for line in want)
                if got != want_text:
                    failed += 1
                    shown = cmd.replace("\n", "\n> ")
                    print(f"{path}: $ {shown}\n--- it shows\n{want_text}--- it printed\n"
                          f"{'(it never ran)' + chr(10) if got is None else got}")
    return checked, failed


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip())
    *paths, bindir = sys.argv[1:]
    env = dict(os.environ, PATH=os.path.abspath(bindir) + os.pathsep + os.environ["PATH"], LC_ALL="C")
    status = 0
    for path in paths:
        checked, failed = check(path, env)
        print(f"{path}: {checked - failed} examples passed, {failed} failed")
        # A file with no example to run has lost its examples.
        if failed or not checked:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
