/*
 * Tests the start-up pieces that need no runtime: the loopback test, numeric socket addresses, the
 * bind rules with the messages they print, and the layout of the banner and trailer.
 */
#include "src/startup.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tallowmere {
namespace {

TEST(Startup, LoopbackHostsAreExactTexts) {
  for (const char* host : {"127.0.0.1", "localhost", "::1"}) EXPECT_TRUE(is_loopback_host(host));
  // Near misses: bracketed, upper case, other addresses, a leading space and the empty text.
  for (const char* host : {"[::1]", "LOCALHOST", "0.0.0.0", "127.0.0.2", " 127.0.0.1", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(Startup, SocketAddressesAreNumeric) {
  struct Case {
    const char* host;
    const char* shown;  // empty: refused
  };
  // An accepted host is checked by its printed endpoint, a refused one by the shared error text.
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:8080"},
      {"0.0.0.0", "0.0.0.0:8080"},
      {"localhost", "127.0.0.1:8080"},
      {"::1", "[::1]:8080"},
      {"[::1]", "[::1]:8080"},
      {"[::]", "[::]:8080"},
      {"[fe80::1%lo]", ""},
      {"fe80::1", ""},
      {"example.com", ""},
      {"127.0.0.01", ""},
      {"256.0.0.1", ""},
      {"127.1", ""},
      {"", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto address = socket_address(c.host, 8080);
    if (*c.shown == '\0') {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().outermost(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(address);
      std::ostringstream text;
      text << *address;
      EXPECT_EQ(text.str(), c.shown);
    }
  }
}

TEST(Startup, BindRulesRefuseExternalHostsWithoutFlagOrKey) {
  ::unsetenv("RAG_API_KEY");
  // RAG_API_KEY is unset just above so the key comes only from Args; default Args are loopback, so
  // this passes with no key and writes nothing.
  Args args;
  std::ostringstream err;
  auto key = apply_bind_rules(args, err);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, std::nullopt);
  EXPECT_EQ(err.str(), "");

  args.host = "0.0.0.0";
  auto refused = apply_bind_rules(args, err);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(),
            "Non-loopback bind prohibited without '--allow-external' flag");
  EXPECT_EQ(err.str(),
            "🛑 [SECURITY ERROR] Refusing to bind Tallowmere Vault to external interface "
            "'0.0.0.0'.\n"
            "   Tallowmere Engine contains confidential enterprise documents.\n"
            "   To intentionally expose on LAN/WAN, you MUST pass '--allow-external'.\n");

  // err keeps what earlier calls wrote, so it is cleared before each step.
  err.str("");
  args.allow_external = true;
  // A white-space-only key counts as none, so the flag alone is not enough.
  args.api_key = "  ";
  refused = apply_bind_rules(args, err);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(),
            "External binding strictly requires an API key for authentication");
  EXPECT_EQ(err.str(),
            "🛑 [SECURITY ERROR] External binding on '0.0.0.0' strictly requires an API key.\n"
            "   Please provide --api-key <KEY> or set RAG_API_KEY in environment.\n");

  err.str("");
  args.api_key = "secret";
  key = apply_bind_rules(args, err);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "secret");
  EXPECT_EQ(err.str(), "");
}

TEST(Startup, BannerAndTrailerLines) {
  std::vector<std::string> lines;
  std::istringstream banner_text(banner());
  for (std::string line; std::getline(banner_text, line);) lines.push_back(line);
  // Two rules, the padded title, two text lines and a closing rule.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], std::string(65, '='));
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_TRUE(lines[1].starts_with("     TALLOWMERE DOCUMENT SEARCH & SME CRM VAULT"));
  EXPECT_EQ(lines[2], std::string(65, '='));
  EXPECT_TRUE(lines[3].ends_with(" | Zero External SaaS | AES-256 Vault | DirectML ONNX "));
  EXPECT_EQ(lines[4], " 2026 Contextual Hybrid RAG: Dense HNSW + Okapi BM25 + RRF Fusion");
  EXPECT_EQ(lines[5], std::string(65, '-'));

  // The path is printed quoted with its inner quotes escaped, and the IPv6 endpoint in brackets.
  EXPECT_EQ(trailer(*socket_address("[::1]", 0), "a \"b\".db"),
            std::string(65, '-') +
                "\n Web Dashboard & REST API live at: http://[::1]:0\n"
                " Encrypted Database Vault Path:    \"a \\\"b\\\".db\"\n"
                " Press CTRL+C to stop.\n" +
                std::string(65, '=') + "\n");
}

}  // namespace
}  // namespace tallowmere
