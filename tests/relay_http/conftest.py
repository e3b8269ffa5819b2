"""Real peers for the relay fallback tests, all on loopback: hypercorn event-stream servers with
TLS (HTTP/2 only, or HTTP/1.1 only), and tinyproxy. Certificates come from trustme; the test
authority is trusted through the test-only module, never through the environment."""
import contextlib
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import trustme

HERE = Path(__file__).parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, what):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{what} exited with {process.returncode}")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on {port}")


@contextlib.contextmanager
def child(args, port, what, log):
    with open(log, "wb") as out:
        process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for_port(port, process, what)
        yield process
    finally:
        process.kill()
        process.wait(timeout=10)


@pytest.fixture(scope="session")
def test_ca():
    return trustme.CA()


@pytest.fixture(scope="session")
def cert_files(test_ca, tmp_path_factory):
    folder = tmp_path_factory.mktemp("certs")
    server = test_ca.issue_cert("127.0.0.1", "localhost")
    paths = {"ca": folder / "ca.pem", "cert": folder / "cert.pem", "key": folder / "key.pem"}
    test_ca.cert_pem.write_to_path(paths["ca"])
    server.cert_chain_pems[0].write_to_path(paths["cert"])
    server.private_key_pem.write_to_path(paths["key"])
    return paths


@pytest.fixture
def testing(test_ca):
    """The test-only module, with the test authority trusted for the duration of one test."""
    import _relay_http_testing as testing

    testing.add_trusted_test_root(test_ca.cert_pem.bytes().decode())
    yield testing
    testing.clear_trusted_test_roots()


class EventStreamServer:
    def __init__(self, port, log):
        self.port = port
        self.log = log
        self.base_url = f"https://127.0.0.1:{port}"

    def entries(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def requests(self):
        """The event-stream requests, in the order they arrived."""
        return [e for e in self.entries() if e["type"] == "http"]


@contextlib.contextmanager
def event_stream_server(alpn, cert_files, folder, noise_key=None):
    port = free_port()
    log = folder / f"requests-{port}.jsonl"
    args = [sys.executable, str(HERE / "event_stream_server.py"), str(port), str(cert_files["cert"]),
            str(cert_files["key"]), alpn, str(log)] + ([noise_key] if noise_key else [])
    with child(args, port, f"{alpn} server", folder / f"server-{port}.out"):
        yield EventStreamServer(port, log)


@pytest.fixture
def h2_server(cert_files, tmp_path):
    with event_stream_server("h2", cert_files, tmp_path) as server:
        yield server


@pytest.fixture
def h1_server(cert_files, tmp_path):
    with event_stream_server("http/1.1", cert_files, tmp_path) as server:
        yield server


@pytest.fixture
def relay_server(cert_files, tmp_path):
    """Starts a server accepting the given ALPN protocols (and, with a key, one Noise WebSocket)."""
    with contextlib.ExitStack() as stack:
        def start(alpn="h2,http/1.1", noise_key=None):
            return stack.enter_context(event_stream_server(alpn, cert_files, tmp_path, noise_key))

        yield start


class Tinyproxy:
    def __init__(self, port, log):
        self.url = f"http://127.0.0.1:{port}"
        self.log = log

    def connects(self):
        """The CONNECT requests the proxy has carried, as "host:port"."""
        if not self.log.exists():
            return []
        return [line.split("CONNECT ", 2)[2].split()[0] for line in self.log.read_text().splitlines()
                if "Request (file descriptor" in line and ": CONNECT " in line]


@pytest.fixture
def tinyproxy(tmp_path):
    """Starts a real proxy on loopback that allows CONNECT only to the given ports."""
    with contextlib.ExitStack() as stack:
        def start(*connect_ports):
            port = free_port()
            log = tmp_path / f"tinyproxy-{port}.log"
            conf = tmp_path / f"tinyproxy-{port}.conf"
            allowed = "".join(f"ConnectPort {p}\n" for p in connect_ports)
            conf.write_text(f'Port {port}\nListen 127.0.0.1\nTimeout 30\nLogFile "{log}"\nLogLevel Connect\n'
                            f"MaxClients 20\nAllow 127.0.0.1\n{allowed}")
            stack.enter_context(child(["tinyproxy", "-d", "-c", str(conf)], port, "tinyproxy",
                                      tmp_path / f"tinyproxy-{port}.out"))
            return Tinyproxy(port, log)

        yield start


@pytest.fixture
def no_proxy_env(monkeypatch):
    """Starts each test with none of the proxy variables set."""
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
                 "all_proxy", "no_proxy", "REQUEST_METHOD"):
        monkeypatch.delenv(name, raising=False)
