#include "client/features/capabilities.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zv::features {
namespace {

// Two areas with a service behind their capability; the rest have no entry yet.
class CapabilityRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.add(
        {.cap = "chat",
         .facts = [this](serviceState& s) { s.chatOff = chatOff_; },
         .follow = [this](bool on) { log_.push_back(std::string("chat ") + (on ? "on" : "off")); },
         .endAllowed =
             [this](std::string_view user) {
               log_.push_back("end chat for '" + std::string(user) + "'");
             }});
    reg_.add(
        {.cap = "admin",
         .facts = [](serviceState& s) { s.adminPublished = true; },
         .follow =
             [this](bool on) { log_.push_back(std::string("admin ") + (on ? "on" : "off")); }});
  }
  bool chatOff_ = false;
  std::vector<std::string> log_;
  int saves_ = 0;
  CapabilityRegistry reg_{
      [this] {
        ++saves_;
        return Status{};
      },
      [this](std::string_view user, std::string_view cap) {
        log_.push_back("streams " + std::string(cap) + " of '" + std::string(user) + "'");
      }};
};

TEST_F(CapabilityRegistryTest, FactsComeFromTheEntriesAndMissingServicesStayOff) {
  EXPECT_EQ(reg_.capabilityOffered("chat"), std::make_pair(true, std::string()));
  chatOff_ = true;
  EXPECT_TRUE(reg_.services().chatOff);
  // An untouched switch follows the service; one switched on meets the service's own refusal.
  EXPECT_EQ(reg_.capabilityOffered("chat").second, "that machine does not offer this");
  reg_.features().setFeature("chat", true);
  EXPECT_EQ(reg_.capabilityOffered("chat").second, "that machine is not accepting messages");
  // No proxy area yet: no policy, so the capability follows "off".
  EXPECT_EQ(reg_.capabilityOffered("proxy").second, "that machine does not offer this");
  // Admin is off until switched on, then offered because its entry says it is published.
  EXPECT_FALSE(reg_.capabilityOffered("admin").first);
  reg_.features().setFeature("admin", true);
  EXPECT_TRUE(reg_.capabilityOffered("admin").first);
}

TEST_F(CapabilityRegistryTest, SwitchingOffFollowsEndsAndSavesThroughTheEntries) {
  handleSetFeature(reg_, "chat", "", "0");
  handleSetFeature(reg_, "admin", "", "0");
  handleSetFeature(reg_, "admin", "", "1");
  handleSetFeature(reg_, "files", "", "0");  // no entry: only the switch is recorded
  EXPECT_EQ(log_, (std::vector<std::string>{"chat off", "streams chat of ''", "end chat for ''",
                                            "admin off", "streams admin of ''", "admin on",
                                            "streams files of ''"}));
  EXPECT_EQ(saves_, 4);
  EXPECT_FALSE(reg_.features().featureEnabled("files", reg_.services()));
  // One user's grant taken away ends only that user's.
  log_.clear();
  reg_.endWhatCapabilityAllowed("dev", "chat");
  EXPECT_EQ(log_, (std::vector<std::string>{"streams chat of 'dev'", "end chat for 'dev'"}));
}

}  // namespace
}  // namespace zv::features
