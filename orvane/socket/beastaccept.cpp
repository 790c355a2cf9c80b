// The server side of the WebSocket connection. Only the project's test service calls it; in a file
// of its own, the product's static link leaves it out.

#include "orvane/socket/beastconn.hpp"

namespace orvane::socket::beastconn {

Error BeastConn::Accept(const base::Context& ctx, tcp::socket sock, UpgradeRequest* out) {
  beast::get_lowest_layer(ws_).socket() = std::move(sock);
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  Error result = RunHandshake(ctx, [&](Steps& s) {
    ws_.next_layer().async_handshake(ssl::stream_base::server, [&](beast::error_code ec) {
      if (s.Over()) return;
      if (ec) return s.Done(base::Errorf("tls handshake: {}", FromEC(ec)));
      http::async_read(ws_.next_layer(), buf, req, [&](beast::error_code ec, size_t) {
        if (s.Over()) return;
        if (ec) return s.Done(base::Errorf("reading upgrade request: {}", FromEC(ec)));
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        websocket::permessage_deflate pmd;
        pmd.server_enable = true;
        pmd.compLevel = 1;
        ws_.set_option(pmd);
        ws_.read_message_max(readLimit_);
        ws_.binary(true);
        ws_.async_accept(req, [&](beast::error_code ec) {
          if (s.Over()) return;
          if (ec) return s.Done(base::Errorf("websocket accept: {}", FromEC(ec)));
          s.Done(nullptr);
        });
      });
    });
  });
  if (out) {
    out->target = std::string(req.target());
    for (const auto& f : req) out->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Beast answers with the extension exactly when the client offered it and the server enabled it.
    const std::string ext(req[http::field::sec_websocket_extensions]);
    out->deflateNegotiated = !result && ext.find("permessage-deflate") != std::string::npos;
  }
  if (result) return result;
  StartIOThread();
  return nullptr;
}

}  // namespace orvane::socket::beastconn
