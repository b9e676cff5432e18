#!/usr/bin/python3
"""SMTP test server: implicit TLS with AUTH, recording what it sees.

Usage: smtp_test_server.py CERT KEY RECORD_FILE READY_FILE

Listens on two loopback ports chosen by the system:
  port         SMTP over implicit TLS (aiosmtpd); AUTH PLAIN/LOGIN with the single user
               USER / PASSWORD below, required before MAIL.
  silent_port  completes the TLS handshake and then never says a word.
When both listen, writes {"port": N, "silent_port": M} to READY_FILE (atomically).

Behaviour chosen by the client's addresses, so one server serves every case:
  a sender whose local part is "refuse"           MAIL is refused (550)
  a recipient whose local part is "refuse"        RCPT is refused (550)
  a recipient whose local part is "refuse-data"   DATA is refused after the message (554)
  any other password than PASSWORD                AUTH is refused (535)

Every event is appended to RECORD_FILE as one JSON object per line, written before the
server answers, with "session" (a number per connection) and "event": CONNECT, EHLO,
AUTH (mechanism and login only, never the password), MAIL, RCPT, DATA (envelope, raw
message and its parsed headers and decoded body, and "strict": the Date, Message-ID and
To as the email package reads them under its strict policy, or the defect it raised),
QUIT, CLOSE.
"""
import asyncio
import email
import email.header
import email.policy
import itertools
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

USER = "backup@example.test"
PASSWORD = "s3cret-Pässwort"

_sessions = itertools.count(1)


class Recorder:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")

    def write(self, session_id, event, **fields):
        fields.update(session=session_id, event=event)
        self._file.write(json.dumps(fields, ensure_ascii=False) + "\n")
        self._file.flush()


def local_part(address):
    return address.split("@", 1)[0]


def strict_reading(raw):
    """The message read as a standards-minded client reads it: email's strict policy raises on
    the first defect of the message or of any header. Gives the parsed Date (ISO 8601), the
    Message-ID and the To addresses, or the error."""
    try:
        message = email.message_from_bytes(raw, policy=email.policy.strict)
        headers = {name: message[name] for name in message.keys()}
        for name, value in headers.items():
            if value.defects:
                raise ValueError(f"{name}: {value.defects}")
        if message.defects:
            raise ValueError(f"message: {message.defects}")
        date = message["Date"]
        to = message["To"]
        return {
            "date": date.datetime.isoformat() if date is not None else None,
            "message_id": str(message["Message-ID"]) if message["Message-ID"] else None,
            "to": [a.addr_spec for a in to.addresses] if to is not None else None,
            "error": None,
        }
    except Exception as error:  # any defect, the kind does not matter to the tests
        return {"error": f"{type(error).__name__}: {error}"}


def parse_message(raw):
    message = email.message_from_bytes(raw, policy=email.policy.compat32)
    subject = message.get("Subject")
    decoded_subject = None
    if subject is not None:
        decoded_subject = str(email.header.make_header(email.header.decode_header(subject)))
    payload = message.get_payload(decode=True)
    charset = message.get_content_charset()
    return {
        "header_names": list(message.keys()),
        "headers": {k: v for k, v in message.items()},
        "subject": decoded_subject,
        "content_type": message.get_content_type(),
        "charset": charset,
        "body": payload.decode(charset or "ascii") if payload is not None else None,
        "raw": raw.decode("ascii", "backslashreplace"),
        "strict": strict_reading(raw),
    }


class Handler:
    def __init__(self, recorder):
        self.rec = recorder

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self.rec.write(session.test_id, "EHLO", hostname=hostname)
        session.host_name = hostname
        return responses

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.rec.write(session.test_id, "MAIL", address=address)
        if local_part(address) == "refuse":
            return "550 5.7.1 Sender refused"
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        self.rec.write(session.test_id, "RCPT", address=address)
        if local_part(address) == "refuse":
            return "550 5.1.1 Recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        fields = parse_message(envelope.original_content)
        self.rec.write(session.test_id, "DATA", mail_from=envelope.mail_from,
                       rcpt_tos=envelope.rcpt_tos, login=session.auth_data, **fields)
        if any(local_part(a) == "refuse-data" for a in envelope.rcpt_tos):
            return "554 5.6.0 Message refused"
        return "250 Message accepted"

    async def handle_QUIT(self, server, session, envelope):
        self.rec.write(session.test_id, "QUIT")
        return "221 Bye"


class RecordingSMTP(SMTP):
    def __init__(self, recorder, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.rec = recorder

    def _create_session(self):
        session = super()._create_session()
        session.test_id = next(_sessions)
        self.rec.write(session.test_id, "CONNECT")
        return session

    def connection_lost(self, error):
        self.rec.write(self.session.test_id, "CLOSE")
        super().connection_lost(error)


def make_authenticator(recorder):
    def authenticate(server, session, envelope, mechanism, auth_data):
        login = None
        ok = False
        if isinstance(auth_data, LoginPassword):
            login = auth_data.login.decode("utf-8", "replace")
            ok = login == USER and auth_data.password == PASSWORD.encode("utf-8")
        recorder.write(session.test_id, "AUTH", mechanism=mechanism, login=login, ok=ok)
        return AuthResult(success=ok, handled=False, auth_data=login)
    return authenticate


class Silent(asyncio.Protocol):
    """Accepts the connection (and the TLS handshake), then never answers."""

    def __init__(self, recorder):
        self.rec = recorder
        self.test_id = next(_sessions)

    def connection_made(self, transport):
        self.transport = transport
        self.rec.write(self.test_id, "CONNECT", silent=True)

    def connection_lost(self, error):
        self.rec.write(self.test_id, "CLOSE", silent=True)


async def serve(cert, key, record_path, ready_path):
    recorder = Recorder(record_path)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    loop = asyncio.get_running_loop()
    handler = Handler(recorder)
    authenticator = make_authenticator(recorder)

    def smtp_factory():
        return RecordingSMTP(recorder, handler, hostname="mail.test", auth_required=True,
                             auth_require_tls=False, authenticator=authenticator,
                             timeout=60, loop=loop)

    smtp_server = await loop.create_server(smtp_factory, "127.0.0.1", 0, ssl=context)
    silent_server = await loop.create_server(lambda: Silent(recorder), "127.0.0.1", 0,
                                             ssl=context)
    ports = {"port": smtp_server.sockets[0].getsockname()[1],
             "silent_port": silent_server.sockets[0].getsockname()[1]}
    with open(ready_path + ".tmp", "w", encoding="utf-8") as ready:
        json.dump(ports, ready)
    os.rename(ready_path + ".tmp", ready_path)
    await asyncio.Event().wait()


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    asyncio.run(serve(*sys.argv[1:]))


if __name__ == "__main__":
    main()
