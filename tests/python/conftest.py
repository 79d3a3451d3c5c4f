import json
import os
import shutil
import subprocess
import sys
import threading

import pytest

# VELM_COMMAND points the tests at another build of the command (the sanitizer run).
VELM = os.environ.get("VELM_COMMAND") or shutil.which("velm")
SANITIZED = os.environ.get("VELM_SANITIZED") == "1"


def unix_only(what):
    """Marks a test that needs what only Unix systems have (resource limits,
    /dev/full, FIFOs, pseudo-terminals, signals sent to a child). Modules that
    Windows lacks are imported inside such tests, never at the top of a file,
    so that the suite itself loads everywhere."""
    return pytest.mark.skipif(os.name != "posix", reason=f"needs Unix: {what}")


# The smallest stacks velm must run on: a 64 KiB thread and a 256 KiB main
# thread (ulimit -s 256). Sanitized builds have frames several times larger, so
# their stacks are scaled to test the same bound in proportion.
STACK_SCALE = 4 if SANITIZED else 1
SMALL_THREAD_STACK = 64 * 1024 * STACK_SCALE
SMALL_MAIN_STACK_KIB = 256 * STACK_SCALE


def on_small_stack(fn, size=None):
    """Calls fn() on a thread with a SMALL_THREAD_STACK stack; returns its result
    or raises what it raised. A crash there ends the test run, as it should."""
    result = {}

    def body():
        try:
            result["value"] = fn()
        except BaseException as e:  # handed to the caller
            result["error"] = e

    old = threading.stack_size(size or SMALL_THREAD_STACK)
    try:
        thread = threading.Thread(target=body)
        thread.start()
    finally:
        threading.stack_size(old)
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def run_velm(*args, input=None, env=None, cwd=None, argv0=None, stack_kib=None):
    """Runs the installed command; returns (status, stdout bytes, stderr text).
    stack_kib limits the main thread's stack as `ulimit -s` would."""
    if VELM is None:
        pytest.fail("the velm command is not installed")
    full_env = dict(os.environ)
    full_env.pop("NO_COLOR", None)
    if env:
        full_env.update(env)
    command = [argv0 or VELM, *args]
    preexec = None
    if stack_kib is not None:
        if os.name != "posix":
            pytest.skip("needs Unix: the main thread's stack limit (ulimit -s)")
        import resource

        limit = stack_kib * 1024

        def preexec():
            resource.setrlimit(resource.RLIMIT_STACK, (limit, limit))

    proc = subprocess.run(command, input=input, capture_output=True, env=full_env, cwd=cwd, preexec_fn=preexec)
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
