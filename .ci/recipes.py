#!/usr/bin/env python3
"""Runs the console examples of Markdown files and checks that they print
what the files show.

  .ci/recipes.py FILE.md... BINDIR

Each ```console block runs in one bash, in a scratch folder holding a copy of
the tests/ folder beside its file, with BINDIR first on PATH: every line that starts with "$ " is a
command (standard error joins standard output), and each line right after it
that starts with "> " goes on with it, as the shell's own prompts show a
command of several lines; the lines after that until the next command are
what it must print. Other blocks are not run.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARK = "@@flvkeys-recipe@@"


def blocks(text):
    for match in re.finditer(r"^```console\n(.*?)^```$", text, re.M | re.S):
        commands = []
        for line in match.group(1).splitlines():
            if line.startswith("$ "):
                commands.append([line[2:], []])
            elif line.startswith("> ") and commands and not commands[-1][1]:
                commands[-1][0] += "\n" + line[2:]
            elif commands:
                commands[-1][1].append(line)
        yield commands


def check(path, env):
    """Runs the console blocks of path; returns (commands checked, failed)."""
    top = os.path.dirname(os.path.abspath(path))
    failed = checked = 0
    for commands in blocks(open(path, encoding="utf-8").read()):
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
