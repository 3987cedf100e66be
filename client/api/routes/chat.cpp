/*
 * Connects the chat area to two groups of routes, one by machine under the peers area and one by
 * authorised user under the features area. Handlers only unpack the query and write back the JSON
 * that the chat area returns, so errors take whatever form it gives them.
 */
#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/chat/chat_area.h"

namespace zv::api {

// Both groups capture chat by reference, so it must outlive the routes.
void registerChatRoutes(listenerWeb& web, chat::ChatArea& chat) {
  web.addArea(Area::kPeers, [&chat](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/peers/chat",
                      [&chat](const http::Request& req, http::Response& w) {
                        writeJSON(w, chat.conversation(req.query("peer")));
                      },
                      false});
    routes.push_back({"/api/peers/read",
                      [&chat](const http::Request& req, http::Response& w) {
                        // Marking as read is a request of its own; the conversation route above
                        // does not call it.
                        writeJSON(w, chat.markRead(req.query("peer")));
                      },
                      true});
    routes.push_back({"/api/peers/chat/send",
                      [&chat](const http::Request& req, http::Response& w) {
                        writeJSON(w, chat.sendFromWeb(req.query("peer"), req.query("text")));
                      },
                      true});
  });
  // `registerChatAPI`: the chat by authorised user.
  web.addArea(Area::kFeatures, [&chat](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back(
        {"/api/chat/threads",
         [&chat](const http::Request&, http::Response& w) { writeJSON(w, chat.threads()); },
         false});
    routes.push_back({"/api/chat/thread",
                      [&chat](const http::Request& req, http::Response& w) {
                        writeJSON(w, chat.thread(req.query("peer")));
                      },
                      false});
    routes.push_back({"/api/chat/send",
                      [&chat](const http::Request& req, http::Response& w) {
                        // The parameter is called peer here too, but it goes to sendToUser, not to
                        // the sendFromWeb used by the peers route.
                        writeJSON(w, chat.sendToUser(req.query("peer"), req.query("text")));
                      },
                      true});
  });
}

}  // namespace zv::api
