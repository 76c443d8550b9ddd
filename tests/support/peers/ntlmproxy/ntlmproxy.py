#!/usr/bin/python3
# An HTTP CONNECT proxy that authenticates with NTLM, checking the NTLMv2
# response with impacket's independent NTLM code. Only targets on 127.0.0.1
# are reached.
#
#   ntlmproxy.py USER PASSWORD DOMAIN
#     Prints "LISTEN 127.0.0.1:port". A CONNECT without credentials, or with
#     a wrong user or password, is answered 407; a right one 200, then bytes
#     are relayed both ways.
import base64
import os
import socket
import sys
import threading
import time

from impacket import ntlm

USER, PASSWORD, DOMAIN = sys.argv[1], sys.argv[2], sys.argv[3]


def read_head(sock, buf):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(4096)
        if not chunk:
            return None, b""
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        fields[k.strip().lower()] = v.strip()
    return (lines[0], fields), rest


def refuse(sock, challenge=None):
    body = b"proxy authentication required\n"
    head = "HTTP/1.1 407 Proxy Authentication Required\r\n"
    head += "Proxy-Authenticate: Negotiate" + ((" " + challenge) if challenge else "") + "\r\n"
    head += "Content-Length: %d\r\n\r\n" % len(body)
    sock.sendall(head.encode() + body)


def make_challenge(server_challenge):
    ch = ntlm.NTLMAuthChallenge()
    ch["flags"] = (ntlm.NTLMSSP_NEGOTIATE_UNICODE | ntlm.NTLMSSP_NEGOTIATE_NTLM |
                   ntlm.NTLMSSP_REQUEST_TARGET | ntlm.NTLMSSP_NEGOTIATE_TARGET_INFO |
                   ntlm.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | ntlm.NTLMSSP_TARGET_TYPE_DOMAIN)
    ch["challenge"] = server_challenge
    ch["domain_name"] = DOMAIN.encode("utf-16le")
    ch["Version"] = b""  # no version field: NEGOTIATE_VERSION is not set
    av = ntlm.AV_PAIRS()
    av[ntlm.NTLMSSP_AV_DOMAINNAME] = DOMAIN.encode("utf-16le")
    av[ntlm.NTLMSSP_AV_HOSTNAME] = "PROXY".encode("utf-16le")
    filetime = int(time.time() * 10000000) + 116444736000000000
    av[ntlm.NTLMSSP_AV_TIME] = filetime.to_bytes(8, "little")
    info = av.getData()
    ch["TargetInfoFields"] = info
    ch["TargetInfoFields_len"] = len(info)
    ch["TargetInfoFields_max_len"] = len(info)
    ch["TargetInfoFields_offset"] = 40 + len(ch["domain_name"])
    return ch.getData()


def check_v2(server_challenge, msg):
    resp = ntlm.NTLMAuthChallengeResponse()
    resp.fromString(msg)
    user = resp["user_name"].decode("utf-16le")
    domain = resp["domain_name"].decode("utf-16le")
    nt = resp["ntlm"]
    if user.upper() != USER.upper() or domain.upper() != DOMAIN.upper() or len(nt) <= 24:
        return False
    key = ntlm.NTOWFv2(user, PASSWORD, domain)
    proof, blob = nt[:16], nt[16:]
    return ntlm.hmac_md5(key, server_challenge + blob) == proof


def relay(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client):
    try:
        serve_one(client)
    finally:
        client.close()


def serve_one(client):
    buf = b""
    challenge = None
    while True:
        parsed, buf = read_head(client, buf)
        if parsed is None:
            return
        (line, fields) = parsed
        method, target, _ = line.split(" ", 2)
        auth = fields.get("proxy-authorization", "")
        if method != "CONNECT" or fields.get("user-agent") != "Mozilla/5.0" or not auth.startswith("Negotiate "):
            refuse(client)
            continue
        token = base64.b64decode(auth[len("Negotiate "):])
        kind = int.from_bytes(token[8:12], "little") if token.startswith(b"NTLMSSP\0") else 0
        if kind == 1:
            challenge = os.urandom(8)
            refuse(client, base64.b64encode(make_challenge(challenge)).decode())
            continue
        if kind == 3 and challenge is not None and check_v2(challenge, token):
            host, _, port = target.rpartition(":")
            if host != "127.0.0.1":
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                continue
            upstream = socket.create_connection((host, int(port)))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if buf:
                upstream.sendall(buf)
            threading.Thread(target=relay, args=(upstream, client), daemon=True).start()
            relay(client, upstream)
            return
        refuse(client)


def main():
    ln = socket.socket()
    ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ln.bind(("127.0.0.1", 0))
    ln.listen(16)
    print("LISTEN 127.0.0.1:%d" % ln.getsockname()[1], flush=True)
    while True:
        c, _ = ln.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


main()
