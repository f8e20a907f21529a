#!/usr/bin/env python3
"""A TLS LDAP server on Python's ssl module that stops in the middle of a record.

It completes a real TLS handshake, answers every bind with success and answers the first
search with the header of an application-data record that claims 16 KiB, followed by only 100
octets; then it stays silent and drops whatever the client sends, until the client closes.
No directory server does that on demand.

    truncating_tls_server.py PORT CERT.pem KEY.pem

Connections are served one after another on 127.0.0.1:PORT until the process is stopped.
"""

import os
import socket
import ssl
import sys


class Peer:
    """One TLS connection driven through memory BIOs, so raw octets can go out beside it."""

    def __init__(self, ctx, conn):
        self.conn = conn
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.clear = b""

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.conn.sendall(data)

    def fill(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.incoming.write(data)

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                self.flush()
                return
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()

    def message(self):
        """The next whole LDAP message: (message id, protocol operation tag)."""
        while True:
            parsed = parse(self.clear)
            if parsed is not None:
                msgid, op, used = parsed
                self.clear = self.clear[used:]
                return msgid, op
            try:
                self.clear += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()

    def send(self, data):
        self.tls.write(data)
        self.flush()


def parse(data):
    """(id, op, length used) of the LDAPMessage at the start of data, or None while short."""
    if len(data) < 2:
        return None
    first = data[1]
    if first < 0x80:
        length, head = first, 2
    else:
        n = first & 0x7F
        if len(data) < 2 + n:
            return None
        length, head = int.from_bytes(data[2:2 + n], "big"), 2 + n
    if len(data) < head + length:
        return None
    body = data[head:head + length]
    idlen = body[1]
    msgid = int.from_bytes(body[2:2 + idlen], "big")
    return msgid, body[2 + idlen], head + length


def tlv(tag, contents):
    assert len(contents) < 128
    return bytes([tag, len(contents)]) + contents


def bind_response(msgid):
    result = tlv(0x0A, b"\x00") + tlv(0x04, b"") + tlv(0x04, b"")
    return tlv(0x30, tlv(0x02, bytes([msgid])) + tlv(0x61, result))


def serve(ctx, conn):
    peer = Peer(ctx, conn)
    peer.handshake()
    while True:
        msgid, op = peer.message()
        if op == 0x60:
            peer.send(bind_response(msgid))
        elif op == 0x63:
            conn.sendall(b"\x17\x03\x03\x40\x00" + os.urandom(100))
            while conn.recv(65536):
                pass
            return


def main():
    port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    print("listening", flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            serve(ctx, conn)
        except (EOFError, OSError, ssl.SSLError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
