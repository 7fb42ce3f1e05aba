// Our TLS server against TLS clients of other implementations (the gnutls-cli
// and openssl command-line tools) over loopback: the client presents an
// Ed25519 certificate and ALPN "qmp/1", and both ends must agree on the
// keying-material exporter.
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include "core/connect/identity.h"
#include "platform/base/file.h"
#include "platform/io/tcp.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

// Asks the shell through its exit status, 0 when the name resolves. The name goes into the command
// line unquoted, so it has to be a plain word such as those in kTools.
bool haveTool(const std::string& name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

// Collects standard output until the command closes it, so it blocks for as long as the client
// runs. The exit status is dropped and a failed popen gives an empty string; callers judge by the
// text alone.
std::string runShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// PEM wraps base64 at 64 characters: 100 characters become one line of 64 and one of 36, as substr
// stops at the end of the string.
std::string certPem(const std::string& der) {
  std::string b64 = crypto::base64Encode(der), out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

std::string keyPem(const Identity& id) {
  auto key = tls::PrivateKey::fromEd25519(id.Priv).value();
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_x509_privkey_export2_pkcs8(key.native(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out), 0);
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  // The export allocated this buffer and the caller owns it, so it is freed only after pem has
  // taken its copy.
  gnutls_free(out.data);
  return pem;
}

Identity freshIdentity() {
  crypto::Ed25519Seed seed;
  crypto::randomBytes(seed.data(), seed.size());
  return NewIdentity(crypto::ed25519FromSeed(seed)).value();
}

// What the server thread saw, handed back through the future so that the checks run on the test's
// own thread.
struct ServerSide {
  std::string peer, protocol, exporter, received;
};

struct Tool {
  const char* name;
  // {port}, {cert}, {key} are filled in; the client writes "ping" and prints
  // what it receives and the exported keying material.
  const char* command;
  const char* exporterPrefix;
};

// The sleep holds the client's standard input open after "ping", since end of input could end the
// session before "pong" is printed. The timeout bounds a client that hangs, and 2>&1 brings its
// diagnostics into the text shown on failure. Label and length must match the server's export
// call.
const Tool kTools[] = {
    {"gnutls-cli",
     "(printf 'ping\\n'; sleep 2) | timeout 20 gnutls-cli --port={port} --x509certfile={cert} "
     "--x509keyfile={key} --alpn=qmp/1 --sni-hostname=qmp --insecure "
     "--priority=NORMAL:-VERS-ALL:+VERS-TLS1.3 --keymatexport=EXPORTER-qmp-link --keymatexportsize=8 "
     "127.0.0.1 2>&1",
     "- Key material: "},
    {"openssl",
     "(printf 'ping\\n'; sleep 2) | timeout 20 openssl s_client -connect 127.0.0.1:{port} -tls1_3 "
     "-cert {cert} -key {key} -alpn qmp/1 -servername qmp -keymatexport EXPORTER-qmp-link "
     "-keymatexportlen 8 2>&1",
     "Keying material: "},
};

class TlsInterop : public ::testing::TestWithParam<Tool> {};

TEST_P(TlsInterop, ForeignClientCompletesHandshakeWithOurServer) {
  const Tool& tool = GetParam();
  if (!haveTool(tool.name)) GTEST_SKIP() << tool.name << " is not installed";

  test::Sandbox sb;
  Identity srvId = freshIdentity(), cliId = freshIdentity();
  std::string certFile = sb.write("client.pem", certPem(cliId.certDER()));
  std::string keyFile = sb.write("client.key", keyPem(cliId));

  // Port 0 lets the system pick a free one. Listening starts before the client is launched, so a
  // connection made before the thread reaches accept() waits in the backlog.
  auto ln = TcpListener::listen("127.0.0.1", 0).value();
  auto srv = std::async(std::launch::async, [&]() -> Result<ServerSide> {
    auto conn = ln->accept();
    if (!conn) return fail(conn.error());
    // Both the ID and the key must be the client's, so no other certificate passes this check.
    tls::Config cfg = srvId.TLSConfig("", [&](const std::string& id, const crypto::Ed25519Pub& pub) {
      return id == cliId.ID && pub == cliId.Pub;
    });
    cfg.alpn = {std::string(kLinkALPN)};
    cfg.serverName = std::string(kLinkServerName);
    cfg.requireClientCert = true;
    // Shorter than the client's 20 s timeout, so a stalled handshake ends on this side first, with
    // an error to report.
    auto tc = tls::server(std::move(*conn), cfg, Context::background().withTimeout(15s));
    if (!tc) return fail(tc.error());
    ServerSide s;
    auto peer = peerFromState((*tc)->state());
    if (!peer) return fail(peer.error());
    s.peer = *peer;
    s.protocol = (*tc)->negotiatedProtocol();
    // Eight bytes make 16 hex digits, the length cut from the tool's output below. In TLS 1.3 an
    // empty context gives the same result as none, which is what the tools use.
    s.exporter = crypto::hexEncode((*tc)->exportKeyingMaterial("EXPORTER-qmp-link", "", 8).value());
    QM_TRY((*tc)->write("pong\n", 5));
    (*tc)->setReadDeadline(Clock::now() + 10s);
    char buf[5];
    QM_TRY(readFull(**tc, buf, 5));
    s.received.assign(buf, 5);
    (*tc)->close();
    return s;
  });

  std::string cmd = fmt::format(fmt::runtime(tool.command), fmt::arg("port", ln->port()),
                                fmt::arg("cert", certFile), fmt::arg("key", keyFile));
  std::string out = runShell(cmd);
  // Comes before srv.get(), which waits for the thread: a client that exited without connecting
  // leaves accept() still pending.
  ln->close();
  auto s = srv.get();
  ASSERT_TRUE(s.has_value()) << s.error().message() << "\n" << out;
  EXPECT_EQ(s->peer, cliId.ID);
  EXPECT_EQ(s->protocol, "qmp/1");
  EXPECT_EQ(s->received, "ping\n");
  EXPECT_NE(out.find("pong"), std::string::npos) << out;

  auto at = out.find(tool.exporterPrefix);
  ASSERT_NE(at, std::string::npos) << out;
  std::string theirs = out.substr(at + std::string(tool.exporterPrefix).size(), 16);
  // Tools may print the digits in upper case, so the case is levelled before comparing.
  std::transform(theirs.begin(), theirs.end(), theirs.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(theirs, s->exporter) << out;
}

INSTANTIATE_TEST_SUITE_P(Tools, TlsInterop, ::testing::ValuesIn(kTools),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores:
                           // "gnutls-cli" becomes "gnutls_cli".
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace qm
