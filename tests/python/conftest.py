import json
import os
import shutil
import subprocess
import sys

import pytest

# VELM_COMMAND points the tests at another build of the command (the sanitizer run).
VELM = os.environ.get("VELM_COMMAND") or shutil.which("velm")
SANITIZED = os.environ.get("VELM_SANITIZED") == "1"


def run_velm(*args, input=None, env=None, cwd=None, argv0=None):
    """Runs the installed command; returns (status, stdout bytes, stderr text)."""
    if VELM is None:
        pytest.fail("the velm command is not installed")
    full_env = dict(os.environ)
    full_env.pop("NO_COLOR", None)
    if env:
        full_env.update(env)
    command = [argv0 or VELM, *args]
    proc = subprocess.run(command, input=input, capture_output=True, env=full_env, cwd=cwd)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


@pytest.fixture
def velm():
    return run_velm


@pytest.fixture
def write(tmp_path):
    """write(name, content) puts a file in the test's directory and returns its path as str.
    Dicts and lists are written as JSON."""

    def _write(name, content):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, (dict, list)):
            content = json.dumps(content)
        if isinstance(content, str):
            content = content.encode()
        path.write_bytes(content)
        return str(path)

    return _write
