#!/usr/bin/python3
"""Test SMTP submission server on aiosmtpd (Debian python3-aiosmtpd; run with /usr/bin/python3).

Two listeners: one where STARTTLS is required before anything else, AUTH included, and one
with implicit TLS. Accepts the configured users (PLAIN and LOGIN), refuses on request, and
stores each accepted message as NNNNNN.eml (the bytes after DATA, dot-stuffing removed) plus
NNNNNN.json (the envelope) in the output folder; the .json appears last, atomically.
Authentication attempts go to auth.jsonl. Prints "READY <starttls-port> <tls-port>" when both
listen.

Usage: smtp_server.py CONFIG.json
  {"dir": ..., "cert": ..., "key": ..., "starttls_port": 587, "tls_port": 465,
   "users": {"alice": "alicepw"}, "require_auth": true, "reject_rcpt_550": ["bad"],
   "reject_rcpt_451": ["later"], "noop_502": false, "data_delay_ms": 0, "quit_delay_ms": 0,
   "size_limit": 0}
A size_limit of 0 keeps aiosmtpd's own (32 MiB); it is announced as "SIZE n" either way.
A port of 0 picks a free one on 127.0.0.1; fixed ports listen on 127.0.0.1 and ::1.
"""
import asyncio
import json
import logging
import os
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Store:
    """Numbers and writes deliveries; both listeners' threads share it."""

    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        # A restarted server goes on numbering after what an earlier run stored.
        self.count = len([n for n in os.listdir(folder) if n.endswith(".json")])

    def _write(self, name, data):
        tmp = os.path.join(self.folder, "." + name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, os.path.join(self.folder, name))

    def deliver(self, meta, content):
        with self.lock:
            self.count += 1
            base = "%06d" % self.count
            self._write(base + ".eml", content)
            self._write(base + ".json", json.dumps(meta).encode())

    def note_quit(self):
        with self.lock:
            self.quits = getattr(self, "quits", 0) + 1
            open(os.path.join(self.folder, "quit-%d" % self.quits), "w").close()

    def auth_attempt(self, record):
        with self.lock:
            with open(os.path.join(self.folder, "auth.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")


class Handler:
    def __init__(self, config, store, port, implicit_tls):
        self.config = config
        self.store = store
        self.port = port
        self.implicit_tls = implicit_tls

    def tls(self, session):
        return self.implicit_tls or session.ssl is not None

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        for prefix in self.config.get("reject_rcpt_550", []):
            if address.startswith(prefix):
                return "550 5.1.1 Mailbox unavailable"
        for prefix in self.config.get("reject_rcpt_451", []):
            if address.startswith(prefix):
                return "451 4.3.0 Try again later"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_NOOP(self, server, session, envelope, arg):
        if self.config.get("noop_502"):
            return "502 5.5.1 Command not implemented"
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        user = session.auth_data if isinstance(session.auth_data, str) else None
        meta = {
            "port": self.port,
            "tls": self.tls(session),
            "auth_user": user,
            "helo": session.host_name,
            # The null reverse path "<>" as an empty string.
            "mail_from": "" if envelope.mail_from == "<>" else envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_to": envelope.rcpt_tos,
        }
        self.store.deliver(meta, envelope.original_content)
        # Stored but not yet answered: lets a test stop the client in between.
        delay = self.config.get("data_delay_ms", 0)
        if delay:
            await asyncio.sleep(delay / 1000.0)
        return "250 2.0.0 OK queued"

    async def handle_QUIT(self, server, session, envelope):
        # Holds the goodbye back, noting it (quit-N) so a test can act meanwhile.
        delay = self.config.get("quit_delay_ms", 0)
        if delay:
            self.store.note_quit()
            await asyncio.sleep(delay / 1000.0)
        return "221 Bye"

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        ok = False
        user = None
        if isinstance(auth_data, LoginPassword):
            user = auth_data.login.decode("utf-8", "replace")
            password = auth_data.password.decode("utf-8", "replace")
            ok = self.config.get("users", {}).get(user) == password
        self.store.auth_attempt({"port": self.port, "tls": self.tls(session),
                                 "mechanism": mechanism, "user": user, "ok": ok})
        if ok:
            return AuthResult(success=True, auth_data=user)
        return AuthResult(success=False, handled=False)


class TestController(Controller):
    """Listens on 127.0.0.1 and ::1 at a fixed port, or on a free port of 127.0.0.1."""

    def __init__(self, handler, port, **kwargs):
        self.sock = None
        if port == 0:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.bind(("127.0.0.1", 0))
            port = self.sock.getsockname()[1]
        handler.port = port
        super().__init__(handler, hostname="127.0.0.1", port=port, **kwargs)

    def _create_server(self):
        if self.sock is not None:
            return self.loop.create_server(self._factory_invoker, sock=self.sock,
                                           ssl=self.ssl_context)
        return self.loop.create_server(self._factory_invoker, host=["127.0.0.1", "::1"],
                                       port=self.port, ssl=self.ssl_context, reuse_address=True)


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(config["cert"], config["key"])
    store = Store(config["dir"])
    require_auth = config.get("require_auth", True)
    limits = {}
    if config.get("size_limit"):
        limits["data_size_limit"] = config["size_limit"]

    starttls = Handler(config, store, config.get("starttls_port", 587), False)
    starttls_controller = TestController(
        starttls, starttls.port, tls_context=context, require_starttls=True,
        auth_require_tls=True, auth_required=require_auth,
        authenticator=starttls.authenticator, server_hostname="smtp.example.test", **limits)
    # aiosmtpd does not count implicit TLS as TLS for auth_require_tls.
    implicit = Handler(config, store, config.get("tls_port", 465), True)
    implicit_controller = TestController(
        implicit, implicit.port, ssl_context=context, auth_require_tls=False,
        auth_required=require_auth, authenticator=implicit.authenticator,
        server_hostname="smtp.example.test", **limits)

    starttls_controller.start()
    implicit_controller.start()
    print("READY %d %d" % (starttls.port, implicit.port), flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.5):
        pass
    starttls_controller.stop()
    implicit_controller.stop()


if __name__ == "__main__":
    main()
