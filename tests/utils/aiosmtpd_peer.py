#!/usr/bin/env python3
"""A real SMTP server as a peer for the mail sender's tests: aiosmtpd on 127.0.0.1 at an
ephemeral port, requiring STARTTLS and then AUTH (PLAIN or LOGIN) for one account.

Usage: aiosmtpd_peer.py CERT_FILE KEY_FILE USERNAME PASSWORD

Prints "port N" once listening, then one JSON line per accepted message with the
envelope, whether it came over TLS, the mechanism used, and the subject and body as the
standard library's MIME parser decodes them. Runs until killed.
"""
import asyncio
import base64
import email
import email.header
import email.policy
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

cert_file, key_file, username, password = sys.argv[1:5]


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == username.encode()
          and auth_data.password == password.encode())
    if ok:
        session.test_mechanism = mechanism
    return AuthResult(success=ok, handled=False)


class Handler:
    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        message = email.message_from_bytes(raw, policy=email.policy.compat32)
        subject = str(email.header.make_header(email.header.decode_header(message["Subject"])))
        body = message.get_payload(decode=True).decode(message.get_content_charset())
        print(json.dumps({
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": session.ssl is not None,
            "mechanism": getattr(session, "test_mechanism", ""),
            "from": message["From"],
            "to": message["To"],
            "subject": subject,
            "content_type": message["Content-Type"],
            "body": body,
            "raw": base64.b64encode(raw).decode(),
        }), flush=True)
        return "250 2.0.0 accepted"


async def main():
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert_file, key_file)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(Handler(), hostname="peer.test", tls_context=context, require_starttls=True,
                     auth_required=True, auth_require_tls=True, authenticator=authenticator),
        "127.0.0.1", 0)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
