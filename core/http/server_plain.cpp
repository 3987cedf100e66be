// The Server's HTTP connections: the connection code of server_connection.h for this stream type.
#include "core/http/server_connection.h"

namespace zv::http::detail {

void startPlainConnection(const std::shared_ptr<State>& st, tcp::socket sock, std::string remote,
                          std::string local) {
  startConnection<beast::tcp_stream>(st, beast::tcp_stream(std::move(sock)), std::move(remote),
                                     std::move(local), false);
}

}  // namespace zv::http::detail
