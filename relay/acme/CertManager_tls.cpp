// The handshake hooks: the name check, the certificate for this connection and ALPN.
#include "CertManagerState.h"
#include "ClientHello.h"

#include <openssl/ssl.h>

#include <algorithm>

namespace rv::acme {

namespace {

constexpr std::string_view kAcmeTls = "acme-tls/1";

// Runs before anything else of the ClientHello is acted on, so the name and the
// challenge probe are decided here, whatever the TLS version.
int onClientHello(SSL* ssl, int* alert, void* arg) {
  auto* st = static_cast<CertManager::State*>(arg);
  const unsigned char* ext = nullptr;
  size_t len = 0;
  std::optional<std::string> name;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) == 1) name = parseServerName(ext, len);
  if (!name || st->host.empty() || *name != st->host) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }

  bool challenge = false;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) == 1) {
    auto protocols = parseAlpn(ext, len);
    if (!protocols) {
      *alert = SSL_AD_DECODE_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    challenge = std::find(protocols->begin(), protocols->end(), kAcmeTls) != protocols->end();
  }

  std::shared_ptr<const Served> s;
  {
    std::lock_guard lock(st->mu);
    s = challenge ? st->alpnChallenge : st->current;
  }
  if (!s) {
    if (!challenge) st->onDemand();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }

  STACK_OF(X509)* chain = sk_X509_new_null();
  bool ok = chain != nullptr;
  for (size_t i = 1; ok && i < s->chain.size(); ++i) ok = sk_X509_push(chain, s->chain[i].get()) > 0;
  // Takes its own references to the certificates and the key.
  ok = ok && SSL_use_cert_and_key(ssl, s->chain.front().get(), s->key.get(), chain, 1) == 1;
  sk_X509_free(chain);
  if (!ok) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// "acme-tls/1" only reaches here with the challenge certificate in place (above);
// "h2" is never chosen: the relay speaks HTTP/1.1 only.
int onAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen, void*) {
  static const unsigned char kServer[] = "\x0a" "acme-tls/1" "\x08" "http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen, kServer, sizeof kServer - 1, in, inLen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void CertManager::attach(boost::asio::ssl::context& ctx) {
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_client_hello_cb(native, onClientHello, state_.get());
  SSL_CTX_set_alpn_select_cb(native, onAlpn, nullptr);
}

bool CertManager::isChallengeConnection(SSL* ssl) const {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  return data && std::string_view(reinterpret_cast<const char*>(data), len) == kAcmeTls;
}

}  // namespace rv::acme
