#!/usr/bin/env python3
"""The headless client for Windows under Wine against the stand-in site.

  headless_wine.py BUILD_WINDOWS DEVSITE NODE_XRAY

Runs telmir-headless.exe (with the carried cores) through its JSON lines:
sign-in refused and accepted with a non-ASCII e-mail, the session restored
by a second run, and a proxy-mode Connect whose real xray.exe carries an
HTTP request through 127.0.0.1:1081 to the site's node, which connects
onward from 127.0.0.2: the target sees that address only when the request
went through the node. Then Disconnect gives the proxy setting back. Then
a second client refused beside the first, the saved session forgotten on a
refused token and on Logout, and the site's refusals and absence.
Needs the ports 1080 and 1081 (run it in a network namespace of its own).
"""
import glob
import http.server
import json
import os
import queue
import socket
import subprocess
import sys
import threading
import time
import urllib.request

build, devsite, node_xray = sys.argv[1:4]
failures = []
passed = 0


def check(name, condition, detail=""):
    global passed
    if condition:
        passed += 1
        print(f"[       OK ] {name}")
    else:
        failures.append(name)
        print(f"[  FAILED  ] {name} {detail}")


class Headless:
    """One run of telmir-headless.exe; requests in, answers by id."""

    def __init__(self, url):
        env = dict(os.environ, TELMIR_SITE_URL=url)
        self.proc = subprocess.Popen(
            ["wine", os.path.join(build, "telmir-headless.exe")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.answers = queue.Queue()
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._log, daemon=True).start()
        self.next = 0

    def _read(self):
        for line in self.proc.stdout:
            self.answers.put(json.loads(line))

    def _log(self):
        for line in self.proc.stderr:
            self.log.append(line.decode("utf-8", "replace").rstrip("\r\n"))

    def call(self, name, *args, timeout=60):
        self.next += 1
        request = {"id": self.next, "call": name, "args": list(args)}
        self.proc.stdin.write((json.dumps(request, ensure_ascii=False) + "\n").encode())
        self.proc.stdin.flush()
        answer = self.answers.get(timeout=timeout)
        assert answer["id"] == self.next, answer
        return answer

    def close(self, timeout=60):
        self.proc.stdin.close()
        return self.proc.wait(timeout=timeout)


def reg_value(name):
    out = subprocess.run(
        ["wine", "reg", "query",
         r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings", "/v", name],
        capture_output=True, text=True, errors="replace").stdout
    for line in out.splitlines():
        parts = line.split()
        if parts and parts[0] == name:
            return " ".join(parts[2:])
    return None


class Target(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        Target.seen.append(self.client_address[0])
        body = b"through the node\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def session_file():
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    found = glob.glob(os.path.join(users, "*", "AppData", "Roaming", "TELMIR", "session.json"))
    return found[0] if found else None


def script(url, endpoint, status, body="{}"):
    request = urllib.request.Request(
        url + "/__control/script",
        data=json.dumps({"endpoint": endpoint, "status": status, "body": body}).encode(),
        headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request, timeout=10).read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sessions_and_refusals(url, email, password):
    """The instance lock, the saved session's end, and the site's refusals."""
    first = Headless(url)
    a = first.call("Account")
    check("the session is there before the lock is tried", a["ok"] and a["result"]["logged_in"], a)
    second = Headless(url)
    rc = second.proc.wait(timeout=60)
    time.sleep(0.2)
    check("a second client beside the first is refused and ends 1",
          rc == 1 and "telmir-headless: another TELMIR client is running" in second.log,
          (rc, second.log))
    # The site refuses the saved token: the session is forgotten, file and all.
    script(url, "connection", 401, '{"error":"unauthorized"}')
    a = first.call("Account")
    check("Account with a refused token forgets the session",
          a["ok"] and a["result"] == {"logged_in": False, "active": False}
          and session_file() is None, (a, session_file()))
    check("the first client ends 0", first.close() == 0)

    client = Headless(url)
    a = client.call("Account")
    check("a run after a forgotten session starts signed out",
          a["ok"] and a["result"] == {"logged_in": False, "active": False}, a)
    a = client.call("Connect")
    check("Connect signed out is refused",
          not a["ok"] and a["error"] == "нужно войти в аккаунт", a)
    a = client.call("Login", email, password)
    check("Login again saves the session", a["ok"] and session_file() is not None, a)
    script(url, "connection", 503)
    a = client.call("Connect")
    check("Connect while the service is down for maintenance",
          not a["ok"] and a["error"] == "сервис временно недоступен", a)
    a = client.call("Status")
    check("Status after a refused Connect",
          a["ok"] and a["result"].get("connected") is False
          and "server_host" not in a["result"] and "active_node" not in a["result"], a)
    script(url, "connection", 401)
    a = client.call("Connect")
    check("Connect with an expired token signs out",
          not a["ok"] and a["error"] == "сессия истекла — войдите снова"
          and session_file() is None, (a, session_file()))
    a = client.call("Login", email, password)
    check("and Login after it", a["ok"], a)
    a = client.call("Logout")
    b = client.call("Account")
    check("Logout wipes the session",
          a["ok"] and session_file() is None
          and b["ok"] and b["result"] == {"logged_in": False, "active": False}, (a, b))
    check("the client ends 0 after Logout", client.close() == 0)
    again = Headless(url)
    a = again.call("Account")
    check("the next run has no session", a["ok"] and not a["result"]["logged_in"], a)
    again.close()

    down = Headless(f"http://127.0.0.1:{free_port()}")
    a = down.call("Login", email, password)
    check("Login with the site down names the reason",
          not a["ok"] and a["error"] == "сайт недоступен: "
          "A connection with the server could not be established", a)
    a = down.call("Account")
    check("and leaves no session", a["ok"] and not a["result"]["logged_in"], a)
    down.close()


def main():
    email, password = "пользователь@telmir.example", "пароль"
    site_out = open(os.path.join(os.environ["TELMIR_WINE_WORK"], "devsite.out"), "w+")
    site = subprocess.Popen(
        [devsite, "--port", "0", "--account", f"{email}:{password}", "--node", node_xray,
         "--node-send-through", "127.0.0.2"],
        stdout=site_out, stderr=subprocess.STDOUT)
    try:
        url = ""
        for _ in range(300):
            site_out.seek(0)
            first = site_out.readline()
            if first.startswith("listening on "):
                url = first[len("listening on "):].strip()
                break
            time.sleep(0.05)
        assert url, "the stand-in site did not start"

        target = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Target)
        threading.Thread(target=target.serve_forever, daemon=True).start()

        client = Headless(url)
        a = client.call("Login", email, "wrong")
        # The site's own message of a refusal is shown as it is.
        check("Login with a wrong password is refused",
              not a["ok"] and a["error"] == "Неверный логин или пароль", a)
        a = client.call("Login", email, password)
        check("Login with a non-ASCII e-mail", a["ok"] and a["result"].get("email") == email, a)
        a = client.call("SetMode", "proxy")
        check("SetMode proxy", a["ok"], a)
        started = time.monotonic()
        a = client.call("Connect", timeout=120)
        print(f"    (first Connect, writing out xray.exe: {time.monotonic() - started:.1f} s)")
        time.sleep(1)
        udp_refused = any("wsaioctl: winapi error #10045" in line for line in client.log)
        if udp_refused:
            # Wine 8 answers WSAIoctl(SIO_UDP_CONNRESET) with WSAEOPNOTSUPP,
            # so Go's UDP listener (the SOCKS inbound's UDP) cannot open and
            # xray.exe ends at its start. Windows supports it. What the client
            # does with a core that ends at once is still checked; the data
            # path is not, and says so.
            print("[   WINE   ] xray.exe cannot open its UDP listener under this Wine "
                  "(SIO_UDP_CONNRESET: 10045): the request through 127.0.0.1:1081 is not run")
            check("xray.exe started hidden from the written-out copy and read its configuration",
                  any("xray: Xray " in line for line in client.log)
                  and any("telmir-xray.json" in line for line in client.log), client.log[-8:])
            status = client.call("Status")
            check("a core that ends at once is reported as Windows would",
                  status["ok"] and not status["result"].get("connected")
                  and status["result"].get("last_error") == "xray process exited unexpectedly"
                  and any("xray stopped by itself: exit status" in line for line in client.log),
                  (status, client.log[-8:]))
        else:
            check("proxy-mode Connect starts xray.exe", a["ok"] and a["result"].get("connected"), a)
            check("the system proxy points at 127.0.0.1:1081",
                  reg_value("ProxyEnable") == "0x1"
                  and reg_value("ProxyServer") == "127.0.0.1:1081",
                  (reg_value("ProxyEnable"), reg_value("ProxyServer")))
            body, error = None, None
            opener = urllib.request.build_opener(
                urllib.request.ProxyHandler({"http": "http://127.0.0.1:1081"}))
            for _ in range(50):
                try:
                    body = opener.open(f"http://127.0.0.1:{target.server_port}/",
                                       timeout=10).read()
                    break
                except OSError as e:
                    error = e
                    time.sleep(0.2)
            check("an HTTP request goes through 127.0.0.1:1081 and the node",
                  body == b"through the node\n" and Target.seen[-1:] == ["127.0.0.2"],
                  (body, error, Target.seen))
            a = client.call("Status")
            check("Status says connected", a["ok"] and a["result"].get("connected"), a)
        if failures:
            print("\n".join("    log: " + line for line in client.log[-20:]))
        a = client.call("Disconnect")
        check("Disconnect", a["ok"], a)
        check("after Disconnect the system proxy is off",
              reg_value("ProxyEnable") in (None, "0x0"), reg_value("ProxyEnable"))
        check("the client ends 0 at the end of input", client.close() == 0)

        again = Headless(url)
        a = again.call("Account")
        rc = again.close()
        check("a second run restores the sealed session",
              a["ok"] and a["result"].get("email") == email and rc == 0
              and any(line.endswith("restored session: email=" + email) for line in again.log),
              (a, again.log))
        target.shutdown()
        sessions_and_refusals(url, email, password)
    finally:
        site.terminate()
        site.wait()
    print(f"headless scenarios: {passed} passed, {len(failures)} failed")
    return 1 if failures else 0


sys.exit(main())
