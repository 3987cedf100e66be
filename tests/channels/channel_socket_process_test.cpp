// The channel socket of the program, driven by a WebSocket client of our own: a window takes
// a ticket, opens the socket, shows B's conversation and owns the channels; a ticket works
// once; a page of another site is refused; B's chat line reaches the window as a
// "conversation" frame; the native window's loopback server carries the same socket.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/chat/machine_test_util.h"

namespace zv::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;

// One window's socket. Reads give up after the time-out (the socket is then done for).
class Window {
 public:
  // `base` is "http://host:port" or "ws://host:port"; `origin` is sent when not empty.
  Window(const std::string& base, const std::string& target, const std::string& origin = "") {
    const std::string hostport = base.substr(base.find("://") + 3);
    const auto colon = hostport.rfind(':');
    socket_.next_layer().connect(
        {asio::ip::make_address(hostport.substr(0, colon)),
         static_cast<unsigned short>(std::stoi(hostport.substr(colon + 1)))});
    timeval tv{5, 0};
    ::setsockopt(socket_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!origin.empty()) {
      socket_.set_option(ws::stream_base::decorator(
          [origin](ws::request_type& r) { r.set(beast::http::field::origin, origin); }));
    }
    ws::response_type res;
    beast::error_code ec;
    socket_.handshake(res, hostport, target, ec);
    status_ = res.result_int();
    open_ = !ec;
  }
  bool open() const { return open_; }
  int status() const { return status_; }
  void send(const Json& msg) { socket_.write(asio::buffer(msg.dump())); }
  // The next frame; null when none came in time.
  Json next() {
    beast::flat_buffer buf;
    beast::error_code ec;
    socket_.read(buf, ec);
    if (ec) return Json();
    auto j = json::Parse(beast::buffers_to_string(buf.data()));
    return j ? *j : Json();
  }
  // Reads until a frame passes `want`, for up to `limit`; the frame, or null.
  Json until(const std::function<bool(const Json&)>& want,
             std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Json f = next();
      if (f.is_null()) return f;
      if (want(f)) return f;
    }
    return Json();
  }

 private:
  asio::io_context ioc_;
  ws::stream<asio::ip::tcp::socket> socket_{ioc_};
  int status_ = 0;
  bool open_ = false;
};

std::string ticketOf(const Machine& m) {
  return get(m.api() + "/api/peers/ws/ticket").value("ticket", "");
}

class ChannelSocketTest : public TwoMachinesTest {
 protected:
  ChannelSocketTest() : TwoMachinesTest("chansock-net") {}
};

TEST_F(ChannelSocketTest, AWindowOwnsTheChannelsAndGetsTheConversationLive) {
  a_->allow({b_.get()});
  ASSERT_NO_FATAL_FAILURE(b_->start());
  ASSERT_NO_FATAL_FAILURE(a_->start({{"ZV_LOOPBACK_SOCKET", "1"}}));

  const Json answer = get(a_->api() + "/api/peers/ws/ticket");
  const std::string ticket = answer.value("ticket", "");
  ASSERT_EQ(ticket.size(), 43u) << answer.dump();
  EXPECT_EQ(answer["seconds"], 30);
  EXPECT_EQ(answer["path"], "/api/peers/ws");
  const std::string loopback = answer.value("ws_base", "");
  EXPECT_EQ(loopback.rfind("ws://127.0.0.1:", 0), 0u) << answer.dump();

  // A ticket with blanks around it works on the management API (it is trimmed).
  Window w(a_->api(), "/api/peers/ws?ticket=%20" + ticket + "%20");
  ASSERT_TRUE(w.open()) << w.status() << a_->log();
  EXPECT_TRUE(eventually([&] {
    return a_->log().find("[zarvane] channel socket open (1 window(s))") != std::string::npos;
  })) << a_->log();
  w.send({{"type", "focus"}, {"peer", b_->id()}});
  const Json owned = w.until([&](const Json& f) { return f.value("owner", false); });
  ASSERT_FALSE(owned.is_null()) << a_->log();
  EXPECT_EQ(owned["type"], "channels");
  EXPECT_EQ(owned["peer"], b_->id());
  EXPECT_EQ(owned["channels"].size(), 4u) << owned.dump();  // the default channel list
  EXPECT_TRUE(owned.contains("selected") && owned.contains("mode") && owned.contains("measuring"));

  // The same ticket again, and a page of another site, are refused.
  Window again(a_->api(), "/api/peers/ws?ticket=" + ticket);
  EXPECT_FALSE(again.open());
  EXPECT_EQ(again.status(), 403);
  Window foreign(a_->api(), "/api/peers/ws?ticket=" + ticketOf(*a_), "http://evil.example");
  EXPECT_FALSE(foreign.open());
  EXPECT_EQ(foreign.status(), 403);

  // B's line reaches the window.
  ASSERT_EQ(b_->send(*a_, "hello window").value("sent", false), true);
  const Json conv = w.until([](const Json& f) {
    return f.value("type", "") == "conversation" &&
           lineWithText(f.value("messages", Json::array()), "hello window") != nullptr;
  });
  ASSERT_FALSE(conv.is_null()) << a_->log() << b_->log();
  EXPECT_EQ(conv["peer"], b_->id());
  EXPECT_EQ(countText(conv["messages"], "hello window"), 1);

  // The loopback server: the ticket is taken as given, and the socket is the same.
  const std::string t2 = ticketOf(*a_);
  Window padded(loopback, "/api/peers/ws?ticket=%20" + t2);
  EXPECT_EQ(padded.status(), 403);
  Window native(loopback, "/api/peers/ws?ticket=" + t2, "http://elsewhere.example");
  ASSERT_TRUE(native.open()) << native.status();
  // It shows B too and is now the owner; the first window sees the aim elsewhere.
  native.send({{"type", "focus"}, {"peer", b_->id()}});
  EXPECT_FALSE(native.until([](const Json& f) { return f.value("owner", false); }).is_null());
  const Json other = w.until([](const Json& f) { return f.value("aimed_elsewhere", false); });
  ASSERT_FALSE(other.is_null());
  EXPECT_EQ(other["aimed_at"], b_->id());

  a_->stop();
  b_->stop();
}

}  // namespace
}  // namespace zv::test
