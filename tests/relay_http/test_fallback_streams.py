"""The fallbacks' event streams against real servers on loopback (hypercorn with TLS, tinyproxy),
opened directly through the test-only module. RelayClient's own use of them is tested in
test_relay_client_fallbacks.py."""
import time

import pytest

TOKEN_TAIL = "|the-rest-of-a-long-secret-token"


def token_for(relay_id):
    """A device token whose first sixteen characters are the relay id (padded with '~')."""
    assert len(relay_id) <= 16
    return relay_id.ljust(16, "~") + TOKEN_TAIL


def stream_path(relay_id):
    return f"/relay/{relay_id.ljust(16, '~')}/stream"


def read_frames(testing, handle, count, timeout=10):
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        frame = testing.next_frame(handle, 0.5)
        if frame is not None:
            frames.append(frame)
    return frames


def wait_until(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


@pytest.mark.parametrize("protocol, server_fixture, version", [
    ("h2", "h2_server", "2"),
    ("http/1.1", "h1_server", "1.1"),
])
def test_request_as_the_server_saw_it_and_frames_reach_the_reader(
        testing, no_proxy_env, request, protocol, server_fixture, version):
    server = request.getfixturevalue(server_fixture)
    token = token_for("f-5")
    handle = testing.open_stream(protocol, server.base_url, token)
    try:
        assert read_frames(testing, handle, 5) == [bytes([i]) for i in range(5)]
        assert wait_until(lambda: testing.stream_state(handle)[1:] == (True, True)), \
            "the end of the body ends the reader on its own"
    finally:
        testing.close_stream(handle)
    [seen] = server.requests()
    assert seen["method"] == "GET"
    assert seen["raw_path"] == stream_path("f-5")
    assert seen["http_version"] == version
    names = [name for name, _ in seen["headers"]]
    headers = dict(seen["headers"])
    assert headers["authorization"] == "Bearer " + token  # the full token, not the relay id
    assert headers["accept"] == "text/event-stream"
    assert headers["cache-control"] == "no-cache"
    ours = [n for n in names if n in ("authorization", "accept", "cache-control")]
    assert ours == ["authorization", "accept", "cache-control"]
    assert "user-agent" not in headers


@pytest.mark.parametrize("protocol, server_fixture, error", [
    ("h2", "h1_server", "chunked stream closed: HTTP/2 not negotiated"),
    ("h2", "h2_server", "chunked stream closed: HTTP status 404"),
    ("http/1.1", "h1_server", "chunked stream closed: HTTP status 503"),
])
def test_head_failures_are_reported(testing, no_proxy_env, request, protocol, server_fixture, error):
    server = request.getfixturevalue(server_fixture)
    relay_id = "s-404" if error.endswith("404") else "s-503"
    with pytest.raises(RuntimeError) as failure:
        testing.open_stream(protocol, server.base_url, token_for(relay_id))
    assert str(failure.value) == error


def test_a_healthy_stream_stays_open_across_many_frames(testing, no_proxy_env, h2_server):
    handle = testing.open_stream("h2", h2_server.base_url, token_for("h-300"))
    try:
        frames = read_frames(testing, handle, 300)
        assert frames == [bytes([i % 256]) for i in range(300)]
        time.sleep(0.2)
        queued, ended, _ = testing.stream_state(handle)
        assert (queued, ended) == (0, False)
    finally:
        testing.close_stream(handle)


def test_the_reader_waits_on_a_full_channel_without_losing_frames(testing, no_proxy_env, h1_server):
    handle = testing.open_stream("http/1.1", h1_server.base_url, token_for("f-200"))
    try:
        assert wait_until(lambda: testing.stream_state(handle)[0] == 64)
        time.sleep(0.2)
        assert testing.stream_state(handle)[:2] == (64, False)
        assert read_frames(testing, handle, 200) == [bytes([i]) for i in range(200)]
        assert wait_until(lambda: testing.stream_state(handle)[1:] == (True, True))
    finally:
        testing.close_stream(handle)


def test_the_relay_id_is_percent_encoded(testing, no_proxy_env, h2_server):
    token = "a.b/c?d#e f%\u00e9xyz-more-of-the-token"
    with pytest.raises(RuntimeError, match="HTTP status 404"):
        testing.open_stream("h2", h2_server.base_url, token)
    [seen] = h2_server.requests()
    assert seen["raw_path"] == "/relay/a%2Eb%2Fc%3Fd%23e%20f%25%C3%A9xyz/stream"


@pytest.mark.parametrize("target_host, token_kept", [("127.0.0.1", True), ("localhost", False)])
def test_redirects_never_carry_the_token_to_another_host(testing, no_proxy_env, h2_server, target_host,
                                                         token_kept):
    token = token_for(f"r-{target_host}-f-2")
    handle = testing.open_stream("h2", h2_server.base_url, token)
    try:
        assert read_frames(testing, handle, 2) == [b"\x00", b"\x01"]
    finally:
        testing.close_stream(handle)
    first, second = h2_server.requests()
    assert dict(first["headers"])["authorization"] == "Bearer " + token
    assert second["raw_path"] == "/relay/f-2/stream"
    assert dict(second["headers"]).get("authorization") == ("Bearer " + token if token_kept else None)


def test_redirects_stop_after_ten(testing, no_proxy_env, h1_server):
    with pytest.raises(RuntimeError) as failure:
        testing.open_stream("http/1.1", h1_server.base_url, token_for("loop"))
    assert str(failure.value) == "chunked stream closed: too many redirects"
    assert [r["raw_path"] for r in h1_server.requests()] == [stream_path("loop")] * 11


@pytest.mark.parametrize("variable", ["HTTPS_PROXY", "https_proxy", "ALL_PROXY"])
def test_a_real_proxy_carries_the_stream(testing, no_proxy_env, monkeypatch, h2_server, tinyproxy, variable):
    proxy = tinyproxy(h2_server.port)
    monkeypatch.setenv(variable, proxy.url)
    handle = testing.open_stream("h2", h2_server.base_url, token_for("f-3"))
    try:
        assert read_frames(testing, handle, 3) == [b"\x00", b"\x01", b"\x02"]
    finally:
        testing.close_stream(handle)
    assert proxy.connects() == [f"127.0.0.1:{h2_server.port}"]
    assert len(h2_server.requests()) == 1


def test_no_proxy_bypasses_the_proxy(testing, no_proxy_env, monkeypatch, h1_server, tinyproxy):
    proxy = tinyproxy(h1_server.port)
    monkeypatch.setenv("HTTPS_PROXY", proxy.url)
    monkeypatch.setenv("NO_PROXY", "example.invalid,127.0.0.1")
    handle = testing.open_stream("http/1.1", h1_server.base_url, token_for("f-1"))
    try:
        assert read_frames(testing, handle, 1) == [b"\x00"]
    finally:
        testing.close_stream(handle)
    assert proxy.connects() == []
    assert len(h1_server.requests()) == 1


def test_a_proxy_that_refuses_the_port_fails_the_fallback(testing, no_proxy_env, monkeypatch, h1_server,
                                                          tinyproxy):
    proxy = tinyproxy(h1_server.port + 1)  # CONNECT allowed elsewhere only
    monkeypatch.setenv("HTTPS_PROXY", proxy.url)
    with pytest.raises(RuntimeError, match="^chunked stream closed: "):
        testing.open_stream("http/1.1", h1_server.base_url, token_for("f-1"))
    assert h1_server.requests() == []


def test_only_the_test_hook_widens_trust(testing, no_proxy_env, monkeypatch, cert_files, h2_server):
    testing.clear_trusted_test_roots()
    monkeypatch.setenv("SSL_CERT_FILE", str(cert_files["ca"]))
    monkeypatch.setenv("SSL_CERT_DIR", str(cert_files["ca"].parent))
    monkeypatch.setenv("CURL_CA_BUNDLE", str(cert_files["ca"]))
    with pytest.raises(RuntimeError, match="certificate"):
        testing.open_stream("h2", h2_server.base_url, token_for("f-1"))
    assert h2_server.requests() == []


def test_closing_a_stream_stops_its_reader(testing, no_proxy_env, h2_server):
    handle = testing.open_stream("h2", h2_server.base_url, token_for("h-1"))
    assert read_frames(testing, handle, 1) == [b"\x00"]
    testing.close_stream(handle)
    # The server sees its client go: the next request is served normally.
    handle = testing.open_stream("h2", h2_server.base_url, token_for("f-1"))
    testing.close_stream(handle)
