"""Starts the built tallowmere_engine as a process and talks raw HTTP/1 to it.

The binary comes from TALLOWMERE_BINARY. Every server runs in a fresh
temporary working directory on a free loopback port, with no models, and is
killed when its test ends."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

BINARY = os.environ.get("TALLOWMERE_BINARY", "")
DEADLINE = 15.0  # seconds; generous for slow CI machines, never reached when all is well


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("RAG_")}
    env["NO_COLOR"] = "1"
    env.update(extra)
    return env


class Workdir:
    """A temporary folder that is removed with the test."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="tallowmere-e2e-")

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def write(self, relative, data):
        full = self.join(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as out:
            out.write(data if isinstance(data, bytes) else data.encode())
        return full

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def run_to_exit(args, cwd, env=None, timeout=DEADLINE):
    """Runs the binary until it exits; returns (code, stdout, stderr)."""
    done = subprocess.run([BINARY, *args], cwd=cwd, env=env or clean_env(),
                          capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


class Server:
    """A running server; stdout and stderr go to files so that it never blocks."""

    def __init__(self, workdir, args=(), env=None, host="127.0.0.1", cwd=None,
                 family=socket.AF_INET, port=None):
        self.workdir = workdir
        self.host = host
        self.family = family
        self.port = port or free_port(family, host)
        self.cwd = cwd or workdir.path
        self.stdout_path = workdir.join(f"stdout-{self.port}.txt")
        self.stderr_path = workdir.join(f"stderr-{self.port}.txt")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                [BINARY, "-p", str(self.port), *args], cwd=self.cwd,
                env=env or clean_env(), stdout=out, stderr=err)
        self._wait_until_listening()

    def _wait_until_listening(self):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise AssertionError(f"server exited with {self.process.returncode}: "
                                     f"{self.stdout()}{self.stderr()}")
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("server did not start listening")

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as out:
            return out.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as err:
            return err.read()

    def wait_for_output(self, pattern):
        """Waits until stdout matches `pattern`; returns the match."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            found = re.search(pattern, self.stdout())
            if found:
                return found
            time.sleep(0.05)
        raise AssertionError(f"no output matching {pattern!r} in:\n{self.stdout()}")

    def connect(self):
        conn = socket.create_connection((self.host, self.port), timeout=DEADLINE)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return conn

    def request(self, method, path, body=None, headers=None, host=True):
        """One request on a fresh connection; returns (status, headers, body)."""
        with self.connect() as conn:
            send_request(conn, method, path, body, headers,
                         host=f"127.0.0.1:{self.port}" if host is True else host)
            return read_response(conn, head_only=(method == "HEAD"))

    def json(self, method, path, payload=None, headers=None):
        body = None if payload is None else json.dumps(payload).encode()
        all_headers = {"Content-Type": "application/json", **(headers or {})}
        status, _, data = self.request(method, path, body, all_headers)
        return status, (json.loads(data) if data else None)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=DEADLINE)
        # Under a sanitizer build, a report fails the test that ran the server.
        for marker in ("Sanitizer", "runtime error:"):
            if marker in self.stderr():
                raise AssertionError(f"server reported:\n{self.stderr()}")


def send_request(conn, method, path, body=None, headers=None, host=None, version="HTTP/1.1"):
    lines = [f"{method} {path} {version}"]
    if host:
        lines.append(f"Host: {host}")
    for name, value in (headers or {}).items():
        lines.append(f"{name}: {value}")
    if body is not None:
        lines.append(f"Content-Length: {len(body)}")
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b""))


def read_response(conn, head_only=False):
    """Reads one response with a Content-Length body; returns (status, headers, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError(f"connection closed after {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in header_lines:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = 0 if head_only else int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside a body")
        rest += chunk
    return int(status_line.split()[1]), headers, rest[:length]


def closed_without_answer(conn):
    """True when the peer closes the connection without sending a byte."""
    try:
        return conn.recv(1) == b""
    except ConnectionResetError:
        return True
