"""Real peers for the relay fallback tests, all on loopback: hypercorn event-stream servers with
TLS (HTTP/2 only, or HTTP/1.1 only), and tinyproxy. Certificates come from trustme; the test
authority is trusted through the test-only module, never through the environment."""
import contextlib

import pytest
import trustme

from relay_peers import child, event_stream_server, free_port, server_certificate_files, trusted_test_root


@pytest.fixture(scope="session")
def test_ca():
    return trustme.CA()


@pytest.fixture(scope="session")
def cert_files(test_ca, tmp_path_factory):
    return server_certificate_files(test_ca, tmp_path_factory.mktemp("certs"))


@pytest.fixture
def testing(test_ca):
    """The test-only module, with the test authority trusted for the duration of one test."""
    with trusted_test_root(test_ca) as module:
        yield module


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
