"""The binary's start-up as a process: help and version, exit codes, console
lines, the .env file and the environment."""

import re
import socket
import unittest

from harness import Server, Workdir, clean_env, free_port, run_to_exit

RULE_EQ = "=" * 65
RULE_DASH = "-" * 65
BANNER = [
    RULE_EQ,
    "     TALLOWMERE DOCUMENT SEARCH & SME CRM VAULT".ljust(64),
    RULE_EQ,
    " Zero Python Runtime | Zero External SaaS | AES-256 Vault | DirectML ONNX ",
    " 2026 Contextual Hybrid RAG: Dense HNSW + Okapi BM25 + RRF Fusion",
    RULE_DASH,
]
REFUSED_NO_FLAG = (
    "🛑 [SECURITY ERROR] Refusing to bind Tallowmere Vault to external interface '{}'.\n"
    "   Tallowmere Engine contains confidential enterprise documents.\n"
    "   To intentionally expose on LAN/WAN, you MUST pass '--allow-external'.\n"
    "Error: Non-loopback bind prohibited without '--allow-external' flag\n")
REFUSED_NO_KEY = (
    "🛑 [SECURITY ERROR] External binding on '{}' strictly requires an API key.\n"
    "   Please provide --api-key <KEY> or set RAG_API_KEY in environment.\n"
    "Error: External binding strictly requires an API key for authentication\n")


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.remove)

    def test_help_and_version_exit_zero_on_stdout(self):
        for flag in ("-h", "--help"):
            code, out, err = run_to_exit([flag], self.work.path)
            self.assertEqual((code, err), (0, ""))
            self.assertIn("Usage: tallowmere_engine [OPTIONS]", out)
            self.assertIn("--watcher-interval-secs WATCHER_INTERVAL_SECS", out)
        for flag in ("-V", "--version"):
            self.assertEqual(run_to_exit([flag], self.work.path),
                             (0, "tallowmere_engine 0.1.0\n", ""))

    def test_refusals_end_with_their_exit_code_before_the_banner(self):
        cases = [
            (["--port", "65536"], {}, 2, "Usage: tallowmere_engine"),
            ([], {"RAG_WATCHER_INTERVAL_SECS": "soon"}, 2, "Usage: tallowmere_engine"),
            (["--host", "0.0.0.0"], {}, 1, REFUSED_NO_FLAG.format("0.0.0.0")),
            (["--host", "[::1]"], {}, 1, REFUSED_NO_FLAG.format("[::1]")),
            (["--host", "0.0.0.0", "--allow-external", "--api-key", " "], {}, 1,
             REFUSED_NO_KEY.format("0.0.0.0")),
        ]
        for args, env, expected_code, expected_err in cases:
            with self.subTest(args=args, env=env):
                code, out, err = run_to_exit(args, self.work.path, clean_env(**env))
                self.assertEqual(code, expected_code)
                self.assertEqual(out, "")
                if expected_code == 1:
                    self.assertEqual(err, expected_err)
                else:
                    self.assertIn(expected_err, err)

    def test_an_empty_interval_variable_fails_like_an_empty_option(self):
        expected = run_to_exit(["--watcher-interval-secs", ""], self.work.path)
        self.assertEqual(expected[:2], (2, ""))
        self.assertIn("Usage: tallowmere_engine", expected[2])
        self.assertEqual(run_to_exit([], self.work.path, clean_env(RAG_WATCHER_INTERVAL_SECS="")),
                         expected)
        self.work.write(".env", "RAG_WATCHER_INTERVAL_SECS=\n")
        self.assertEqual(run_to_exit([], self.work.path), expected)

    def test_a_host_that_is_no_socket_address_fails_before_the_trailer(self):
        code, out, err = run_to_exit(
            ["--host", "example.com", "--allow-external", "--api-key", "k", "-m", "models"],
            self.work.path)
        self.assertEqual((code, err), (1, "Error: invalid socket address syntax\n"))
        self.assertIn(BANNER[-1], out)
        self.assertNotIn("Web Dashboard", out)

    def test_a_vault_that_is_not_sqlite_ends_start_up(self):
        self.work.write("vault.db", b"this is not an SQLite database, only text " * 100)
        # A models path that is a regular file counts as existing: no notice.
        self.work.write("models", "not a folder")
        code, out, err = run_to_exit(["-d", "vault.db", "-m", "models"], self.work.path)
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith(
            "Error: Failed to open encrypted document vault\n\nCaused by:\n"), err)
        self.assertNotIn("Notice", out)
        self.assertNotIn("Monitored Storage Directory", out)


    def test_a_malformed_vault_key_ends_start_up_without_showing_it(self):
        code, out, err = run_to_exit(["-m", "models"], self.work.path,
                                     clean_env(RAG_VAULT_KEY="zz" * 32))
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("Error: Failed to load vault key\n"), err)
        self.assertNotIn("zz" * 32, err + out)
        self.assertNotIn("Monitored Storage Directory", out)


class VaultKey(unittest.TestCase):
    def test_a_key_that_opens_none_of_the_vaults_chunks_ends_start_up(self):
        work = Workdir()
        self.addCleanup(work.remove)
        args = ["-m", "models", "-d", "vault.db", "-s", "store"]
        first_key, other_key = "1f" * 32, "A2" * 32
        # A fresh vault starts with any key.
        server = Server(work, args, clean_env(RAG_VAULT_KEY=first_key))
        try:
            status, answer = server.json("POST", "/api/documents/text",
                                         {"text": "Sealed under the first key.",
                                          "doc_id": "TXT-first"})
            self.assertEqual(status, 200, answer)
        finally:
            server.stop()

        work.write("other.key", other_key + "\n")
        cases = [
            (clean_env(RAG_VAULT_KEY=other_key), "RAG_VAULT_KEY"),
            (clean_env(RAG_VAULT_KEY_FILE="other.key"), 'the key file "other.key"'),
            # No key file yet: a new one is made, and it does not open the vault either.
            (clean_env(), 'the key file "vault.db.key"'),
        ]
        for env, source in cases:
            with self.subTest(source=source):
                code, out, err = run_to_exit(args + ["-p", str(free_port())], work.path, env)
                self.assertEqual(code, 1)
                self.assertEqual(
                    err, f"Error: the key from {source} does not open this vault's chunks\n")
                self.assertNotIn("Monitored Storage Directory", out)
                secrets = [first_key, other_key, other_key.lower()]
                if source.endswith('"vault.db.key"'):
                    with open(work.join("vault.db.key")) as key_file:
                        secrets.append(key_file.read().strip())
                for secret in secrets:
                    self.assertNotIn(secret, out + err)

        # The refused starts left the vault as it was for its own key.
        server = Server(work, args, clean_env(RAG_VAULT_KEY=first_key))
        self.addCleanup(server.stop)
        self.assertEqual(server.json("GET", "/api/documents/list")[1]["documents"], ["TXT-first"])


class ConsoleAndSettings(unittest.TestCase):
    """One run that reaches the bind and fails there: every start-up line, the
    settings from a parent folder's .env and from the environment."""

    def test_lines_of_a_run_whose_port_is_taken(self):
        work = Workdir()
        self.addCleanup(work.remove)
        work.write(".env", "RAG_STORAGE_DIR=from-dotenv\n"
                           "export RAG_WATCHER_INTERVAL_SECS=7\n")
        work.write("inner/placeholder", "")
        with socket.socket() as taken:
            # Like a running instance's listener: address reuse must not let
            # a second server onto a port that is still listening.
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            code, out, err = run_to_exit(
                ["-p", str(port), "-m", "models", "-d", "v.db"], work.join("inner"),
                clean_env(RAG_WATCHER_INTERVAL_SECS="9"))
        self.assertEqual(code, 1)
        self.assertEqual(err, "Error: Address already in use (os error 98)\n")
        lines = [line for line in out.splitlines() if "STORAGE WATCHER ACTIVE" not in line]
        key_line = [line for line in lines if "v.db.key" in line]
        self.assertEqual(len(key_line), 1, out)
        lines.remove(key_line[0])
        self.assertEqual(lines, BANNER + [
            " Notice: Models path '\"models\"' not found, using deterministic embedding fallback.",
            " 📂 Monitored Storage Directory: \"from-dotenv\"",
            " ⏱️ Auto-Scan Polling Interval:  Every 9 seconds",
            RULE_DASH,
            f" Web Dashboard & REST API live at: http://127.0.0.1:{port}",
            " Encrypted Database Vault Path:    \"v.db\"",
            " Press CTRL+C to stop.",
            RULE_EQ,
        ])
        # The key file line names the file, never the key.
        with open(work.join("inner", "v.db.key")) as key_file:
            self.assertNotIn(key_file.read().strip(), out)


class EnvironmentAndDotEnvLines(unittest.TestCase):
    def start(self, dotenv=None, env=None):
        work = Workdir()
        self.addCleanup(work.remove)
        if dotenv is not None:
            work.write(".env", dotenv)
        server = Server(work, ["-m", "models", "-d", "vault.db"], env=env)
        self.addCleanup(server.stop)
        return server

    def test_an_empty_storage_variable_is_the_empty_folder(self):
        for source, dotenv, env in (("environment", None, clean_env(RAG_STORAGE_DIR="")),
                                    (".env", "RAG_STORAGE_DIR=\n", None)):
            with self.subTest(source=source):
                server = self.start(dotenv, env)
                server.wait_for_output(r' 📂 Monitored Storage Directory: ""\n')

    def test_export_without_a_name_after_it_does_not_end_the_file(self):
        server = self.start("export = on\nexport=1\nRAG_API_KEY=dotenv-key\n")
        self.assertEqual(server.request("GET", "/api/stats")[0], 401)
        self.assertEqual(server.request("GET", "/api/stats",
                                        headers={"x-rag-api-key": "dotenv-key"})[0], 200)


if __name__ == "__main__":
    unittest.main()
