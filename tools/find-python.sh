#!/bin/sh
# Prints the interpreter used to create .venv: python3.13 where it runs,
# else a pyenv-installed 3.13, else python3.
if python3.13 -c 'import sys' >/dev/null 2>&1; then
    echo python3.13; exit 0
fi
if command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root 2>/dev/null)
    for p in "$root"/versions/3.13*/bin/python3.13; do
        if [ -x "$p" ] && "$p" -c 'import sys' >/dev/null 2>&1; then
            echo "$p"; exit 0
        fi
    done
fi
echo python3
