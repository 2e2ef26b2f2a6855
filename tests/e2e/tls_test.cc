// HTTPS end to end: the harness verifies the engine's certificate chain and
// host name, and a certificate it cannot verify is a connection failure with
// no fallback to an unverified connection.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace corvel::e2e {
namespace {

using nlohmann::json;

// Puts `dir` for every "D/" placeholder of `command`, in one pass over the
// command: text already put in is never searched again. (Searching the whole
// string again after each replacement never ended when the directory's random
// name itself ended in "D", as one in 62 of them does: the first case of this
// file hung until ctest's limit, with nothing printed after its "[ RUN ]".)
std::string in_dir(const std::string& command, const std::string& dir) {
  std::string out;
  for (size_t at = 0;;) {
    size_t p = command.find("D/", at);
    if (p == std::string::npos) return out + command.substr(at);
    out += command.substr(at, p - at) + dir + "/";
    at = p + 2;
  }
}

// A throwaway certificate authority and a server certificate for "localhost",
// in `dir` (a fresh temporary directory when empty).
struct TestPki {
  std::string dir, ca, cert, key, other_ca;

  explicit TestPki(std::string in = {}) {
    if (in.empty()) {
      std::string path = write_temp_file("x", "");
      in = path.substr(0, path.rfind('/'));
    }
    dir = in;
    std::ofstream(dir + "/openssl.cnf") << "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n"
                                           "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n";
    ca = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    other_ca = dir + "/other-ca.pem";
    const char* steps[] = {
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvel-test-ca -keyout D/ca.key -out D/ca.pem",
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout D/other.key -out D/other-ca.pem",
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout D/server.key -out D/server.csr",
        "openssl x509 -req -in D/server.csr -CA D/ca.pem -CAkey D/ca.key -CAcreateserial -days 2 "
        "-extfile D/openssl.cnf -extensions ext -out D/server.pem",
    };
    for (const char* s : steps) ok = ok && std::system((in_dir(s, dir) + " >/dev/null 2>&1").c_str()) == 0;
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

// The fixture in a directory whose name ends in "D" (the name that made its
// setup loop forever): it finishes and produces its files there.
TEST(Tls, FixtureInADirectoryEndingInD) {
  EXPECT_EQ(in_dir("a D/x -o D/y", "/t/oD"), "a /t/oD/x -o /t/oD/y");
  std::string dir = write_temp_file("x", "");
  dir = dir.substr(0, dir.rfind('/')) + "/keysD";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  TestPki pki(dir);
  EXPECT_TRUE(pki.ok);
  EXPECT_TRUE(std::ifstream(dir + "/server.pem").good());
}

}  // namespace
}  // namespace corvel::e2e
