#!/usr/bin/env python3
"""Runs the README's console examples and checks that they print what the
README shows.

  .ci/recipes.py README.md BINDIR

Each ```console block runs in one bash, in a scratch folder holding copies of
tests/ and examples/, with BINDIR first on PATH: every line that starts with
"$ " is a command (standard error joins standard output), and each line right
after it that starts with "> " goes on with it, as the shell's own prompts
show a command of several lines; the lines after that until the next command
are what it must print. Other blocks are not run.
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


def main():
    readme, bindir = sys.argv[1], os.path.abspath(sys.argv[2])
    top = os.path.dirname(os.path.abspath(readme))
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"], LC_ALL="C")
    failed = checked = 0
    for commands in blocks(open(readme, encoding="utf-8").read()):
        with tempfile.TemporaryDirectory() as scratch:
            for folder in ("tests", "examples"):
                shutil.copytree(os.path.join(top, folder), os.path.join(scratch, folder))
            script = "".join(f"printf '%s\\n' '{MARK}'\n{{ {cmd}\n}} 2>&1\n" for cmd, _ in commands)
            out = subprocess.run(["bash", "-c", script], cwd=scratch, env=env,
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                 text=True, timeout=120).stdout
            outputs = out.split(MARK + "\n")[1:]
            for (cmd, want), got in zip(commands, outputs):
                checked += 1
                want_text = "".join(line + "\n" for line in want)
                if got != want_text:
                    failed += 1
                    shown = cmd.replace("\n", "\n> ")
                    print(f"recipe: $ {shown}\n--- README shows\n{want_text}--- it printed\n{got}")
    print(f"recipes: {checked - failed} passed, {failed} failed")
    return 1 if failed or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
