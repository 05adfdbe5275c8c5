"""A release download site for the upgrade tests and benchmark.

Serves a folder over HTTPS (or plain HTTP without --cert), like a static web
server: the query string is ignored, so "version.php?format=json" is the file
"version.php". Paths named in the routes file (JSON, read at every request)
get a fixed answer instead: {"/dl/x": {"status": 302, "location": "https://..."}}
or {"/dl/x": {"status": 503}}; {"stall": true} sends 200, a first piece of
a long body, and then nothing more for a minute. Every request line is appended to the log.
The ready file is written once the port listens; it holds the port (the
one the system chose for --port 0).

usage: upgrade_site.py --root DIR --port N --log FILE --ready FILE
                       [--routes FILE] [--cert PEM --key PEM]
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--routes", default="")
    p.add_argument("--cert", default="")
    p.add_argument("--key", default="")
    a = p.parse_args()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=a.root, **kwargs)

        def do_GET(self):
            with open(a.log, "a") as log:
                log.write(self.command + " " + self.path + "\n")
            routes = {}
            if a.routes and os.path.exists(a.routes):
                with open(a.routes) as f:
                    routes = json.load(f)
            route = routes.get(self.path.split("?", 1)[0])
            if route is None:
                return super().do_GET()
            if route.get("stall"):
                self.send_response(200)
                self.send_header("Content-Length", str(1 << 30))
                self.end_headers()
                self.wfile.write(b"\0" * 65536)
                self.wfile.flush()
                time.sleep(60)
                return
            self.send_response(route["status"])
            if "location" in route:
                self.send_header("Location", route["location"])
            body = route.get("body", "").encode()
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(a.ready + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(a.ready + ".tmp", a.ready)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
