#!/usr/bin/python3
"""A small HTTPS file server on 127.0.0.1 for the download tests, able to misbehave on request.

usage: https_server.py <cert.pem> <key.pem> <root folder> <rules.json> <requests.log>

Prints the port it listens on as the first line of standard output. Files are served from the
root folder by path. Before every request the rules file is read again: an object from a path
to a rule, each rule an object with
  "mode":  "normal"        ranges honoured: 206 with a matching Content-Range (the default)
           "ignore_range"  always 200 with the whole file
           "refuse_range"  416 whenever a Range header is sent
           "wrong_range"   206 whose Content-Range starts at byte 0 whatever was asked
           "status"        answer "status" (404, 503, ...) with a short body
           "redirect"      302 to "location"
  "no_length": true        no Content-Length; the end of the body is the closed connection
  "cut_after": N           send N bytes of the body, then close the connection
  "stall_after": N         send N bytes, then send nothing for "stall_seconds" (default 60)
  "pause_after": N         send N bytes, then wait until the file "gate" exists, then go on
  "chunk": N, "delay": s   send in pieces of N bytes with s seconds between them
  "body": text             serve this text instead of a file
  "endless": true          after the file, go on sending filler as if the body never ended
                           (use with "no_length"); the server itself stops after
                           "endless_bytes" (default 256 MiB) or "endless_seconds" (default 20)
Every request is appended to the log as one JSON line {"path", "range"}, and every body sent
as {"done": path, "sent": bytes}.
"""
import http.server
import json
import os
import socketserver
import ssl
import sys
import time

CERT, KEY, ROOT, RULES, LOG = sys.argv[1:6]


def rules():
    try:
        with open(RULES) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        rng = self.headers.get("Range")
        with open(LOG, "a") as log:
            log.write(json.dumps({"path": self.path, "range": rng}) + "\n")
        rule = rules().get(path, {})
        mode = rule.get("mode", "normal")
        if mode == "status":
            code = int(rule["status"])
            body = rule.get("body", "failure").encode()
            self.send_response(code)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", rule["location"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "body" in rule:
            data = rule["body"].encode()
        else:
            file = os.path.join(ROOT, path.lstrip("/"))
            if not os.path.isfile(file):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            data = None
            size = os.path.getsize(file)
        size = len(data) if data is not None else size
        start = 0
        status = 200
        content_range = None
        if rng and mode != "ignore_range":
            if mode == "refuse_range":
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            asked = int(rng.split("=")[1].split("-")[0])
            if mode == "wrong_range":
                status, content_range = 206, "bytes 0-%d/%d" % (size - 1, size)
            elif asked >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            else:
                start = asked
                status, content_range = 206, "bytes %d-%d/%d" % (start, size - 1, size)
        self.send_response(status)
        if content_range:
            self.send_header("Content-Range", content_range)
        if not rule.get("no_length"):
            self.send_header("Content-Length", str(size - start))
        self.end_headers()
        self.send_body(rule, data, path, start, size)

    def send_body(self, rule, data, path, start, size):
        chunk = int(rule.get("chunk", 1 << 20))
        delay = float(rule.get("delay", 0))
        cut = rule.get("cut_after")
        stall = rule.get("stall_after")
        pause = rule.get("pause_after")
        sent = 0
        f = None if data is not None else open(os.path.join(ROOT, path.lstrip("/")), "rb")
        try:
            if f:
                f.seek(start)
            pos = start
            while pos < size:
                limit = chunk
                for mark in (cut, stall, pause):
                    if mark is not None and sent < mark:
                        limit = min(limit, mark - sent)
                piece = data[pos:pos + limit] if data is not None else f.read(limit)
                if not piece:
                    break
                self.wfile.write(piece)
                self.wfile.flush()
                pos += len(piece)
                sent += len(piece)
                if cut is not None and sent >= cut:
                    self.close_now()
                    return
                if stall is not None and sent == stall:
                    time.sleep(float(rule.get("stall_seconds", 60)))
                if pause is not None and sent == pause:
                    while not os.path.exists(rule["gate"]):
                        time.sleep(0.02)
                if delay:
                    time.sleep(delay)
            if rule.get("endless"):
                filler = b"\xa5" * chunk
                cap = int(rule.get("endless_bytes", 256 << 20))
                deadline = time.monotonic() + float(rule.get("endless_seconds", 20))
                while sent < cap and time.monotonic() < deadline:
                    self.wfile.write(filler)
                    sent += len(filler)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        finally:
            if f:
                f.close()
            with open(LOG, "a") as log:
                log.write(json.dumps({"done": self.path, "sent": sent}) + "\n")

    def close_now(self):
        try:
            self.wfile.flush()
            self.connection.shutdown(2)
        except OSError:
            pass
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
