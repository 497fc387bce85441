"""The running server: console lines, HTTP/1 connections, the storage
watcher, restarts, the API key, the bind addresses and the Host check."""

import json
import os
import signal
import socket
import struct
import time
import unittest

from harness import (DEADLINE, Server, Workdir, clean_env, closed_without_answer, read_response,
                     send_request)

HTTP2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def setUpModule():
    global WORK, SERVER
    WORK = Workdir()
    SERVER = Server(WORK, ["-m", "models", "-d", "vault.db", "-s", "store",
                           "--watcher-interval-secs", "1"])


def tearDownModule():
    SERVER.stop()
    WORK.remove()


class Console(unittest.TestCase):
    def test_banner_trailer_and_watcher_lines(self):
        SERVER.wait_for_output(r"📂 \[STORAGE WATCHER ACTIVE\] Monitoring configured folder: "
                               r"\"store\"\n")
        out = SERVER.stdout()
        order = [out.index("=" * 65 + "\n     TALLOWMERE DOCUMENT SEARCH & SME CRM VAULT"),
                 out.index(" ⏱️ Auto-Scan Polling Interval:  Every 1 seconds\n"),
                 out.index(f" Web Dashboard & REST API live at: http://127.0.0.1:{SERVER.port}\n"
                           " Encrypted Database Vault Path:    \"vault.db\"\n"
                           " Press CTRL+C to stop.\n" + "=" * 65 + "\n")]
        self.assertEqual(order, sorted(order))
        self.assertEqual(SERVER.stderr(), "")


class Connections(unittest.TestCase):
    def test_two_requests_on_one_connection(self):
        with SERVER.connect() as conn:
            for _ in range(2):
                send_request(conn, "GET", "/api/health", host=f"127.0.0.1:{SERVER.port}")
                status, _, body = read_response(conn)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body)["status"], "healthy")

    def test_http2_preface_closes_the_connection_without_an_answer(self):
        with SERVER.connect() as conn:
            conn.sendall(HTTP2_PREFACE)
            self.assertTrue(closed_without_answer(conn))
        self.assertEqual(SERVER.request("GET", "/api/health")[0], 200)

    def test_clients_that_leave_at_once_do_not_disturb_serving(self):
        for abort in (False, True) * 10:
            conn = SERVER.connect()
            if abort:  # a reset instead of an orderly close
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
        with SERVER.connect() as stalled:
            stalled.sendall(b"GET /api/he")  # never finished: holds only its own connection
            self.assertEqual(SERVER.request("GET", "/api/health")[0], 200)
        with SERVER.connect() as garbage:
            garbage.sendall(b"\x00\xffnot http at all\r\n\r\n")
            garbage.settimeout(DEADLINE)
            try:
                garbage.recv(65536)
            except ConnectionResetError:
                pass
        self.assertEqual(SERVER.request("GET", "/api/health")[0], 200)


class Watcher(unittest.TestCase):
    def test_a_dropped_file_becomes_searchable(self):
        WORK.write("store/quokka.txt", "The quokka marmalade recipe needs seven oranges. " * 20)
        SERVER.wait_for_output(r"✅ \[AUTO-INGEST SUCCESS\] Indexed 'quokka.txt'")
        status, answer = SERVER.json("POST", "/api/rag/query",
                                     {"query": "quokka marmalade", "top_k": 3})
        self.assertEqual(status, 200, answer)
        citations = answer["result"]["citations"]
        self.assertEqual(citations[0]["doc_id"], "DOC-quokka.txt")


class WatcherLinks(unittest.TestCase):
    def test_links_leaving_the_storage_folder_are_passed_over(self):
        work = Workdir()
        self.addCleanup(work.remove)
        vault_key, api_key = "c4" * 32, "links-api-key"
        work.write("outside.txt", "The outside walrus ledger. " * 20)
        work.write("store/sub/inner.txt", "The inner heron ledger. " * 20)
        os.symlink("/proc/self/environ", work.join("store", "env.txt"))
        os.symlink(work.join("outside.txt"), work.join("store", "outside.txt"))
        os.symlink("sub/inner.txt", work.join("store", "inner.txt"))
        server = Server(work, ["-m", "models", "-d", "vault.db", "-s", "store",
                               "--watcher-interval-secs", "1"],
                        env=clean_env(RAG_VAULT_KEY=vault_key, RAG_API_KEY=api_key))
        self.addCleanup(server.stop)
        server.wait_for_output(r"✅ \[AUTO-INGEST SUCCESS\] Indexed 'inner.txt'")
        # Found by a later scan than inner.txt, so every link has been judged by then.
        work.write("store/later.txt", "A later note. " * 20)
        server.wait_for_output(r"✅ \[AUTO-INGEST SUCCESS\] Indexed 'later.txt'")

        key_header = {"x-rag-api-key": api_key}
        status, listed = server.json("GET", "/api/documents/list", headers=key_header)
        self.assertEqual(status, 200, listed)
        self.assertEqual(sorted(listed["documents"]), ["DOC-inner.txt", "DOC-later.txt"])
        status, _, body = server.request(
            "POST", "/api/rag/query", json.dumps({"query": "RAG_VAULT_KEY", "top_k": 5}).encode(),
            {"Content-Type": "application/json", **key_header})
        self.assertEqual(status, 200, body)
        for secret in (vault_key, api_key):
            self.assertNotIn(secret.encode(), body)
        for name in ("env.txt", "outside.txt"):
            self.assertNotIn(name, server.stdout() + server.stderr())


class HostCheck(unittest.TestCase):
    """A loopback server answers only requests addressed to a loopback name."""

    def test_a_foreign_host_is_refused_before_any_body_is_read(self):
        foreign = f"attacker.example:{SERVER.port}"
        requests = [
            ("POST", "/api/rag/query", {"Content-Type": "application/json",
                                        "Content-Length": "1000"}),
            ("GET", "/api/health", {}),
            ("GET", "/", {}),
            ("OPTIONS", "/api/rag/query", {"Origin": f"http://{foreign}",
                                           "Access-Control-Request-Method": "POST"}),
        ]
        for method, path, headers in requests:
            with self.subTest(method=method, path=path), SERVER.connect() as conn:
                # The POST promises 1000 bytes and sends 9: the answer must not wait for them.
                send_request(conn, method, path, headers=headers, host=foreign)
                if method == "POST":
                    conn.sendall(b'{"query":')
                status, _, body = read_response(conn)
                self.assertEqual((status, body), (403, b""))

    def test_loopback_names_and_a_missing_host_are_served(self):
        for host in (f"LOCALHOST:{SERVER.port}", f"127.0.0.1:{SERVER.port}",
                     f"[::1]:{SERVER.port}", "localhost"):
            with self.subTest(host=host):
                self.assertEqual(SERVER.request("GET", "/api/health", host=host)[0], 200)
        with SERVER.connect() as conn:
            send_request(conn, "GET", "/api/health", version="HTTP/1.0")
            self.assertEqual(read_response(conn)[0], 200)


class Logging(unittest.TestCase):
    def test_the_filter_variable_shows_the_http_layer_diagnostics(self):
        # The shared server runs with the default filter, whose stderr stays
        # empty (Console); this one asks for the HTTP layer's debug events.
        work = Workdir()
        self.addCleanup(work.remove)
        server = Server(work, ["-m", "models", "-d", "vault.db", "-s", "store"],
                        env=clean_env(RAG_LOG="server=debug"))
        self.addCleanup(server.stop)
        with server.connect() as conn:
            conn.sendall(HTTP2_PREFACE)
            self.assertTrue(closed_without_answer(conn))
        end = time.monotonic() + DEADLINE
        while "HTTP/2 is not supported" not in server.stderr() and time.monotonic() < end:
            time.sleep(0.05)
        self.assertIn("HTTP/2 is not supported", server.stderr())


class Restart(unittest.TestCase):
    def test_documents_are_listed_after_a_restart(self):
        work = Workdir()
        self.addCleanup(work.remove)
        args = ["-m", "models", "-d", "vault.db", "-s", "store"]
        first = Server(work, args)
        try:
            status, answer = first.json("POST", "/api/documents/text",
                                        {"text": "Kept across restarts.", "doc_id": "TXT-kept"})
            self.assertEqual(status, 200, answer)
        finally:
            first.stop()
        second = Server(work, args)
        try:
            status, answer = second.json("GET", "/api/documents/list")
            self.assertEqual(status, 200, answer)
            self.assertIn("TXT-kept", answer["documents"])
        finally:
            second.stop()

    def test_the_same_port_binds_again_right_after_serving(self):
        # HTTP/1.0 requests make the server close first, which leaves its side
        # of each connection in TIME_WAIT on the port when it is stopped.
        work = Workdir()
        self.addCleanup(work.remove)
        args = ["-m", "models", "-d", "vault.db", "-s", "store"]
        server = Server(work, args)
        self.addCleanup(server.stop)
        for stop_signal in (signal.SIGINT, signal.SIGTERM):
            for _ in range(3):
                with server.connect() as conn:
                    send_request(conn, "GET", "/api/health", version="HTTP/1.0")
                    self.assertEqual(read_response(conn)[0], 200)
                    self.assertTrue(closed_without_answer(conn))
            server.process.send_signal(stop_signal)
            self.assertEqual(server.process.wait(timeout=DEADLINE), -stop_signal)
            server.stop()
            server = Server(work, args, port=server.port)
            self.addCleanup(server.stop)
        self.assertEqual(server.request("GET", "/api/health")[0], 200)


class KeysAndAddresses(unittest.TestCase):
    def start(self, args, env=None, host="127.0.0.1", family=socket.AF_INET):
        work = Workdir()
        self.addCleanup(work.remove)
        server = Server(work, ["-m", "models", "-d", "vault.db", "-s", "store", *args],
                        env=env, host=host, family=family)
        self.addCleanup(server.stop)
        return server

    def assert_key_needed(self, server, key, host):
        self.assertEqual(server.request("GET", "/api/stats", host=host)[0], 401)
        for headers in ({"x-rag-api-key": key}, {"Authorization": f"Bearer {key}"}):
            self.assertEqual(server.request("GET", "/api/stats", headers=headers,
                                            host=host)[0], 200)

    def test_ipv6_loopback_with_allow_external_and_a_key_serves_any_host(self):
        server = self.start(["--host", "[::1]", "--allow-external", "--api-key", "cli-key"],
                            host="::1", family=socket.AF_INET6)
        server.wait_for_output(rf"live at: http://\[::1\]:{server.port}\n")
        self.assert_key_needed(server, "cli-key", f"attacker.example:{server.port}")
        self.assertEqual(server.request("GET", "/api/health",
                                        host=f"attacker.example:{server.port}")[0], 200)

    def test_localhost_binds_ipv4_loopback_with_the_key_from_the_environment(self):
        server = self.start(["--host", "localhost"], env=clean_env(RAG_API_KEY="env-key"))
        server.wait_for_output(rf"live at: http://127\.0\.0\.1:{server.port}\n")
        self.assert_key_needed(server, "env-key", f"localhost:{server.port}")


if __name__ == "__main__":
    unittest.main()
