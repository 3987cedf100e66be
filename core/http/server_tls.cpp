// The Server's HTTPS connections (TLS over TCP): the connection code of server_connection.h for
// this stream type.
#include "core/http/server_connection.h"

namespace zv::http::detail {

void startTlsConnection(const std::shared_ptr<State>& st, tcp::socket sock, std::string remote,
                        std::string local) {
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  startConnection<TlsStream>(st, TlsStream(beast::tcp_stream(std::move(sock)), *st->ssl),
                             std::move(remote), std::move(local), true);
}

}  // namespace zv::http::detail
