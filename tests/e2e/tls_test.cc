// HTTPS end to end: the harness verifies the engine's certificate chain and
// host name, and a certificate it cannot verify is a connection failure with
// no fallback to an unverified connection.
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace corvel::e2e {
namespace {

using nlohmann::json;

// A throwaway certificate authority and a server certificate for "localhost".
struct TestPki {
  std::string dir, ca, cert, key, other_ca;

  TestPki() {
    std::string path = write_temp_file("openssl.cnf",
                                       "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n"
                                       "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
    dir = path.substr(0, path.rfind('/'));
    ca = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    other_ca = dir + "/other-ca.pem";
    std::string d = dir;
    const char* steps[] = {
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvel-test-ca -keyout D/ca.key -out D/ca.pem",
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout D/other.key -out D/other-ca.pem",
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout D/server.key -out D/server.csr",
        "openssl x509 -req -in D/server.csr -CA D/ca.pem -CAkey D/ca.key -CAcreateserial -days 2 "
        "-extfile D/openssl.cnf -extensions ext -out D/server.pem",
    };
    for (const char* s : steps) {
      std::string cmd = s;
      for (size_t p; (p = cmd.find("D/")) != std::string::npos;) cmd.replace(p, 1, d);
      cmd += " >/dev/null 2>&1";
      ok = ok && std::system(cmd.c_str()) == 0;
    }
  }
  bool ok = true;
};

RunResult run_https(const std::string& url, const std::string& trusted_ca) {
  std::string corpus = write_temp_file("balanced.jsonl", "{\"prompt\":\"Say something about bridges.\"}\n");
  json job = {{"baseUrl", url}, {"model", "sim-model"}, {"profile", "balanced"}, {"objective", "interactive"},
              {"maxParallel", 1}};
  std::string job_path = write_temp_file("job.json", job.dump());
  // OpenSSL's default trust store honours SSL_CERT_FILE; the test trusts only its own CA.
  return run_program({harness_path(), "--job", job_path, "--corpus-dir", corpus.substr(0, corpus.rfind('/'))},
                     {{"SSL_CERT_FILE", trusted_ca}, {"SSL_CERT_DIR", "/nonexistent"}});
}

TEST(Tls, VerifiedEngineRuns) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  SimEngine sim({"--tls-cert", pki.cert, "--tls-key", pki.key, "--step-base-ms", "0.05"});
  ASSERT_TRUE(sim.ok());
  std::string url = sim.url();
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u);
  // The certificate names localhost, so the harness must be pointed at that name.
  url.replace(0, std::string("https://127.0.0.1").size(), "https://localhost");
  RunResult r = run_https(url, pki.ca);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"status\":\"ok\""), std::string::npos) << r.out;
}

// An untrusted issuer and a wrong host name both fail every request as
// connection_failed; the run then ends with the first-point error.
TEST(Tls, UnverifiableEngineIsRefused) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  SimEngine sim({"--tls-cert", pki.cert, "--tls-key", pki.key, "--step-base-ms", "0.05"});
  ASSERT_TRUE(sim.ok());
  std::string localhost = sim.url();
  localhost.replace(0, std::string("https://127.0.0.1").size(), "https://localhost");
  struct Case { std::string url, ca; };
  const Case cases[] = {{localhost, pki.other_ca}, {sim.url(), pki.ca}};
  for (const Case& c : cases) {
    RunResult r = run_https(c.url, c.ca);
    EXPECT_EQ(r.status, 1) << c.url;
    EXPECT_NE(r.err.find("[bench] probe request failed: \"connection_failed\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("failure_counts={\"connection_failed\":"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("\"event\":\"result\""), std::string::npos);
  }
}

}  // namespace
}  // namespace corvel::e2e
