#!/usr/bin/python3
"""The demo's mail server: SMTP over implicit TLS (aiosmtpd) on a free loopback port, with
one login, storing every mail it receives as a file.

Usage: demo_mail_server.py CERT KEY MAIL_DIR READY_FILE
The login is DEMO_MAIL_USER / DEMO_MAIL_PASSWORD from the environment. When it listens, the
server writes its port to READY_FILE; each received mail is stored as MAIL_DIR/NNNN.eml (as
received) and MAIL_DIR/NNNN.txt (its headers and decoded text), and announced on standard
output.
"""
import asyncio
import email
import email.policy
import logging
import os
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Store:
    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)

    def next_path(self):
        numbers = [int(n[:4]) for n in os.listdir(self.directory) if n[:4].isdigit()]
        return os.path.join(self.directory, "%04d.eml" % (max(numbers, default=0) + 1))

    async def handle_DATA(self, server, session, envelope):
        path = self.next_path()
        message = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        readable = "".join("%s: %s\n" % item for item in message.items())
        readable += "\n" + message.get_content()
        text_path = path[:-len(".eml")] + ".txt"
        with open(text_path, "w", encoding="utf-8") as out:
            out.write(readable)
        with open(path + ".tmp", "wb") as out:
            out.write(envelope.original_content)
        os.rename(path + ".tmp", path)
        print("Demo-Mailserver: Mail \"%s\" an %s empfangen, gespeichert in %s (lesbar: %s)"
              % (message["Subject"], ", ".join(envelope.rcpt_tos), path, text_path), flush=True)
        return "250 Message accepted"


def authenticator(user, password):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
              and auth_data.password.decode() == password)
        return AuthResult(success=ok, handled=False, auth_data=user if ok else None)
    return check


async def serve(cert, key, mail_dir, ready):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    store = Store(mail_dir)
    check = authenticator(os.environ["DEMO_MAIL_USER"], os.environ["DEMO_MAIL_PASSWORD"])
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(store, hostname="localhost", auth_required=True, auth_require_tls=False,
                     authenticator=check, loop=loop),
        "127.0.0.1", 0, ssl=context)
    with open(ready + ".tmp", "w") as out:
        out.write(str(server.sockets[0].getsockname()[1]))
    os.rename(ready + ".tmp", ready)
    await asyncio.Event().wait()


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    # TLS starts with the connection (implicit TLS), which aiosmtpd's warnings about AUTH
    # without STARTTLS do not know.
    warnings.filterwarnings("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    try:
        asyncio.run(serve(*sys.argv[1:]))
    except KeyboardInterrupt:
        pass
