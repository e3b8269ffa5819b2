"""Relay URLs are read by the WHATWG URL rules, compared with an independent parser (ada-url):
host, port, path and query agree, and a URL fails where it fails."""
import itertools

import ada_url
import pytest

from _relay_http_testing import parse_url

HAND_PICKED = [
    # Trimming, tabs and line breaks, slashes after the scheme.
    "  ws://h/a  ", "\x00\x1fws://h/\x01", "\tw\ns://h\r/a\tb", "ws:\\\\h\\a\\b", "https:host", "https:///host",
    "wss:/\\/host/x", "ws:h:81", "WS://H/", "wSs://Relay.Example.COM:443/Tunnel",
    # User information.
    "ws://user:pass@h/", "ws://a@b@c:443/", "ws://@h/", "ws://user@/", "ws://h:80@x/", "ws://u:p@[::1]:1/",
    "ws://%40@h", "ws://a:b:c@h", "ws://u\\@h/",
    # IPv4 number forms.
    "ws://127.1/", "ws://0x7f.1:9/", "ws://2130706433/", "ws://0177.0.0.1/", "ws://0x7f000001/", "ws://127.0.1/",
    "ws://1.2.3.4./", "ws://256.0.0.1/", "ws://1.2.3.256/", "ws://4294967295/", "ws://4294967296/",
    "ws://0x100000000/", "ws://09.1/", "ws://1.2.3.4.5/", "ws://foo.1/", "ws://1.2.3.0x/", "ws://0x/", "ws://1..2/",
    "ws://0x7F.0X1/", "ws://00000000000000000001/", "ws://0xffffffffffffffffffff/", "ws://1.0x/", "ws://1.2.3.08/",
    "ws://1.2.3.4.foo/", "ws://foo.0x1g/", "ws://.1/", "ws://1.2.3.4../", "ws://999999999999999999999999/",
    # IPv6.
    "ws://[::]/", "ws://[::1]:8443/x", "ws://[1:0:0:2::3]/", "ws://[0:0:1:0:0:0:0:0]/", "ws://[1:2:3:4:5:6:7:8]/",
    "ws://[1:2:3:4:5:6:7:8:9]/", "ws://[::1.2.3.4]/", "ws://[::01.2.3.4]/", "ws://[1::2::3]/", "ws://[:1]/",
    "ws://[1:]/", "ws://[::ffff:192.168.0.1]/", "ws://[FFFF::]/", "ws://[::1/", "ws://::1]/", "ws://[1:0:0:1:0:0:0:1]/",
    "ws://[0:0:0:0:1:0:0:0]/", "ws://[::1.2.3]/", "ws://[::1.2.3.4.5]/", "ws://[::256.1.1.1]/",
    "ws://[1:2:3:4:5:6:1.2.3.4]/", "ws://[1:2:3:4:5:6:7:1.2.3.4]/", "ws://[12345::]/", "ws://[::1]x/", "ws://[g::]/",
    "ws://[::1]:/", "wss://[::1]:443/",
    # Forbidden host code points and percent-encoded hosts.
    "ws://a<b/", "ws://a>b/", "ws://a^b/", "ws://a|b/", "ws://a%b/", "ws://a b/", "ws://a%00b/", "ws://a%20b/",
    "ws://a%2fb/", "ws://%41%42.com/", "ws://%ef%bc%a1.com/", "ws://%zz/", "ws://a%7Fb/", "ws://a\x7fb/", "ws://a%/",
    "ws://a%25b/", "ws://a_b/", "ws://-a-/", "ws://a..b/", "ws://./", "ws://../", "ws://a.b./", "ws://h%3a1/",
    # Internationalised names.
    "wss://Bücher.de/x", "ws://ÉXAMPLE.com/", "ws://日本.jp/", "ws://ß.de/", "ws://ＡＢ.com/", "ws://a\u200db/",
    "ws://xn--bcher-kva.de/", "ws://XN--BCHER-KVA.de/", "ws://a\u3002b/", "ws://☃.net/", "ws://ü.ü/",
    "ws://xn--ls8h/", "ws://\u0661\u0662.com/", "ws://a\u00adb/", "ws://\ufffd/", "ws://%ff/",
    "ws://%c3%bc/", "ws://\u05d0\u05d1/", "ws://a.\u05d0/", "ws://\u05d01/", "ws://1\u05d0/",
    "ws://\uff03/", "ws://\uff0f/", "ws://a.\u0301b/", "ws://Ⅻ.com/",
    # Capital sharp s (U+1E9E): small sharp s by Unicode 15.1's mapping, alone, inside labels, in
    # mixed case, repeated, percent-encoded, beside other names and a joiner.
    "wss://ẞ.example/", "ws://STRAẞE.de/", "ws://Straẞe.De/", "ws://aẞb.ẞ.com/", "ws://ẞẞ/", "ws://ßẞ.de/",
    "ws://%E1%BA%9E.example/", "ws://%e1%ba%9eX/", "ws://a.ẞ./", "ws://ẞ.xn--bcher-kva.de/", "ws://ẞ\u200d/",
    # Ports.
    "ws://h:0/", "ws://h:65535/", "ws://h:65536/", "ws://h:80/", "ws://h:443/", "wss://h:443/", "wss://h:80/",
    "ftp://h:21/", "http://h:80/", "https://h:443/", "ws://h:/", "ws://h:00080/", "ws://h:8a/", "ws://h:-1/",
    "ws://h:1:2/", "ws://:80/", "ws://h: 1/", "ws://h:99999999999999999999/",
    # Paths.
    "ws://h/a b", "ws://h/a|b", "ws://h/ü", "ws://h/a/./b", "ws://h/a/../b", "ws://h/a/%2e/b", "ws://h/a/%2E%2e/b",
    "ws://h/..", "ws://h/a/..", "ws://h/a/.", "ws://h/./", "ws://h/.%2e/", "ws://h/{x}", "ws://h/`^", "ws://h/\"<>",
    "ws://h/%zz", "ws://h/%41", "ws://h/a\x00b", "ws://h/\x7f", "ws://h/a\\..\\b", "ws://h//", "ws://h/a//b/../c",
    "ws://h/%2e%2E/x", "ws://h/..a/", "ws://h/[]@:;=", "ws://h/'!$&()*+,", "ws://h/~_-.",
    # Queries and fragments.
    "ws://h/?a b", "ws://h/?'", "ws://h/?\"<>", "ws://h/?ü", "ws://h/?a?b", "ws://h/?", "ws://h?", "ws://h/?%",
    "ws://h/?{}|^`", "ws://h/#f?q", "ws://h?q#f", "ws://h#", "ws://h/p?\\", "ws://h/?\x01",
    # Other schemes and what is no URL at all.
    "foo://h/p", "foo://H:1/p?q 'x", "foo:/p", "foo:p", "foo://", "foo://h\\p", "foo:p q?a b", "foo://a b/",
    "foo://h:99999/", "foo://[::1]/", "foo://%41/", "foo:///x", "foo:/.//x", "foo://u@/", "foo://:1/",
    "foo:a  ?x", "foo:a b #x", "f: ?",
    "1ws://h", "ws//h", "://h", "ws:", "ws:/", "ws://", "", "   ", "relay.example", "127.0.0.1:8080",
    "a b://h", "ws+x://h/", "w.s-1://h/",
]

SCHEMES = ["ws://", "wss://", "https:", "ws:\\\\", "WSS:///", "http://"]
HOSTS = ["relay.example", "127.1", "0x7f.0.0.1", "[::1]", "[0:0::1:0]", "Bücher.de", "a%2Eb", "xn--nxasmq6b",
         "10.0.0.256", "bad^host", "u:p@h", "1.2.3"]
PORTS = ["", ":80", ":443", ":8443", ":70000"]
PATHS = ["", "/", "/a b", "/x/../y", "/%2e./z", "/ü|^", "\\w\\.\\v", "/tunnel/"]
QUERIES = ["", "?", "?a=b c", "?'\"", "?ü#frag", "#only"]


def generated():
    for scheme, host, port in itertools.product(SCHEMES, HOSTS, PORTS):
        yield f"{scheme}{host}{port}/t"
    for scheme, path, query in itertools.product(["ws://h", "wss://h:1", "foo://h"], PATHS, QUERIES):
        yield f"{scheme}{path}{query}"


def as_ada_reads(text):
    """(host, port, path, search) as the independent parser gives them, or None on failure."""
    try:
        url = ada_url.URL(text)
    except ValueError:
        return None
    return url.hostname, url.port, url.pathname, url.search


def as_we_read(text):
    parsed = parse_url(text)
    if parsed is None:
        return None
    _, host, port, path, query = parsed
    return host or "", "" if port is None else str(port), path, f"?{query}" if query else ""


@pytest.mark.parametrize("table", [HAND_PICKED, list(generated())], ids=["hand-picked", "generated"])
def test_urls_read_as_the_independent_parser_reads_them(table):
    assert len(table) > 150
    mismatches = [(text, as_we_read(text), as_ada_reads(text)) for text in table
                  if as_we_read(text) != as_ada_reads(text)]
    assert mismatches == []


# Where this version of the independent parser is more lenient than the standard's UTS #46
# processing: labels whose Punycode is empty, incomplete ("zz") or decodes to a control character
# (U+0080) or to a character that the mapping replaces (capital sharp s, "kkg"); and, in a name
# that holds a right-to-left label, a label that starts with a digit, which the bidi rule
# (RFC 5893) refuses.
REFUSED_BY_THE_STANDARD = ["ws://xn--/", "ws://xn--zz/", "ws://xn--a.com/", "ws://a.xn--zz.b/", "ws://2.\u05d0/",
                           "ws://0\u00e0.\u05d0/", "ws://xn--kkg/"]


# Hosts with capital sharp s as the oracle and the standard since Unicode 15.1 read them (older
# tables map it to "ss", another host).
CAPITAL_SHARP_S_HOSTS = [
    ("wss://ẞ.example/", "xn--zca.example"),
    ("ws://STRAẞE.de/", "xn--strae-oqa.de"),
    ("ws://Straẞe.De/", "xn--strae-oqa.de"),
    ("ws://aẞb.ẞ.com/", "xn--ab-gia.xn--zca.com"),
    ("ws://ẞẞ/", "xn--zcaa"),
    ("ws://%E1%BA%9E.example/", "xn--zca.example"),
]


@pytest.mark.parametrize("text, host", CAPITAL_SHARP_S_HOSTS)
def test_capital_sharp_s_maps_to_small_sharp_s(text, host):
    assert as_ada_reads(text)[0] == host
    assert parse_url(text)[1] == host


def test_names_that_uts46_refuses_are_refused():
    assert [parse_url(text) for text in REFUSED_BY_THE_STANDARD] == [None] * len(REFUSED_BY_THE_STANDARD)


def test_the_request_target_keeps_an_empty_query():
    # ada's search reads "" for both; the target still carries the '?'.
    assert parse_url("ws://h/p?")[3:] == ("/p", "")
    assert parse_url("ws://h/p")[3:] == ("/p", None)
    assert parse_url("WSS://H:443/")[:3] == ("wss", "h", None)


def test_file_urls_are_not_relay_urls():
    assert parse_url("file://host/x") is None
