// The client side of the WebSocket connection: URL parsing and the dial. The only product
// translation unit that compiles Beast.

#include "orvane/socket/beastconn.hpp"

namespace orvane::socket {

using namespace beastconn;  // NOLINT: one file, one purpose

Result<WebSocketURL> ParseWebSocketURL(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (url.substr(0, kScheme.size()) != kScheme)
    return base::NewError(fmt::format("unsupported websocket URL {} (need wss://)", base::Quote(url)));
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  WebSocketURL u;
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::NewError(fmt::format("bad host in URL {}", base::Quote(url)));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    u.port = after.size() > 1 && after[0] == ':' ? std::string(after.substr(1)) : "443";
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    u.port = colon == std::string_view::npos ? "443" : std::string(authority.substr(colon + 1));
  }
  if (u.host.empty() || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos)
    return base::NewError(fmt::format("bad host or port in URL {}", base::Quote(url)));
  return u;
}

Result<std::shared_ptr<WebSocketConn>> DialWebSocket(const base::Context& ctx, const DialOptions& opts) {
  ORV_TRY(WebSocketURL u, ParseWebSocketURL(opts.url));
  ssl::context sslctx(ssl::context::tls_client);
  beast::error_code ec;
  sslctx.set_default_verify_paths(ec);
  if (!opts.caFile.empty()) {
    sslctx.load_verify_file(opts.caFile, ec);
    if (ec) return base::NewError(fmt::format("failed to load CA file {}: {}", base::Quote(opts.caFile), ec.message()));
  }
  if (!opts.caPEM.empty()) {
    sslctx.add_certificate_authority(net::buffer(opts.caPEM), ec);
    if (ec) return base::NewError(fmt::format("failed to load CA certificate: {}", ec.message()));
  }
  sslctx.set_verify_mode(ssl::verify_peer);
  auto conn = std::make_shared<BeastConn>(std::move(sslctx));
  ORV_CHECK(conn->Dial(ctx, u, opts));
  return std::shared_ptr<WebSocketConn>(std::move(conn));
}

}  // namespace orvane::socket
